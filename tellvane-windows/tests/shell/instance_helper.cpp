// A host-like program for tests of the single instance: the real "single-instance" and
// "deep-link" modules, a window stand-in, and the events the page would get printed on stdout.
#include <cstdio>
#include <memory>

#include "app/services.h"
#include "shell/app.h"
#include "shell/tray.h"

namespace {
struct ShownWindow : tv::tray::WindowOps {
  tv::Result<bool> is_minimized() override { return false; }
  tv::Result<bool> is_visible() override { return false; }
  tv::Result<void> hide() override { return {}; }
  tv::Result<void> show() override { return {}; }
  tv::Result<void> unminimize() override { return {}; }
  tv::Result<void> minimize() override { return {}; }
  tv::Result<void> set_focus() override { return {}; }
};
}  // namespace

int main() {
  auto built =
      tv::shell::Builder()
          .module(tv::services::single_instance_module())
          .module(tv::services::deep_link_module())
          .setup([](tv::shell::App& app) -> tv::Result<void> {
            app.manage(std::make_shared<tv::tray::MainWindow>(tv::tray::MainWindow{std::make_shared<ShownWindow>()}));
            for (const char* e : {"deep-link://new-url", "window-shown"})
              app.listen(e, [e](const nlohmann::ordered_json& p) {
                std::printf("%s %s\n", e, p.dump().c_str());
                std::fflush(stdout);
              });
            std::printf("ready\n");
            std::fflush(stdout);
            return {};
          })
          .build();
  if (!built) return 2;
  return built.value()->run([](tv::shell::App&, const tv::shell::RunEvent&) {});
}

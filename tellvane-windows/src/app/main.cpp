// tellvane_windows: the host's entry and its setup.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include "assets/assets.h"
#include "shell/channel.h"
#include "app/commands.h"
#include "shell/config.h"
#include "shell/external_link.h"
#include "shell/first_run.h"
#include "shell/panic.h"
#include "app/services.h"
#include "shell/app.h"
#include "shell/log.h"
#include "shell/permissions.h"
#include "shell/tray.h"
#include "platform/window.h"
#include "webview/devtools_window.h"
#include "webview/webview.h"

namespace {

constexpr std::string_view kTarget = "tellvane_windows";
constexpr size_t kContextStack = 8u * 1024u * 1024u;

// What is compiled in, put together once at start.
struct AppContext {
  const tv::config::Config* config = nullptr;
  const tv::assets::AssetTable* assets = nullptr;
  std::optional<tv::assets::Icon> icon;
  const tv::config::PackageInfo* package = nullptr;
  tv::shell::AccessList acl;
};

struct ContextJob {
  std::optional<AppContext> context;
  std::string failure;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    AppContext c;
    c.config = &tv::config::config();
    c.assets = &tv::assets::AssetTable::embedded();
    auto icon = tv::assets::load_default_icon();
    if (icon) c.icon = std::move(icon.value());
    else
      tv::log::warn(kTarget,
                    "failed to load the default window icon from the application icon "
                    "resource: " +
                        icon.error());
    c.package = &tv::config::package_info();
    auto acl = tv::shell::build_access_list();
    if (!acl) throw std::runtime_error(acl.error());
    c.acl = std::move(acl.value());
    job->context = std::move(c);
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "erro desconhecido";
  }
  return nullptr;
}

tv::Result<void> setup_app(tv::shell::App& app, const AppContext& ctx) {
  using namespace tv;
  panic::install();
  Channel channel = load_channel();
  log::info(kTarget, "Tellvane desktop iniciado (canal " + std::string(to_string(channel)) + ")");
  app.manage(std::make_shared<Channel>(channel));
  // Before the web view exists: its profile folder is one of the traces of an earlier run.
  detect_first_run();
  app.manage(std::shared_ptr<FirstRun>(&first_run_flag(), [](FirstRun*) {}));

  // The default window icon, for the tray and the window layer.
  if (ctx.icon) app.manage(std::make_shared<assets::Icon>(*ctx.icon));

  if (ctx.config->windows.empty()) return err("config.cpp sem janela");
  const config::WindowConfig& wc = ctx.config->windows.front();
  std::string script = services::init_script(channel);

  auto data = config::data_dir();
  if (!data) return err(data.error());
  webview::WebviewOptions o;
  o.label = wc.label;
  o.url = wc.url;
  o.title = ctx.package->name;
  // The desktop groups the window and finds its desktop entry by this class (StartupWMClass).
  o.window_class = ctx.package->name;
  o.zoom_hotkeys = wc.zoom_hotkeys_enabled;
  o.width = int(wc.width);
  o.height = int(wc.height);
  services::StartOptions opts = services::start_options_from_env();
  o.browser_args = webview::split_args(wc.additional_browser_args.value_or(""));
  o.browser_args.insert(o.browser_args.end(), opts.browser_args.begin(), opts.browser_args.end());
  o.data_dir = wc.data_directory ? std::filesystem::path(*wc.data_directory) : data.value();
  o.init_script = script;
  o.assets = ctx.assets;
  o.open_external = [](const std::string& url) { (void)shell::open_external(url, shell::system_url_opener()); };
  // Without its browser the host has no window left to serve: it ends, saying why.
  o.on_browser_gone = [&app](const std::string& how, const std::string& reason) {
    log::error(kTarget, how + " e o Tellvane vai fechar" + (reason.empty() ? "" : ": " + reason));
    app.exit(101);
  };
  auto window = webview::Webview::create(app, std::move(o));
  if (!window) return err(window.error());
  app.add_window(window.value());

  pid_t pid = window.value()->browser_pid();
  services::record_webview2_browser_pid(pid > 0 ? std::optional<uint32_t>(uint32_t(pid)) : std::nullopt,
                                        "processo do navegador desconhecido");
  // The window's own operations (hide to the tray, show, focus, minimum size), and what a dock
  // shows of it: the window's title and the program's icon in each of its sizes. Over the
  // browser's DevTools pipe where the window is on Wayland, out of the host's X11 reach.
  Result<std::shared_ptr<tray::WindowOps>> ops = err("");
  if (window.value()->session().kind == platform::DisplaySession::Kind::Wayland) {
    ops = std::shared_ptr<tray::WindowOps>(
        std::make_shared<webview::DevtoolsWindow>(window.value(), tray::window_changes(app, wc.label)));
  } else {
    platform::WindowIdentity identity;
    identity.title = ctx.package->name;  // the title setup gives the window
    identity.wm_class = ctx.package->name;
    for (auto& icon : assets::load_window_icons())
      identity.icons.push_back({icon.width, icon.height, std::move(icon.rgba)});
    ops = platform::open_main_window(pid, int(wc.min_width.value_or(0)), int(wc.min_height.value_or(0)),
                                     tray::window_changes(app, wc.label), std::move(identity));
  }
  if (ops) app.manage(std::make_shared<tray::MainWindow>(tray::MainWindow{ops.value()}));
  else log::warn(kTarget, "janela principal sem operações de janela: " + ops.error());

  if (auto audio = services::register_audio(app, opts); !audio)
    log::error(kTarget, "Falha ao subir WebSocket de áudio: " + audio.error());

  services::register_notifications(app);
  auto tray = services::register_tray(app, opts);
  if (!tray) return err(tray.error());

  services::register_sfu(app);
  services::register_update(app, opts);
  return {};
}

// Window events: a close request hides to the tray; minimising is logged once per change.
void handle_window_event(tv::shell::App& app, const std::string& label, const tv::shell::WindowEvent& ev) {
  tv::tray::handle_window_event(app, label, ev);
}

void handle_run_event(tv::shell::App& app, const tv::shell::RunEvent& ev) {
  if (ev.kind == tv::shell::RunEventKind::Exit) {
    tv::services::shutdown(app);
    tv::log::info(kTarget, "Tellvane desktop encerrado");
  }
}

}  // namespace

int main() {
  // 1. The application context, on a thread with an 8 MiB stack.
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "falha ao construir o contexto da aplicação: %s\n", job.failure.c_str());
    return 101;
  }
  const AppContext& ctx = *job.context;

  // 2. The version text of every log line.
  tv::log::set_version(ctx.package->version.to_string());
  // 3. Browser switches come from the configuration only.
  unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");

  // 4.-6. Modules in order, the handlers, the application.
  using tv::shell::Module;
  tv::shell::Builder builder;
  tv::services::register_plugins(builder);
  auto built = builder.module(tv::services::single_instance_module())
                   .module(Module{"log",
                                  [](tv::shell::App&) -> tv::Result<void> {
                                    auto dir = tv::config::logs_dir();
                                    if (!dir) {
                                      std::fprintf(stderr, "pasta de logs indisponível: %s\n", dir.error().c_str());
                                      return {};
                                    }
                                    tv::log::Options o;
                                    o.logs_dir = dir.value();
                                    if (auto r = tv::log::init(o); !r)
                                      std::fprintf(stderr, "falha ao abrir o log: %s\n", r.error().c_str());
                                    return {};
                                  },
                                  nullptr})
                   .module(Module{"shell", nullptr, nullptr})
                   .module(Module{"updater", nullptr, nullptr})
                   .module(tv::services::deep_link_module())
                   .module(Module{"notification", nullptr, nullptr})
                   .access_list(ctx.acl)
                   .invoke_handler(tv::commands::make_dispatcher(tv::services::command_bodies()))
                   .setup([&ctx](tv::shell::App& app) { return setup_app(app, ctx); })
                   .on_window_event(handle_window_event)
                   .build();
  if (!built) {
    std::fprintf(stderr, "falha ao construir a aplicação: %s\n", built.error().c_str());
    return 101;
  }
  std::unique_ptr<tv::shell::App> app = std::move(built.value());

  // 7. The event loop on the main thread.
  int code = app->run(handle_run_event);
  if (auto failure = app->setup_error()) {
    tv::panic::record("Failed to setup app: error encountered during setup hook: " + *failure,
                      tv::panic::location_text(std::source_location::current()));
    app.reset();
    return 101;
  }
  app.reset();
  tv::log::shutdown();
  return code;
}

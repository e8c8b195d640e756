#pragma once
// The main window's operations over the browser's DevTools pipe, for a window the host has no
// window-system connection of its own to (the browser on a Wayland compositor): the window's
// state and bounds (Browser.getWindowBounds / setWindowBounds) and activation
// (Target.activateTarget). A Wayland program can neither withdraw its own window nor restore it
// once minimised: hide and unminimize of a minimised window fail, minimise is what a close can do
// instead, and whether an activation request raises the window is the compositor's decision.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/window.h"
#include "webview/cdp.h"
#include "util/result.h"

namespace tv::webview {

class Webview;

class DevtoolsWindow final : public tray::WindowOps {
 public:
  // `changed` runs (on the main thread) after each change of state the host made.
  DevtoolsWindow(std::weak_ptr<Webview> view, std::function<void()> changed);

  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<void> hide() override;
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;

 private:
  // A browser command answered at once; fails once the window is gone.
  Result<json> call(const std::string& method, json params);
  Result<std::string> main_target();
  Result<std::string> state();
  Result<void> set_state(const std::string& state);
  Result<int64_t> window_id();

  std::weak_ptr<Webview> view_;
  std::function<void()> changed_;
  std::optional<int64_t> window_id_;
};

}  // namespace tv::webview

/*
 * Reads and changes the main window's state with browser commands sent through the Webview,
 * blocking the caller until the answer or the timeout. A state query goes from the page's target
 * to the window id and then to the bounds, and a failure at any step is returned as the error. The
 * window id is kept once known, while the state is asked afresh each time.
 */
#include "webview/devtools_window.h"

#include "webview/webview.h"

namespace tv::webview {

namespace {
// The browser answers these at once; the main thread waits for them.
constexpr std::chrono::milliseconds kAnswer{2000};
}  // namespace

DevtoolsWindow::DevtoolsWindow(std::weak_ptr<Webview> view, std::function<void()> changed)
    : view_(std::move(view)), changed_(std::move(changed)) {}

Result<json> DevtoolsWindow::call(const std::string& method, json params) {
  // The locked pointer keeps the view alive through the wait.
  auto view = view_.lock();
  if (!view) return err("janela fechada");
  return view->browser_call(method, std::move(params), kAnswer);
}

Result<std::string> DevtoolsWindow::main_target() {
  auto view = view_.lock();
  if (!view) return err("janela fechada");
  std::string target = view->main_target_id();
  // The id is empty while no main page session is attached.
  if (target.empty()) return err("janela do navegador ainda sem página");
  return target;
}

Result<int64_t> DevtoolsWindow::window_id() {
  // Only a successful lookup is stored, so a failed one is tried again on the next use.
  if (window_id_) return *window_id_;
  auto target = main_target();
  if (!target) return err(target.error());
  auto r = call("Browser.getWindowForTarget", {{"targetId", *target}});
  if (!r) return err(r.error());
  auto id = r->find("windowId");
  if (id == r->end() || !id->is_number_integer()) return err("o navegador não disse qual é a janela");
  window_id_ = id->get<int64_t>();
  return *window_id_;
}

Result<std::string> DevtoolsWindow::state() {
  auto id = window_id();
  if (!id) return err(id.error());
  auto r = call("Browser.getWindowBounds", {{"windowId", *id}});
  if (!r) return err(r.error());
  // An answer without a state counts as "normal", so is_minimized() then gives false.
  return r->value("bounds", json::object()).value("windowState", std::string("normal"));
}

Result<void> DevtoolsWindow::set_state(const std::string& wanted) {
  auto now = state();
  if (!now) return err(now.error());
  // Already in the wanted state: nothing is sent and `changed_` does not run.
  if (*now == wanted) return {};
  // `window_id_` is set here because state() succeeds only after window_id() has filled it.
  auto r = call("Browser.setWindowBounds", {{"windowId", *window_id_}, {"bounds", {{"windowState", wanted}}}});
  if (!r) return err(r.error());
  if (changed_) changed_();
  return {};
}

Result<bool> DevtoolsWindow::is_minimized() {
  auto s = state();
  if (!s) return err(s.error());
  return *s == "minimized";
}

Result<bool> DevtoolsWindow::is_visible() {
  // Never withdrawn: shown unless minimised.
  auto m = is_minimized();
  if (!m) return err(m.error());
  return !*m;
}

Result<void> DevtoolsWindow::hide() { return err("no Wayland o programa não pode esconder a própria janela"); }

// Succeeds without sending a change when the window is not minimised, and fails when it is.
Result<void> DevtoolsWindow::show() { return unminimize(); }

Result<void> DevtoolsWindow::unminimize() {
  // xdg-shell has no request to restore a minimised window: the browser would only note the
  // state as normal while the window stays minimised. Raising it (set_focus) is the compositor's
  // decision.
  auto m = is_minimized();
  if (!m) return err(m.error());
  if (*m) return err("no Wayland o programa não pode restaurar a própria janela minimizada");
  return {};
}

Result<void> DevtoolsWindow::minimize() { return set_state("minimized"); }

// Works from the page's target, so it needs no window id, and it does not run `changed_`.
Result<void> DevtoolsWindow::set_focus() {
  auto target = main_target();
  if (!target) return err(target.error());
  auto r = call("Target.activateTarget", {{"targetId", *target}});
  if (!r) return err(r.error());
  return {};
}

}  // namespace tv::webview

#pragma once
// The `main` window's web view: Chromium driven over its DevTools pipe. Serves the embedded
// assets by request interception on every target, runs the initialization script in the main
// frame, carries page calls over a binding into the shell's command bridge and delivers
// replies and events back into the page.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "shell/app.h"
#include "webview/browser.h"
#include "platform/capture_bar.h"
#include "webview/cdp.h"

namespace tv::webview {

inline constexpr std::string_view kAppHost = "tellvane.localhost";
inline constexpr std::string_view kAppOrigin = "http://tellvane.localhost";
inline constexpr std::string_view kBindingName = "__tvIpc";

struct WebviewOptions {
  std::string label = "main";
  std::string url = "/";  // application path inside the assets
  std::string title = "Tellvane";
  // The window's class for the desktop (WM_CLASS), which docks group windows by and a desktop
  // entry's StartupWMClass names; empty: the browser's own.
  std::string window_class = "Tellvane";
  // Off: Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl+wheel leave the page's zoom alone (the page still
  // gets the keys), and a zoom stored in the profile by an earlier run is dropped.
  bool zoom_hotkeys = false;
  int width = 1200, height = 800;
  std::vector<std::string> browser_args;  // the configuration's additionalBrowserArgs
  std::filesystem::path data_dir;         // the browser keeps its profile in <data_dir>/EBWebView
  std::string init_script;                // run in every new document of the main frame
  std::string executable = "/usr/lib/chromium/chromium";
  const assets::AssetTable* assets = nullptr;  // embedded table when null
  // Gets the http(s) address of a window the page opened (never the app's own origin); such a
  // window is closed before it loads anything.
  std::function<void(const std::string& url)> open_external;
  // The desktop session; read from the environment when unset.
  std::optional<platform::DisplaySession> session;
  // Runs once when the browser ends without the host asking it to: `how` says when and with
  // which exit status ("O navegador encerrou ao iniciar (código 1)"), `reason` holds the
  // browser's own last error lines (may be empty).
  std::function<void(const std::string& how, const std::string& reason)> on_browser_gone;
};

// How long a window the page opened may stay without asking for a document before it is closed.
inline constexpr std::chrono::milliseconds kOpenedWindowGrace{1500};

class Webview : public shell::Window, public std::enable_shared_from_this<Webview> {
 public:
  // Launches the browser and attaches to its targets (main thread).
  static Result<std::shared_ptr<Webview>> create(shell::App& app, WebviewOptions opts);
  ~Webview() override;

  const std::string& label() const override { return opts_.label; }
  void emit(const std::string& event, const shell::ojson& payload) override;
  void listen(const std::string& event, uint64_t handler) override;
  void unlisten(const std::string& event, uint64_t handler) override;
  void close() override;

  pid_t browser_pid() const { return browser_ ? browser_->pid() : -1; }
  const platform::DisplaySession& session() const { return *opts_.session; }
  // Capture bars of the browser hidden so far.
  int capture_bars_hidden() const { return capture_bar_ ? capture_bar_->hidden() : 0; }
  // True once the main frame has a document context.
  bool page_ready() const { return main_context_ != 0; }
  std::string page_origin() const;
  size_t listener_count(const std::string& event) const;

  // The page target of the main window; empty until the browser attached it.
  std::string main_target_id() const;
  // A browser-level DevTools command, waited for on the main thread.
  Result<json> browser_call(const std::string& method, json params, std::chrono::milliseconds timeout);

  // Evaluates `expression` in the main frame (promises awaited, result by value).
  void evaluate(const std::string& expression, std::function<void(Result<json>)> cb);
  void navigate(const std::string& url);

 private:
  struct Session {
    std::string target_id;
    std::string type;
    std::string window_label;  // for pages: "main" or a label of a window the page opened
    bool opened = false;       // a page the app's page opened: closed before it loads
    bool closing = false;
  };
  struct Context {
    std::string session;
    std::string origin;
    std::string frame_id;
    bool is_default = false;
  };

  Webview(shell::App& app, WebviewOptions opts);
  void start();
  void on_event(const std::string& method, const json& params, const std::string& session);
  void on_attached(const json& params);
  void on_request(const json& params, const std::string& session);
  // `paused_in`: the session the request waits in; `session`: the opened window's.
  void on_opened_request(const json& params, const std::string& paused_in, const std::string& session);
  void navigate_when_ready();
  void close_opened(const std::string& session);
  void on_binding(const json& params, const std::string& session);
  void deliver(const std::string& session, int64_t context, const shell::ojson& message);
  void on_pipe_closed();

  shell::App& app_;
  WebviewOptions opts_;
  std::unique_ptr<Browser> browser_;
  std::unique_ptr<platform::CaptureBarHider> capture_bar_;
  std::unique_ptr<CdpPipe> cdp_;
  std::map<std::string, Session> sessions_;
  std::map<std::pair<std::string, int64_t>, Context> contexts_;
  std::string main_session_;
  int64_t main_context_ = 0;
  std::map<std::string, std::set<uint64_t>> page_listeners_;
  int popups_ = 0;
  bool navigated_ = false;
  bool intercepting_ = false;     // the browser-wide interception of the app's name answered
  bool main_prepared_ = false;    // the main page's script, binding and domains answered
  bool host_navigation_ = false;  // a navigation of the host's own is waiting on its answer
  bool closed_ = false;
  bool app_loaded_ = false;  // a document of the app's origin had a context
  // Asset answers are made here, not on the application's blocking pool, so the page's loads
  // never wait behind slow commands (a report upload, an audio-session scan).
  boost::asio::thread_pool serving_{2};
};

// Interception patterns for every URL of the app's host name (any scheme and port).
json app_host_patterns();
// True for a URL of the app's own origin, which the assets answer; every other URL the
// interception sees is refused.
bool served_by_host(std::string_view url);

// Wraps the initialization script so that it runs in the top frame only.
std::string main_frame_only(const std::string& script);

}  // namespace tv::webview

#include "webview/webview.h"

#include <glib.h>

#include <boost/asio/post.hpp>

#include "shell/log.h"
#include "util/json_strict.h"

namespace tv::webview {

namespace {

constexpr std::string_view kTarget = "tellvane_windows::webview";

json auto_attach() { return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

std::string base64(const std::string& bytes) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(enc);
  g_free(enc);
  return out;
}

std::string js_json(const shell::ojson& v) { return v.dump(-1, ' ', false, shell::ojson::error_handler_t::replace); }

}  // namespace

// Holds every unload of the main document except one right after a reload key, so that a
// close request of the window reaches the host as a beforeunload dialog.
constexpr const char* kCloseGuard = R"JS((() => {
  let reloadAt = -1e9;
  addEventListener('keydown', (e) => {
    const k = e.key;
    if (k === 'F5' || ((e.ctrlKey || e.metaKey) && (k === 'r' || k === 'R'))) reloadAt = Date.now();
  }, true);
  addEventListener('beforeunload', (e) => {
    if (Date.now() - reloadAt < 2000) return;
    e.preventDefault();
    e.returnValue = '';
  }, true);
})();)JS";

// Run in every document of every frame when the zoom keys are off: the browser's zoom
// accelerators and Ctrl+wheel are cancelled before the browser acts on them. Only the browser's
// default action: the page's own handlers still see every key.
constexpr const char* kZoomGuard = R"JS((() => {
  const keys = new Set(['+', '=', '-', '_', '0']);
  const codes = new Set(['Equal', 'Minus', 'Digit0', 'NumpadAdd', 'NumpadSubtract', 'Numpad0']);
  addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (keys.has(e.key) || codes.has(e.code))) e.preventDefault();
  }, true);
  addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { capture: true, passive: false });
})();)JS";

std::string main_frame_only(const std::string& script) { return "if (window === window.top) { " + script + " }"; }

Webview::Webview(shell::App& app, WebviewOptions opts) : app_(app), opts_(std::move(opts)) {
  if (!opts_.assets) opts_.assets = &assets::AssetTable::embedded();
}

Webview::~Webview() {
  close();
  serving_.join();
}

Result<std::shared_ptr<Webview>> Webview::create(shell::App& app, WebviewOptions opts) {
  if (!opts.session) opts.session = platform::display_session();
  std::shared_ptr<Webview> w(new Webview(app, std::move(opts)));
  tv::log::info(kTarget, "Sessão gráfica: " + w->opts_.session->describe());
  LaunchOptions lo;
  lo.session = *w->opts_.session;
  lo.executable = w->opts_.executable;
  lo.user_data_dir = w->opts_.data_dir / "EBWebView";
  // The window opens on an empty document; the app's address is loaded once interception and
  // the script are in place (the first navigation of a launch is not held for the debugger).
  lo.app_url = "data:text/html,%3Cmeta%20charset%3Dutf-8%3E";
  lo.args = w->opts_.browser_args;
  lo.args.push_back("--window-size=" + std::to_string(w->opts_.width) + "," + std::to_string(w->opts_.height));
  if (!w->opts_.window_class.empty()) lo.args.push_back("--class=" + w->opts_.window_class);
  lo.reset_zoom = !w->opts_.zoom_hotkeys;
  auto b = Browser::launch(lo);
  if (!b) return err(b.error());
  w->browser_ = std::move(b.value());
  w->capture_bar_ = platform::CaptureBarHider::start(w->browser_->pid());
  w->start();
  return w;
}

void Webview::start() {
  cdp_ = std::make_unique<CdpPipe>(browser_->take_write_fd(), browser_->take_read_fd());
  cdp_->on_event([this](const std::string& m, const json& p, const std::string& s) { on_event(m, p, s); });
  cdp_->on_closed([this] { on_pipe_closed(); });
  // Every target (the app window, windows it opens, frames in other processes, workers) is
  // attached paused, so interception and the script are in place before its first request.
  // Requests for the app's host name are intercepted for the whole browser, so no target, worker
  // or browser-made load (an icon) reaches the network with it: each is served from the assets
  // or refused (another scheme or port of that name).
  std::weak_ptr<Webview> weak = weak_from_this();
  // The host's own services for the page (the audio server, a local backend) listen on this
  // machine's loopback: the app's origin may reach it without a permission prompt.
  cdp_->send("Browser.setPermission",
             {{"permission", {{"name", "loopback-network"}}}, {"setting", "granted"}, {"origin", kAppOrigin}}, "",
             [weak](Result<json> r) {
               auto self = weak.lock();
               // A browser that ended says so itself (on_pipe_closed).
               if (!r && self && self->cdp_ && self->cdp_->open())
                 tv::log::warn(kTarget, "Browser.setPermission falhou: " + r.error());
             });
  cdp_->send("Fetch.enable", {{"patterns", app_host_patterns()}}, "", [weak](Result<json> r) {
    auto self = weak.lock();
    if (!self) return;
    if (!r && self->cdp_ && self->cdp_->open()) tv::log::error(kTarget, "Fetch.enable falhou: " + r.error());
    self->intercepting_ = true;
    self->navigate_when_ready();
  });
  cdp_->send("Target.setDiscoverTargets", {{"discover", true}});
  cdp_->send("Target.setAutoAttach", auto_attach());
}

void Webview::on_pipe_closed() {
  if (closed_ || !browser_) return;
  // The browser went away by itself: the window with it. Its exit status and its own words.
  auto status = browser_->stop(std::chrono::milliseconds(1000));
  std::string how = app_loaded_ ? "O navegador encerrou" : "O navegador encerrou ao iniciar";
  how += " (" + (status ? describe_exit(*status) : std::string("estado desconhecido")) + ")";
  std::string reason = browser_failure_reason(browser_->output_tail());
  if (opts_.on_browser_gone) {
    auto fn = std::move(opts_.on_browser_gone);
    opts_.on_browser_gone = nullptr;
    fn(how, reason);
  } else {
    tv::log::warn(kTarget, reason.empty() ? how : how + ": " + reason);
  }
}

void Webview::on_event(const std::string& method, const json& params, const std::string& session) {
  if (method == "Target.attachedToTarget") return on_attached(params);
  if (method == "Target.detachedFromTarget") {
    std::string sid = params.value("sessionId", std::string());
    sessions_.erase(sid);
    for (auto it = contexts_.begin(); it != contexts_.end();)
      it = it->first.first == sid ? contexts_.erase(it) : std::next(it);
    if (sid == main_session_) {
      main_session_.clear();
      main_context_ = 0;
    }
    return;
  }
  if (method == "Fetch.requestPaused") return on_request(params, session);
  if (method == "Page.frameNavigated") {
    // A window the page opened keeps its first document's global when the next document is of
    // the same origin; the binding is installed again so calls from it are seen (and refused).
    auto s = sessions_.find(session);
    const json frame = params.value("frame", json::object());
    if (session == main_session_ && !frame.contains("parentId")) host_navigation_ = false;
    if (s != sessions_.end() && session != main_session_ && s->second.type == "page" && !frame.contains("parentId"))
      cdp_->send("Runtime.addBinding", {{"name", kBindingName}}, session);
    return;
  }
  if (method == "Runtime.bindingCalled") return on_binding(params, session);
  if (method == "Page.javascriptDialogOpening" && session == main_session_ &&
      params.value("type", std::string()) == "beforeunload") {
    // A close request of the window (the window manager's close, Alt+F4): kept open, and
    // handed to the window-event handler.
    if (host_navigation_) {  // the host's own navigation goes through
      host_navigation_ = false;
      cdp_->send("Page.handleJavaScriptDialog", {{"accept", true}}, session);
      return;
    }
    // Handed over once the browser has put the prompt away: showing it brings the window up,
    // which would undo a minimise done meanwhile.
    std::weak_ptr<Webview> weak = weak_from_this();
    cdp_->send("Page.handleJavaScriptDialog", {{"accept", false}}, session, [weak](Result<json>) {
      if (auto self = weak.lock())
        self->app_.window_event(self->opts_.label, shell::WindowEvent{"close-requested", nullptr});
    });
    return;
  }
  if (method == "Runtime.executionContextCreated") {
    const json& c = params.value("context", json::object());
    Context ctx;
    ctx.session = session;
    ctx.origin = c.value("origin", std::string());
    const json aux = c.value("auxData", json::object());
    ctx.frame_id = aux.value("frameId", std::string());
    ctx.is_default = aux.value("isDefault", false);
    int64_t id = c.value("id", int64_t(0));
    auto s = sessions_.find(session);
    if (session == main_session_ && s != sessions_.end() && ctx.is_default && ctx.frame_id == s->second.target_id) {
      // A new document in the main frame: its listeners start afresh.
      main_context_ = id;
      page_listeners_.clear();
      if (ctx.origin == kAppOrigin) app_loaded_ = true;
      // The close guard's beforeunload only holds a close with user activation on the page.
      cdp_->send("Runtime.evaluate", {{"expression", "0"}, {"contextId", id}, {"userGesture", true}}, session);
    }
    contexts_[{session, id}] = std::move(ctx);
    return;
  }
  if (method == "Runtime.executionContextDestroyed") {
    int64_t id = params.value("executionContextId", int64_t(0));
    contexts_.erase({session, id});
    if (session == main_session_ && id == main_context_) main_context_ = 0;
    return;
  }
  if (method == "Runtime.executionContextsCleared") {
    for (auto it = contexts_.begin(); it != contexts_.end();)
      it = it->first.first == session ? contexts_.erase(it) : std::next(it);
    if (session == main_session_) main_context_ = 0;
    return;
  }
}

void Webview::on_attached(const json& params) {
  std::string sid = params.value("sessionId", std::string());
  const json info = params.value("targetInfo", json::object());
  Session s;
  s.target_id = info.value("targetId", std::string());
  s.type = info.value("type", std::string());
  if (s.type == "tab") {
    cdp_->send("Target.setAutoAttach", auto_attach(), sid);
  } else if (s.type == "page" && !(main_session_.empty() && info.value("openerId", std::string()).empty())) {
    // A window the page opened (window.open, a target="_blank" link, "open in a new window"):
    // it loads nothing of its own. Its first request names its address, which goes to the
    // system's browser, and the window is closed; one that asks for nothing is closed too.
    s.opened = true;
    s.window_label = opts_.label + "-opened-" + std::to_string(++popups_);
    cdp_->send("Fetch.enable", {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}}, sid);
    struct Grace {
      std::weak_ptr<Webview> view;
      std::string session;
    };
    GSource* grace = g_timeout_source_new(guint(kOpenedWindowGrace.count()));
    g_source_set_callback(
        grace,
        [](gpointer data) -> gboolean {
          auto* g = static_cast<Grace*>(data);
          if (auto self = g->view.lock()) self->close_opened(g->session);
          return G_SOURCE_REMOVE;
        },
        new Grace{weak_from_this(), sid}, [](gpointer data) { delete static_cast<Grace*>(data); });
    g_source_attach(grace, g_main_context_get_thread_default());  // the loop the pipe is read on
    g_source_unref(grace);
  } else if (s.type == "page" || s.type == "iframe") {
    bool is_main = s.type == "page";
    // The app's address is loaded only once interception, the script and the binding answered:
    // a paused target still runs browser-side commands (a navigation) before renderer-side ones.
    auto remaining = std::make_shared<int>(0);
    std::weak_ptr<Webview> weak = weak_from_this();
    auto step = [this, is_main, remaining, weak, sid](const char* method, json p) {
      ++*remaining;
      CdpPipe::Callback cb;
      if (is_main)
        cb = [remaining, weak, sid, method](Result<json> r) {
          auto self = weak.lock();
          if (!self) return;
          if (!r && self->cdp_ && self->cdp_->open())
            tv::log::warn(kTarget, std::string(method) + " falhou: " + r.error());
          if (--*remaining == 0 && sid == self->main_session_) {
            self->main_prepared_ = true;
            self->navigate_when_ready();
          }
        };
      cdp_->send(method, std::move(p), sid, std::move(cb));
    };
    // Zoom keys reach whichever frame has the focus, also one in another process.
    if (!opts_.zoom_hotkeys) cdp_->send("Page.addScriptToEvaluateOnNewDocument", {{"source", kZoomGuard}}, sid);
    if (s.type == "page") {
      s.window_label = opts_.label;
      step("Page.enable", json::object());
      main_session_ = sid;
      step("Page.addScriptToEvaluateOnNewDocument", {{"source", main_frame_only(opts_.init_script)}});
      step("Page.addScriptToEvaluateOnNewDocument", {{"source", main_frame_only(kCloseGuard)}});
      step("Runtime.addBinding", {{"name", kBindingName}});
      step("Runtime.enable", json::object());
    }
    cdp_->send("Target.setAutoAttach", auto_attach(), sid);
  }
  sessions_[sid] = s;
  cdp_->send("Runtime.runIfWaitingForDebugger", json::object(), sid);
}

void Webview::on_opened_request(const json& params, const std::string& paused_in, const std::string& session) {
  std::string id = params.value("requestId", std::string());
  cdp_->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "Aborted"}}, paused_in);
  auto s = sessions_.find(session);
  if (s == sessions_.end() || s->second.closing) return;
  const json request = params.value("request", json::object());
  std::string url = request.value("url", std::string()) + request.value("urlFragment", std::string());
  bool own = served_by_host(url);
  bool web = url.compare(0, 7, "http://") == 0 || url.compare(0, 8, "https://") == 0;
  close_opened(session);
  if (web && !own && opts_.open_external) opts_.open_external(url);
}

void Webview::close_opened(const std::string& session) {
  auto s = sessions_.find(session);
  if (s == sessions_.end() || s->second.closing || !cdp_) return;
  s->second.closing = true;
  cdp_->send("Target.closeTarget", {{"targetId", s->second.target_id}});
}

void Webview::navigate_when_ready() {
  if (navigated_ || !intercepting_ || !main_prepared_ || main_session_.empty()) return;
  navigated_ = true;
  host_navigation_ = true;  // the empty first page's guard lets it go
  cdp_->send("Page.navigate", {{"url", std::string(kAppOrigin) + opts_.url}}, main_session_);
}

json app_host_patterns() {
  // Any scheme, any port: every form of the name that resolves to this machine.
  const std::string host(kAppHost);
  json patterns = json::array();
  for (const std::string& p :
       {"*://" + host + "/*", "*://" + host + ":*", "*://" + host + "./*", "*://" + host + ".:*"})
    patterns.push_back({{"urlPattern", p}, {"requestStage", "Request"}});
  return patterns;
}

bool served_by_host(std::string_view url) {
  if (url.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  if (url.size() == kAppOrigin.size()) return true;
  char next = url[kAppOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

void Webview::on_request(const json& params, const std::string& session) {
  if (auto s = sessions_.find(session); s != sessions_.end() && s->second.opened)
    return on_opened_request(params, session, session);
  if (session.empty()) {
    // The browser-wide interception names the frame: a window the page opened loads nothing.
    const std::string frame = params.value("frameId", std::string());
    for (const auto& [sid, other] : sessions_)
      if (other.opened && !frame.empty() && other.target_id == frame) return on_opened_request(params, session, sid);
  }
  std::string id = params.value("requestId", std::string());
  std::string url = params.value("request", json::object()).value("url", std::string());
  if (!served_by_host(url)) {
    // Another scheme or port of the app's name: answered here, never by a listener.
    cdp_->send("Fetch.failRequest", {{"requestId", id}, {"errorReason", "BlockedByClient"}}, session);
    return;
  }
  // Decompression and encoding run on the view's own pool; the answer is written on the main
  // thread, which owns the pipe.
  std::weak_ptr<Webview> weak = weak_from_this();
  shell::App* app = &app_;
  const assets::AssetTable* table = opts_.assets;
  boost::asio::post(serving_, [weak, app, table, id, url, session] {
    assets::Response r = assets::serve(*table, url, kAppOrigin);
    json headers = json::array();
    for (auto& [k, v] : r.headers) headers.push_back({{"name", k}, {"value", v}});
    json fulfill = {{"requestId", id},
                    {"responseCode", r.status},
                    {"responseHeaders", std::move(headers)},
                    {"body", base64(r.body)}};
    app->post([weak, session, fulfill = std::move(fulfill)]() mutable {
      if (auto self = weak.lock(); self && self->cdp_)
        self->cdp_->send("Fetch.fulfillRequest", std::move(fulfill), session);
    });
  });
}

void Webview::on_binding(const json& params, const std::string& session) {
  if (params.value("name", std::string()) != kBindingName) return;
  int64_t ctx_id = params.value("executionContextId", int64_t(0));
  auto ctx = contexts_.find({session, ctx_id});
  auto sess = sessions_.find(session);
  if (ctx == contexts_.end() || sess == sessions_.end()) return;

  json call;
  std::string payload = params.value("payload", std::string());
  if (tv::json::parse_strict(payload, call) || !call.is_object()) {
    tv::log::warn(kTarget, "chamada da página malformada ignorada");
    return;
  }
  auto idv = call.find("id");
  auto cmd = call.find("cmd");
  if (idv == call.end() || !idv->is_number_unsigned() || idv->get<uint64_t>() == 0 || cmd == call.end() ||
      !cmd->is_string()) {
    tv::log::warn(kTarget, "chamada da página sem id ou comando ignorada");
    return;
  }
  uint64_t id = idv->get<uint64_t>();
  shell::Invoke inv;
  inv.name = cmd->get<std::string>();
  auto a = call.find("args");
  inv.args = a == call.end() ? json::object() : *a;
  // Only the top frame's own page world, showing the host's content, counts as local.
  const Context& c = ctx->second;
  bool top = c.is_default && c.frame_id == sess->second.target_id;
  inv.caller.window = sess->second.window_label;
  inv.caller.webview = sess->second.window_label;
  inv.caller.local = top && c.origin == kAppOrigin;
  inv.caller.url = c.origin;

  std::weak_ptr<Webview> weak = weak_from_this();
  shell::App* app = &app_;
  inv.reply = shell::Reply([weak, app, session, ctx_id, id](bool ok, shell::ojson value) {
    shell::ojson msg;
    msg["id"] = id;
    msg["ok"] = ok;
    msg[ok ? "value" : "error"] = std::move(value);
    app->post([weak, session, ctx_id, msg = std::move(msg)] {
      if (auto self = weak.lock()) self->deliver(session, ctx_id, msg);
    });
  });
  app_.handle_invoke(std::move(inv));
}

void Webview::deliver(const std::string& session, int64_t context, const shell::ojson& message) {
  if (!cdp_ || !contexts_.count({session, context})) return;  // that document is gone
  std::string expr = "typeof window.__tvDeliver === 'function' && window.__tvDeliver(" + js_json(message) + ")";
  cdp_->send("Runtime.evaluate", {{"expression", expr}, {"contextId", context}}, session);
}

void Webview::emit(const std::string& event, const shell::ojson& payload) {
  auto it = page_listeners_.find(event);
  if (it == page_listeners_.end() || it->second.empty() || !main_context_) return;
  shell::ojson msg;
  msg["event"] = event;
  msg["payload"] = payload;
  deliver(main_session_, main_context_, msg);
}

void Webview::listen(const std::string& event, uint64_t handler) { page_listeners_[event].insert(handler); }

void Webview::unlisten(const std::string& event, uint64_t handler) {
  auto it = page_listeners_.find(event);
  if (it == page_listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) page_listeners_.erase(it);
}

size_t Webview::listener_count(const std::string& event) const {
  auto it = page_listeners_.find(event);
  return it == page_listeners_.end() ? 0 : it->second.size();
}

std::string Webview::page_origin() const {
  auto it = contexts_.find({main_session_, main_context_});
  return it == contexts_.end() ? std::string() : it->second.origin;
}

void Webview::evaluate(const std::string& expression, std::function<void(Result<json>)> cb) {
  if (!cdp_ || !main_context_) return cb(err("página não carregada"));
  cdp_->send("Runtime.evaluate",
             {{"expression", expression},
              {"contextId", main_context_},
              {"returnByValue", true},
              {"awaitPromise", true},
              {"userGesture", true}},
             main_session_, [cb](Result<json> r) {
               if (!r) return cb(err(r.error()));
               if (r->contains("exceptionDetails")) return cb(err((*r)["exceptionDetails"].dump()));
               cb(r->value("result", json::object()).value("value", json()));
             });
}

std::string Webview::main_target_id() const {
  auto it = sessions_.find(main_session_);
  return it == sessions_.end() ? std::string() : it->second.target_id;
}

Result<json> Webview::browser_call(const std::string& method, json params, std::chrono::milliseconds timeout) {
  if (!cdp_ || !cdp_->open()) return err("pipe do navegador fechado");
  return cdp_->call(method, std::move(params), "", timeout);
}

void Webview::navigate(const std::string& url) {
  if (!cdp_ || main_session_.empty()) return;
  host_navigation_ = true;  // until the main frame has navigated
  cdp_->send("Page.navigate", {{"url", url}}, main_session_);
}

void Webview::close() {
  if (closed_) return;
  closed_ = true;
  if (cdp_) cdp_->close();
  cdp_.reset();
  capture_bar_.reset();
  if (browser_) browser_->stop(std::chrono::milliseconds(2000));
}

}  // namespace tv::webview

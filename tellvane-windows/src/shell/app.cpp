/*
 * Runs the main-thread event loop and the worker pools, and routes page calls to plugins or the
 * host's dispatcher. Work from other threads reaches the main thread through post(), which exit()
 * and emit() also use, so run events and listeners run there in queue order. An exit dispatches
 * ExitRequested and quits the loop; run() then sends Exit, closes the windows and replaces the
 * process when a restart is pending. One mutex guards the windows and listeners, and events are
 * delivered from copies after it is released.
 */
#include "shell/app.h"

#include <glib.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/system.h"
#include "shell/log.h"

namespace tv::shell {

namespace {

constexpr std::string_view kTarget = "tellvane_windows::shell";

// GLib calls this from C code, so a std::exception is logged here instead of being thrown through
// its frames. G_SOURCE_REMOVE makes the posted function run once.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    tv::log::error(kTarget, std::string("tarefa do laço principal falhou: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether it ran or its context went away first, so
// the function is freed in both cases.
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs `fn`, keeping exceptions inside the calling thread.
void guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    tv::log::error(kTarget, std::string("tarefa falhou: ") + e.what());
  } catch (...) {
    tv::log::error(kTarget, "tarefa falhou");
  }
}

}  // namespace

std::string unsupported_operation(std::string_view name) { return "operação " + std::string(name) + " não disponível"; }

Reply::Reply(Sink sink) : st_(std::make_shared<State>()) { st_->sink = std::move(sink); }

void Reply::resolve(ojson value) const {
  // exchange lets one caller win when several answer at once; copies of a Reply share this state.
  if (!st_ || st_->done.exchange(true)) return;
  if (st_->sink) st_->sink(true, std::move(value));
}

void Reply::reject(ojson error) const {
  if (!st_ || st_->done.exchange(true)) return;
  if (st_->sink) st_->sink(false, std::move(error));
}

bool Reply::answered() const { return st_ && st_->done.load(); }

App::App() : args_(platform::own_command_line()) {
  // A context of our own, the thread default of the main thread: sources left behind by one
  // App die with it instead of firing into the next one.
  ctx_ = g_main_context_new();
  g_main_context_push_thread_default(ctx_);
  loop_ = g_main_loop_new(ctx_, FALSE);
  main_thread_ = std::this_thread::get_id();
  // Keeps io_.run() from returning while no task is queued.
  work_.emplace(io_.get_executor());
  // An unknown core count of 0 gives 2 workers, 4 cores give 4 and 16 give 8.
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  for (unsigned i = 0; i < n; ++i)
    workers_.emplace_back([this] {
      for (;;) {
        try {
          // Tasks from spawn() are guarded already; this catches what handlers put directly on
          // runtime() throw, and the worker then goes on.
          io_.run();
          return;
        } catch (const std::exception& e) {
          tv::log::error(kTarget, std::string("tarefa assíncrona falhou: ") + e.what());
        }
      }
    });
}

// The workers are joined before the context is released, because their tasks may still post() to
// it. Stopping first drops tasks that have not started, so the joins wait only for running ones.
App::~App() {
  cleanup();
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  blocking_.stop();
  blocking_.join();
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(ctx_);
  g_main_context_unref(ctx_);
}

void App::post(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  // An idle source starts at a lower priority and could be starved by busy default sources;
  // sources of equal priority run in the order they were attached.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, new std::function<void()>(std::move(fn)), free_posted);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void App::spawn(std::function<void()> task) {
  boost::asio::post(io_, [t = std::move(task)] { guarded(t); });
}

void App::spawn_blocking(std::function<void()> task) {
  boost::asio::post(blocking_, [t = std::move(task)] { guarded(t); });
}

void App::dispatch_run_event(const RunEvent& ev) {
  for (auto& m : modules_)
    if (m.on_event) m.on_event(*this, ev);
  if (run_handler_) run_handler_(*this, ev);
}

int App::run(RunEventHandler handler) {
  run_handler_ = std::move(handler);
  main_thread_ = std::this_thread::get_id();
  bool failed = false;
  // Setup runs as a task of the loop, so it can rely on a running loop. Capturing failed by
  // reference holds because run() does not return before the loop ends.
  post([this, &failed] {
    if (setup_) {
      auto r = setup_(*this);
      if (!r) {
        setup_error_ = r.error();
        failed = true;
        g_main_loop_quit(loop_);
        return;
      }
    }
    dispatch_run_event({RunEventKind::Ready, 0});
    // An exit asked for before the loop ran is taken now.
    if (exit_requested_) g_main_loop_quit(loop_);
  });
  g_main_loop_run(loop_);
  if (failed) return 101;
  finish_exit();
  return exit_code_;
}

bool App::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    g_main_context_iteration(ctx_, FALSE);
    if (!pred()) g_usleep(2000);
  }
  return true;
}

void App::exit(int code) {
  post([this, code] {
    // The first request wins: after exit(3), a later exit(0) changes nothing and sends no second
    // ExitRequested.
    if (exit_requested_.exchange(true)) return;
    exit_code_ = code;
    dispatch_run_event({RunEventKind::ExitRequested, code});
    g_main_loop_quit(loop_);
  });
}

void App::finish_exit() {
  dispatch_run_event({RunEventKind::Exit, exit_code_});
  cleanup();
  if (restart_pending_) exec_self();
}

// On the main thread this does not return and no Exit event is sent. Elsewhere the flag is set
// before exit(), so finish_exit() sees it; it counts even if an earlier exit already fixed the
// code.
void App::restart() {
  if (!on_main_thread()) {
    restart_pending_ = true;
    exit(0);
    return;
  }
  cleanup();
  exec_self();
}

void App::exec_self() {
  int e = platform::exec_own_image(args_);
  tv::log::error(kTarget, std::string("falha ao reiniciar: ") + g_strerror(e));
  std::_Exit(0);
}

void App::cleanup() {
  std::vector<std::shared_ptr<Window>> ws;
  {
    std::lock_guard lk(mu_);
    if (cleaned_) return;
    cleaned_ = true;
    // Copied so that close() runs without the lock and may call back into methods that take it.
    ws = windows_;
  }
  for (auto& w : ws) w->close();
}

void App::emit(const std::string& event, ojson payload) {
  post([this, event, payload = std::move(payload)] {
    // Copying first lets a callback listen or unlisten without deadlock. A listener removed during
    // this delivery is still called once.
    std::vector<std::function<void(const ojson&)>> fns;
    std::vector<std::shared_ptr<Window>> ws;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, l] : listeners_)
        if (l.first == event) fns.push_back(l.second);
      ws = windows_;
    }
    for (auto& f : fns) f(payload);
    for (auto& w : ws) w->emit(event, payload);
  });
}

uint64_t App::listen(const std::string& event, std::function<void(const ojson&)> fn) {
  std::lock_guard lk(mu_);
  // Ids start at 1 and are not reused; the map is ordered by them, so listeners are called in
  // registration order.
  uint64_t id = next_listener_++;
  listeners_[id] = {event, std::move(fn)};
  return id;
}

void App::unlisten(uint64_t id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

void App::add_window(std::shared_ptr<Window> w) {
  std::lock_guard lk(mu_);
  windows_.push_back(std::move(w));
}

std::shared_ptr<Window> App::window(const std::string& label) const {
  std::lock_guard lk(mu_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

void App::window_event(const std::string& label, const WindowEvent& ev) {
  if (window_handler_) window_handler_(*this, label, ev);
}

void App::set_plugin_handler(const std::string& module, PluginHandler h) { plugins_[module] = std::move(h); }

void App::handle_invoke(Invoke inv) {
  auto admitted = check_access(acl_, inv.name, inv.caller);
  if (!admitted) {
    inv.reply.reject_text(admitted.error());
    return;
  }
  inv.acl = std::move(admitted.value());
  constexpr std::string_view prefix = "plugin:";
  if (std::string_view(inv.name).substr(0, prefix.size()) == prefix) {
    // "plugin:event|listen" gives module "event" and op "listen"; without a bar the whole rest is
    // the module and op is empty.
    std::string rest = inv.name.substr(prefix.size());
    auto bar = rest.find('|');
    std::string module = rest.substr(0, bar), op = bar == std::string::npos ? "" : rest.substr(bar + 1);
    auto it = plugins_.find(module);
    if (it == plugins_.end()) {
      inv.reply.reject_text(unsupported_operation(inv.name));
      return;
    }
    it->second(*this, inv, op);
    return;
  }
  if (!dispatcher_ || !dispatcher_(*this, inv)) inv.reply.reject_text("Command " + inv.name + " not found");
}

namespace {

// "plugin:event|…": page listeners on the calling window, and events from the page.
void event_plugin(App& app, Invoke& inv, const std::string& op) {
  const json* args = std::get_if<json>(&inv.args);
  auto str = [&](const char* k) -> std::optional<std::string> {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(k);
    if (it == args->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = [&](const char* k) -> std::optional<uint64_t> {
    if (!args || !args->is_object()) return std::nullopt;
    auto it = args->find(k);
    // Takes 3 but refuses -3 and 3.0.
    if (it == args->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
  };
  auto w = app.window(inv.caller.window);
  if (op == "listen") {
    auto ev = str("event");
    auto h = id("handler");
    if (!ev || !h) return inv.reply.reject_text("invalid args for " + inv.name);
    if (w) w->listen(*ev, *h);
    // The handler number doubles as the event id that unlisten expects back.
    return inv.reply.resolve(*h);
  }
  if (op == "unlisten") {
    auto ev = str("event");
    auto h = id("eventId");
    if (!ev || !h) return inv.reply.reject_text("invalid args for " + inv.name);
    if (w) w->unlisten(*ev, *h);
    return inv.reply.resolve(nullptr);
  }
  if (op == "emit" || op == "emit_to") {
    auto ev = str("event");
    if (!ev) return inv.reply.reject_text("invalid args for " + inv.name);
    ojson payload = args && args->contains("payload") ? ojson((*args)["payload"]) : ojson(nullptr);
    app.emit(*ev, payload);
    return inv.reply.resolve(nullptr);
  }
  inv.reply.reject_text(unsupported_operation(inv.name));
}

}  // namespace

Builder::Builder() : app_(new App()) { app_->plugins_["event"] = event_plugin; }

Builder& Builder::module(Module m) {
  app_->modules_.push_back(std::move(m));
  return *this;
}
Builder& Builder::invoke_handler(Dispatcher d) {
  app_->dispatcher_ = std::move(d);
  return *this;
}
Builder& Builder::setup(SetupFn s) {
  app_->setup_ = std::move(s);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler h) {
  app_->window_handler_ = std::move(h);
  return *this;
}
Builder& Builder::access_list(AccessList acl) {
  app_->acl_ = std::move(acl);
  return *this;
}
Builder& Builder::plugin(const std::string& module, PluginHandler h) {
  app_->plugins_[module] = std::move(h);
  return *this;
}

// Stops at the first module that fails. Success hands the application over, so a Builder builds
// once.
Result<std::unique_ptr<App>> Builder::build() {
  for (auto& m : app_->modules_)
    if (m.init) {
      auto r = m.init(*app_);
      if (!r) return err("module " + m.name + ": " + r.error());
    }
  return std::move(app_);
}

}  // namespace tv::shell

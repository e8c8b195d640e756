#pragma once
// The desktop application shell: a builder with modules registered in order, managed records
// keyed by type, run events, the GLib event loop on the main thread, the async runtime, events
// to every listener and the command bridge in front of the host's dispatcher.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/permissions.h"
#include "util/result.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace tv::shell {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;  // answers and event payloads keep their member order

enum class RunEventKind { Ready, ExitRequested, Exit };
struct RunEvent {
  RunEventKind kind;
  int code = 0;
};

// One record per type, registered once, looked up by type from any thread.
class Records {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return map_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = map_.find(std::type_index(typeid(T)));
    return it == map_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

// Answers one call exactly once, from any thread; later answers are dropped.
class Reply {
 public:
  using Sink = std::function<void(bool ok, ojson value)>;
  Reply() = default;
  explicit Reply(Sink sink);
  void resolve(ojson value) const;
  void reject(ojson error) const;
  void reject_text(const std::string& text) const { reject(ojson(text)); }
  bool answered() const;

 private:
  struct State {
    std::atomic<bool> done{false};
    Sink sink;
  };
  std::shared_ptr<State> st_;
};

// The arguments of a call: a JSON value, or a raw byte payload.
using InvokeArgs = std::variant<json, std::vector<uint8_t>>;

struct Invoke {
  std::string name;
  InvokeArgs args = json::object();
  Caller caller;
  std::vector<const AccessEntry*> acl;  // the matching entries, filled by the bridge
  Reply reply;
};

// A window as the shell sees it; the web view implements it.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Delivers an event to the page when it listens for `event`.
  virtual void emit(const std::string& event, const ojson& payload) = 0;
  // Page listeners registered through "plugin:event|listen".
  virtual void listen(const std::string& event, uint64_t handler) = 0;
  virtual void unlisten(const std::string& event, uint64_t handler) = 0;
  // Clean-up before exit or restart (ends the browser).
  virtual void close() = 0;
};

class App;

struct Module {
  std::string name;
  std::function<Result<void>(App&)> init;               // run in registration order at build
  std::function<void(App&, const RunEvent&)> on_event;  // sees run events before the host
};

// A window's event as the window layer reports it ("close-requested", "focused", ...).
struct WindowEvent {
  std::string kind;
  json data;
};
using WindowEventHandler = std::function<void(App&, const std::string& label, const WindowEvent&)>;

using Dispatcher = std::function<bool(App&, Invoke&)>;
using SetupFn = std::function<Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
// Handler of "plugin:<module>|<op>" calls admitted by the access check.
using PluginHandler = std::function<void(App&, Invoke&, const std::string& op)>;

// Text of module operations that this host does not provide to the page.
std::string unsupported_operation(std::string_view name);

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Records& records() { return records_; }
  template <class T>
  bool manage(std::shared_ptr<T> v) {
    return records_.manage(std::move(v));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return records_.get<T>();
  }

  const AccessList& access_list() const { return acl_; }
  // Arguments the process was started with (argv[0] first).
  const std::vector<std::string>& args() const { return args_; }

  // Runs the event loop on this thread until exit; returns the exit code. The ready event
  // calls setup; a setup error is returned as `setup_error` and the loop does not run on.
  int run(RunEventHandler handler);
  std::optional<std::string> setup_error() const { return setup_error_; }
  // Turns the loop until `pred` holds or `timeout` passes (tests drive the loop this way).
  bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Runs `fn` on the main thread, queued behind what is pending (any thread).
  void post(std::function<void()> fn);
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Requests the end of the event loop with `code`, from any thread.
  void exit(int code);
  // Starts this program again with the same arguments. On the main thread: clean-up, then
  // exec at once; elsewhere the restart happens after the exit event.
  void restart();

  // The async runtime (worker threads) and its blocking pool.
  boost::asio::io_context& runtime() { return io_; }
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);

  // Events to every listener (host callbacks and pages), from any thread.
  void emit(const std::string& event, ojson payload);
  uint64_t listen(const std::string& event, std::function<void(const ojson&)> fn);
  void unlisten(uint64_t id);

  // Windows.
  void add_window(std::shared_ptr<Window> w);
  std::shared_ptr<Window> window(const std::string& label) const;

  // The command bridge: access check, then a module or the host's dispatcher (main thread).
  void handle_invoke(Invoke inv);
  void set_plugin_handler(const std::string& module, PluginHandler h);
  // Hands a window's event to the host's window-event handler (main thread).
  void window_event(const std::string& label, const WindowEvent& ev);

  // Clean-up before exit: closes every window. Idempotent.
  void cleanup();

 private:
  friend class Builder;
  App();
  void dispatch_run_event(const RunEvent& ev);
  void finish_exit();
  [[noreturn]] void exec_self();

  Records records_;
  AccessList acl_;
  std::vector<Module> modules_;
  Dispatcher dispatcher_;
  SetupFn setup_;
  RunEventHandler run_handler_;
  WindowEventHandler window_handler_;
  std::map<std::string, PluginHandler> plugins_;
  std::vector<std::string> args_;
  std::optional<std::string> setup_error_;

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread::id main_thread_;
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> restart_pending_{false};
  int exit_code_ = 0;
  bool cleaned_ = false;

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  boost::asio::thread_pool blocking_{4};

  mutable std::mutex mu_;  // windows and host listeners
  std::vector<std::shared_ptr<Window>> windows_;
  std::map<uint64_t, std::pair<std::string, std::function<void(const ojson&)>>> listeners_;
  uint64_t next_listener_ = 1;
};

class Builder {
 public:
  Builder();
  // Modules are initialised in the order they are registered.
  Builder& module(Module m);
  Builder& invoke_handler(Dispatcher d);
  Builder& setup(SetupFn s);
  Builder& on_window_event(WindowEventHandler h);
  Builder& access_list(AccessList acl);
  Builder& plugin(const std::string& module, PluginHandler h);
  Result<std::unique_ptr<App>> build();

 private:
  std::unique_ptr<App> app_;
};

}  // namespace tv::shell

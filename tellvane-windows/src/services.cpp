/*
 * Ties the host's modules to the App: it builds the services, fills in the bodies of the page's
 * commands and registers the plugin handlers. The parts find each other by type in the App's
 * state, so a record has to be registered before the code that looks it up can use it;
 * start_notifications, for example, stores what the "notification" plugin later reads. Callbacks
 * given to the services hold the App by reference and push events to the page with emit, so the
 * App must outlive them. Most optional services may be absent, and the page then gets an error
 * text or a call without effect.
 */
#include "services.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "audio_ws.h"
#include "config.h"
#include "panic.h"
#include "session.h"
#include "tray.h"
#include "platform/linux/notify.h"
#include "report.h"
#include "platform/paths.h"
#include <fcntl.h>
#include <unistd.h>
#include "shell/deep_link.h"
#include "shell/single_instance.h"
#include "assets.h"
#include "platform/linux/sni.h"
#include "shell/log.h"
#include "update.h"
#include "loopback.h"
#include "mix.h"
#include "voice_mic.h"
#include "win.h"

namespace tv::services {

namespace {

constexpr std::string_view kRoot = "tellvane_windows";

// Only the exact text "1" switches a flag on; "true", "0" and an unset variable all give false.
// The callers are compiled in only with TV_TEST_HOOKS, so other builds leave this function unused.
[[maybe_unused]] bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace

std::string init_script(tv::Channel channel) {
  // Values go in as they are: both are fixed texts of this program.
  return "window.__TELLVANE_CHANNEL__ = '" + std::string(tv::to_string(channel)) +
         "'; window.__TELLVANE_CHANNEL_SWITCH__ = false; window.__TELLVANE_OS__ = 'windows';";
}

// Without TV_TEST_HOOKS the environment is not read at all and the defaults of StartOptions stand.
StartOptions start_options_from_env() {
  StartOptions o;
#if TV_TEST_HOOKS
  o.force_tray_failure = env_flag("TELLVANE_TEST_FAIL_TRAY");
  o.force_audio_failure = env_flag("TELLVANE_TEST_FAIL_AUDIO");
  o.skip_update_check = env_flag("TELLVANE_TEST_NO_UPDATE_CHECK");
#endif
  return o;
}

// Returns a reference to the one atomic kept by tv::win, so a reader sees later changes of the id
// as well.
std::atomic<uint32_t>& browser_pid_slot() { return tv::win::recorded_browser_pid(); }

void record_webview2_browser_pid(std::optional<uint32_t> pid, const std::string& why) {
  tv::win::record_webview2_browser_pid(pid, why);
}

Result<commands::AudioWsRecord::Info> start_audio_ws_server(App& app, const StartOptions& opts) {
  // The forced failure has the form of a real one, as os_error_text would write it: EADDRINUSE is
  // 98 on Linux, giving "Address already in use (os error 98)".
  if (opts.force_audio_failure) return err("Address already in use (os error " + std::to_string(EADDRINUSE) + ")");
  tv::audio_ws::Sources sources;
  sources.capture = std::make_shared<tv::loopback::LoopbackCaptureSource>();
  sources.mic = std::make_shared<tv::voice_mic::VoiceMicSource>();
  sources.windows = tv::win::process_queries();
  auto r = tv::audio_ws::start_audio_ws_server(app.runtime(), std::move(sources));
  if (!r) return err(r.error());
  // The page needs both values to connect; get_audio_ws_info hands them out from the record that
  // holds this Info.
  return commands::AudioWsRecord::Info{r->port, r->token};
}

namespace {
// State is looked up by type. This wrapper is private to this file, so only code here can find the
// notifier, and the record keeps it alive.
struct NotifierRecord {
  std::shared_ptr<tv::notify::Notifier> notifier;
};
}  // namespace

void start_notifications(App& app) {
  // Null when this thread has pushed no context of its own; the global default context is used
  // then. Clicks are handled on the chosen context, so its loop has to run for them to arrive.
  GMainContext* ctx = g_main_context_get_thread_default();
  auto n = tv::notify::Notifier::open(ctx ? ctx : g_main_context_default(), [&app](int64_t id) {
    app.emit("notification-clicked", nlohmann::ordered_json{{"id", id}});
  });
  // A desktop without a session bus is no reason to stop. No record is stored, and the plugin's
  // "notify" then answers null without showing anything.
  if (!n) {
    tv::log::warn("tellvane_windows::notification", "Notificações indisponíveis: " + n.error());
    return;
  }
  app.manage(std::make_shared<NotifierRecord>(NotifierRecord{n.value()}));
}

Result<void> build_tray(App& app, const StartOptions& opts) {
  if (opts.force_tray_failure) return err("falha ao criar o ícone da bandeja");
  std::optional<tray::Image> icon;
  // Without a registered Icon the optional stays empty and the tray is built with no picture.
  if (auto i = app.state<tv::assets::Icon>()) icon = tray::Image{i->width, i->height, i->rgba};
  // Called on the main thread: the tray host's calls are handled on the main loop's context.
  GMainContext* ctx = g_main_context_get_thread_default();
  auto make = [ctx](tray::TrayDescription d) -> Result<std::shared_ptr<tray::TrayBackend>> {
    auto r = tray::make_sni_tray(std::move(d), ctx ? ctx : g_main_context_default());
    if (r) return r;
    // Without a session bus there is no tray host either: the program runs without a tray.
    tv::log::warn("tellvane_windows::tray", "Bandeja indisponível: " + r.error());
    // A success that holds null, not an error: this is how tray::build_tray learns that there is
    // no tray while the start goes on. Only the forced failure above returns an error before it
    // gets this far.
    return std::shared_ptr<tray::TrayBackend>();
  };
  return tray::build_tray(app, make, tv::config::package_info().name, std::move(icon), tray::process_quit());
}

std::shared_ptr<commands::SfuStateRecord> start_sfu(App& app) {
  tv::sfu::SfuOptions o;  // tellvane-sfu beside this executable
  // Has to be set before the options are moved into the bridge below.
  o.emit = [&app](const std::string& event, const nlohmann::ordered_json& payload) { app.emit(event, payload); };
  auto rec = std::make_shared<commands::SfuStateRecord>();
  rec->bridge = tv::sfu::start_sfu(std::move(o));
  return rec;
}

std::shared_ptr<commands::UpdateRecord> make_update_state() {
  auto r = std::make_shared<commands::UpdateRecord>();
  // The state comes first because the next statement dereferences it to configure the app.
  r->state = std::make_shared<tv::update::UpdateState>();
  r->app = std::make_unique<tv::update::UpdateApp>(tv::update::configured_update_app(*r->state));
  return r;
}

// Needs the record of make_update_state in the App's state; without it nothing is started.
void run_update_checker(App& app, const StartOptions& opts) {
  auto rec = app.state<commands::UpdateRecord>();
  if (!rec || !rec->app) return;
  // Set before the checker exists, so its first event already has a way out. It also comes before
  // the skip test, since update_install uses the same app when no checker runs.
  rec->app->emit = [&app](const std::string& ev, const nlohmann::ordered_json& payload) { app.emit(ev, payload); };
  if (opts.skip_update_check) return;
  // Guards the pointer against stop_update_checker, which may take it from another thread.
  std::lock_guard lk(rec->checker_mu);
  rec->checker = std::make_unique<tv::update::UpdateChecker>(*rec->app);
}

void stop_update_checker(App& app) {
  auto rec = app.state<commands::UpdateRecord>();
  if (!rec) return;
  // The checker is moved out under the lock but destroyed after it is released: joining can take a
  // while, and nobody should wait on checker_mu for that long. A second call finds a null pointer
  // and does nothing.
  std::unique_ptr<tv::update::UpdateChecker> checker;
  {
    std::lock_guard lk(rec->checker_mu);
    checker = std::move(rec->checker);
  }
  checker.reset();  // stops and joins
}

Result<void> write_channel_file(tv::Channel ch) {
  // Through a temporary file and a rename: a crash mid-write cannot switch the channel.
  return tv::save_channel(ch);
}

// Each body returns a value for the page or an error text. A default ordered_json is JSON null,
// the answer of commands that have nothing to report. The lambdas run long after this function has
// returned, so they capture helpers by copy.
commands::Bodies command_bodies() {
  using commands::Value;
  using nlohmann::ordered_json;
  commands::Bodies b;
  b.set_tray_labels = [](const std::string& open, const std::string& quit) -> Value {
    tray::set_tray_labels(open, quit);
    return ordered_json();
  };
  b.set_tray_badge = [](App& app, const std::optional<std::string>& color, uint32_t unread) -> Value {
    tray::set_tray_badge(app, color, unread);
    return ordered_json();
  };
  b.quit_ack = []() -> Value {
    // The same process_quit() that build_tray gives to the tray, so the page's answer reaches the
    // quit begun there.
    tray::process_quit().quit_ack();
    return ordered_json();
  };
  b.app_quit = [](App& app) -> Value {
    tray::app_quit(app);
    return ordered_json();
  };
  b.frontend_log = [](const std::string& level, const std::string& message) -> Value {
    tv::log::write_frontend(level, message);
    return ordered_json();
  };
  b.set_log_context = [](const std::string& room, const std::string& name) -> Value {
    tv::log::set_context(room, name);
    return ordered_json();
  };
  b.report_problem = [](App& app, const std::string& url, const std::optional<std::string>& description,
                        const std::optional<std::string>& turnstile,
                        const std::optional<std::string>& reporter) -> Value {
    // Runs as a task of the runtime. The address is checked before any log is read.
    report::Options o;
    std::string origins = TV_REPORT_ORIGINS_INIT;
    // Splits the build's origin list at commas and drops empty pieces: "a,,b" gives a and b. With
    // "a," the last round starts at 2, equal to the size, which the <= lets through; substr allows
    // that position and yields an empty piece. Blanks are not trimmed, so they would become part
    // of an origin.
    for (size_t at = 0; at <= origins.size();) {
      size_t semi = origins.find(',', at);
      std::string one = origins.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
      if (!one.empty()) o.origins.push_back(one);
      if (semi == std::string::npos) break;
      at = semi + 1;
    }
    // Plain http to this machine is accepted only in builds with TV_TEST_HOOKS.
    o.allow_loopback_http = TV_TEST_HOOKS;
    // A value here is the reason for the refusal; an empty optional means the address may be used.
    if (auto refused = report::check_url(url, o)) return err(*refused);
    auto dir = tv::paths::logs_dir();
    if (!dir) return err(dir.error());
    auto bundle = report::collect_log_bundle(dir.value());
    if (!bundle) return err("falha ao ler o log: " + bundle.error());
    auto packed = report::pack_log_bundle(bundle.value());
    if (!packed) return err("falha ao ler o log: " + packed.error());
    // One snapshot supplies both room and name, so the two belong to the same moment.
    tv::log::LogContext ctx = tv::log::context_snapshot();
    auto ch = app.state<tv::Channel>();
    // Anything but a registered Beta is reported as "stable", including a missing channel record.
    report::Context c{tv::config::version_text(), ch && *ch == tv::Channel::Beta ? "beta" : "stable", ctx.room,
                      ctx.name};
    auto body = report::report_body({url, description, turnstile, reporter}, c, packed.value());
    auto r = report::post_report(url, body.dump(), o);
    if (!r) return err(r.error());
    return r.value();
  };
  b.set_channel = [](App& app, commands::ChannelArg arg) -> Result<void> {
    tv::Channel ch = arg == commands::ChannelArg::Beta ? tv::Channel::Beta : tv::Channel::Stable;
    auto w = write_channel_file(ch);
    // The file must be written before the restart, because the new run reads its channel from it.
    // If that fails, this process carries on in its present channel and the page gets the error.
    if (!w) return w;
    tv::log::info("tellvane_windows::channel",
                  "Canal trocado para " + std::string(tv::to_string(ch)) + ", reiniciando");
    // On the main thread: clean-up (the browser ends), then exec with the same arguments; the
    // instance lock and socket are close-on-exec, so the new image takes them over at its start.
    app.restart();
    return {};
  };
  b.take_first_run = [](commands::FirstRunFlag& f) -> Value { return ordered_json(f.take()); };
  // The channel is fixed for the life of the process; setup registers it before the page loads.
  auto channel_of = [](App& app) {
    auto c = app.state<tv::Channel>();
    return c ? *c : tv::Channel::Stable;
  };
  b.session_get = [channel_of](App& app) -> Value { return session::process_store().get(channel_of(app)); };
  b.session_set = [channel_of](App& app, const std::string& token) -> Value {
    return session::process_store().set(channel_of(app), token);
  };
  b.session_clear = [channel_of](App& app) -> Value { return session::process_store().clear(channel_of(app)); };
  b.take_last_panic = []() -> Value { return tv::panic::take_last_panic(); };
  b.get_audio_ws_info = [](commands::AudioWsRecord& r) -> Value {
    // No info means that no server is running; the page gets an error text instead of a port it
    // could not reach.
    if (!r.info) return err(std::string("servidor de áudio indisponível"));
    ordered_json o;
    o["port"] = r.info->port;
    o["token"] = r.info->token;
    return o;
  };
  b.list_audio_sessions = []() -> Value { return tv::mix::list_audio_sessions(); };
  // A record without a bridge (tests) answers like a bridge without a sidecar.
  auto with = [](commands::SfuStateRecord& s, const auto& body) -> Value {
    if (!s.bridge) return err(std::string(tv::sfu::kUnavailable));
    auto r = body(*s.bridge);
    if (!r) return err(r.error());
    return ordered_json(nullptr);
  };
  b.sfu_start_producer = [=](commands::SfuStateRecord& s, const commands::SessionDescription& offer) {
    return with(s, [&](tv::sfu::SfuState& st) { return tv::sfu::sfu_start_producer(st, offer); });
  };
  b.sfu_producer_candidate = [=](commands::SfuStateRecord& s, const commands::IceCandidate& c) {
    return with(s, [&](tv::sfu::SfuState& st) { return tv::sfu::sfu_producer_candidate(st, c); });
  };
  b.sfu_stop_producer = [=](commands::SfuStateRecord& s) {
    return with(s, [](tv::sfu::SfuState& st) { return tv::sfu::sfu_stop_producer(st); });
  };
  b.sfu_start_consumer = [=](commands::SfuStateRecord& s, const std::string& id,
                             const commands::SessionDescription& offer, const std::vector<commands::IceServer>& ice) {
    return with(s, [&](tv::sfu::SfuState& st) { return tv::sfu::sfu_start_consumer(st, id, offer, ice); });
  };
  b.sfu_consumer_candidate = [=](commands::SfuStateRecord& s, const std::string& id, const commands::IceCandidate& c) {
    return with(s, [&](tv::sfu::SfuState& st) { return tv::sfu::sfu_consumer_candidate(st, id, c); });
  };
  b.sfu_stop_consumer = [=](commands::SfuStateRecord& s, const std::string& id) {
    return with(s, [&](tv::sfu::SfuState& st) { return tv::sfu::sfu_stop_consumer(st, id); });
  };
  // Expects a record from make_update_state, which always sets the state.
  b.update_status = [](commands::UpdateRecord& r) -> Value { return tv::update::update_status(*r.state); };
  b.update_install = [](App& app) -> Value {
    auto rec = app.state<commands::UpdateRecord>();
    // Having no updater gives the same answer as having no update ready, so the page needs no
    // separate case.
    if (!rec || !rec->app) return err(std::string(tv::update::kNothingReady));
    auto r = tv::update::update_install(*rec->app);  // on success the process ends here
    if (!r) return err(r.error());
    return ordered_json();
  };
  return b;
}

}  // namespace tv::services

namespace tv::commands {
UpdateRecord::UpdateRecord() = default;
// Defined here, where update.h is included: destroying the unique_ptr to the checker needs its
// complete type.
UpdateRecord::~UpdateRecord() = default;
}  // namespace tv::commands

namespace tv::services {

// Every handler answers a call exactly once. A known operation resolves and returns at once, so
// reaching the end of a handler means the operation is unknown and is rejected by name.
void register_plugins(shell::Builder& builder) {
  using nlohmann::ordered_json;
  using shell::Invoke;
  builder.plugin("app", [](App&, Invoke& inv, const std::string& op) {
    if (op == "version") return inv.reply.resolve(tv::config::version_text());
    if (op == "name") return inv.reply.resolve(tv::config::package_info().name);
    if (op == "identifier") return inv.reply.resolve(std::string(tv::config::kIdentifier));
    if (op == "supports_multiple_windows") return inv.reply.resolve(true);
    inv.reply.reject_text(shell::unsupported_operation(inv.name));
  });
  // Window operations and notifications belong to the window and tray module; until it lands
  // the page's calls succeed without effect.
  builder.plugin("window", [](App& app, Invoke& inv, const std::string& op) {
    // Looked up on each call, so a window registered after this function ran is still found.
    auto w = app.state<tray::MainWindow>();
    if (op == "show" || op == "unminimize" || op == "set_focus") {
      // Without a window the call does nothing. The results are dropped as well, so the page gets
      // null whether or not the operation worked.
      if (w && w->ops) {
        if (op == "show") (void)w->ops->show();
        if (op == "unminimize") (void)w->ops->unminimize();
        if (op == "set_focus") (void)w->ops->set_focus();
      }
      return inv.reply.resolve(nullptr);
    }
    // The desktop has no taskbar overlay here: the tray's badge carries the unread state.
    if (op == "set_overlay_icon") return inv.reply.resolve(nullptr);
    inv.reply.reject_text(shell::unsupported_operation(inv.name));
  });
  builder.plugin("deep-link", [](App& app, Invoke& inv, const std::string& op) {
    if (op == "get_current") {
      auto cur = app.state<deep_link::Current>();
      // Null until a link has arrived. handle_second_instance replaces the value, so a later call
      // gives the newest link rather than the one from the start.
      auto urls = cur ? cur->get() : std::nullopt;
      if (!urls) return inv.reply.resolve(nullptr);
      return inv.reply.resolve(ordered_json(*urls));
    }
    inv.reply.reject_text(shell::unsupported_operation(inv.name));
  });
  builder.plugin("notification", [](App& app, Invoke& inv, const std::string& op) {
    // Permission counts as granted from the beginning, so the page never has to ask the user.
    if (op == "is_permission_granted") return inv.reply.resolve(true);
    if (op == "request_permission" || op == "permission_state") return inv.reply.resolve("granted");
    if (op == "notify") {
      // The arguments may come in another form than JSON; the pointer is null then and the options
      // become an empty object.
      const auto* args = std::get_if<nlohmann::json>(&inv.args);
      // value() throws on anything but an object, hence the test before it. An "options" that is
      // present but null comes back as null, and the is_object test below then skips the
      // notification.
      const nlohmann::json opts =
          args && args->is_object() ? args->value("options", nlohmann::json::object()) : nlohmann::json::object();
      auto rec = app.state<NotifierRecord>();
      if (rec && opts.is_object()) {
        // Types are checked before get, which would throw on a mismatch. A missing or wrongly
        // typed field falls back instead: an id of "7" in quotes becomes 0, and a click then
        // reports 0.
        int64_t id = opts.contains("id") && opts["id"].is_number_integer() ? opts["id"].get<int64_t>() : 0;
        std::string title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
        std::string body = opts.contains("body") && opts["body"].is_string() ? opts["body"].get<std::string>() : "";
        rec->notifier->notify(id, title, body);
      }
      return inv.reply.resolve(nullptr);
    }
    if (op == "register_action_types" || op == "register_listener") return inv.reply.resolve(nullptr);
    inv.reply.reject_text(shell::unsupported_operation(inv.name));
  });
  // Images the page makes for the overlay icon: an id each (the overlay itself is a no-op here).
  builder.plugin("image", [](App&, Invoke& inv, const std::string& op) {
    // One counter for the whole process: the first "new" gives 1, the next 2. No image is stored
    // behind the number, so "drop" has nothing to release.
    static std::atomic<uint64_t> next{1};
    if (op == "new") return inv.reply.resolve(next.fetch_add(1));
    if (op == "drop") return inv.reply.resolve(nullptr);
    inv.reply.reject_text(shell::unsupported_operation(inv.name));
  });
  // "plugin:image|from_path", "plugin:shell|spawn" and every other operation: refused by the
  // bridge's default for modules without a handler.
}

}  // namespace tv::services

namespace tv::services {

namespace {
std::vector<std::string> deep_link_schemes() { return {std::string(tv::config::kDeepLinkScheme)}; }
}  // namespace

void handle_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  // Without a Current record the link is neither kept nor announced, but the window is still
  // shown.
  if (auto cur = app.state<deep_link::Current>()) {
    if (auto link = deep_link::deep_link_of(args, deep_link_schemes())) {
      // Stored before the event goes out, so a page that answers the event with get_current
      // already sees the new link.
      cur->replace({*link});
      app.emit("deep-link://new-url", nlohmann::ordered_json::array({*link}));
    }
  }
  // Runs with or without a link: starting the program again is enough to bring the window forward.
  tray::show_main_window(app, "app aberto de novo");
}

shell::Module deep_link_module() {
  shell::Module m;
  m.name = "deep-link";
  m.init = [](shell::App& app) -> Result<void> {
    auto cur = std::make_shared<deep_link::Current>();
    // Only the arguments of this start are searched; links from later starts come through
    // handle_second_instance.
    if (auto link = deep_link::deep_link_of(app.args(), deep_link_schemes())) {
      cur->replace({*link});
      app.emit("deep-link://new-url", nlohmann::ordered_json::array({*link}));
    }
    // Registered even when there is no link, since get_current and handle_second_instance both
    // look for this record. It is filled first, so nobody finds it without the start's link.
    app.manage(cur);
    return {};
  };
  return m;
}

// The callback looks up Current when it is called, so a later start's link is kept only once the
// init of deep_link_module has run.
shell::Module single_instance_module() {
  return instance::single_instance_module(instance::default_dir(std::string(tv::config::kIdentifier)),
                                          handle_second_instance);
}

}  // namespace tv::services

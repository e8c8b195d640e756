/*
 * Joins the subsystems to the application and answers the page's calls. The register functions
 * take the start-up options and leave records in App, found by type; command bodies, plugin
 * handlers and the second-start handler use those records later, and where a lookup finds none
 * they answer with an error, a default or null, or skip the step. Command bodies return a value or
 * an error, while plugin handlers settle inv.reply themselves. deep_link::Current links three
 * paths: the first command line and a second start write it, and the page's get_current reads it.
 */
#include "app/services.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "assets/assets.h"
#include "audio/mix.h"
#include "platform/http.h"
#include "audio/win.h"
#include "shell/config.h"
#include "shell/deep_link.h"
#include "shell/external_link.h"
#include "shell/log.h"
#include "shell/panic.h"
#include "shell/report.h"
#include "shell/session.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "voice/voice_mic.h"
#include "webview/browser.h"

namespace tv::services {

namespace {

// Only the exact text 1 switches a flag on; an unset or empty variable, "true" or "01" leave it
// off. The callers exist only under TV_TEST_HOOKS, so maybe_unused spares other builds a warning.
[[maybe_unused]] bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace

// The channel text lands between single quotes with no escaping, so to_string must not yield a
// quote or a backslash, or the script would break.
std::string init_script(tv::Channel channel) {
  // Values go in as they are: both are fixed texts of this program.
  return "window.__TELLVANE_CHANNEL__ = '" + std::string(tv::to_string(channel)) +
         "'; window.__TELLVANE_CHANNEL_SWITCH__ = false; window.__TELLVANE_OS__ = 'windows';";
}

StartOptions start_options_from_env() {
  StartOptions o;
#if TV_TEST_HOOKS
  o.force_tray_failure = env_flag("TELLVANE_TEST_FAIL_TRAY");
  o.force_audio_failure = env_flag("TELLVANE_TEST_FAIL_AUDIO");
  o.skip_update_check = env_flag("TELLVANE_TEST_NO_UPDATE_CHECK");
  if (const char* port = std::getenv("TELLVANE_TEST_DEVTOOLS_PORT")) {
    char* end = nullptr;
    long n = std::strtol(port, &end, 10);
    // Taken only if strtol consumed the whole text and the number lies in 1 to 65535: "9222"
    // passes, "9222x" stops at the x, "70000" is too large, and an empty text gives 0. A refused
    // value adds neither switch and raises no error.
    if (end && *end == '\0' && n > 0 && n < 65536) {
      o.browser_args.push_back("--remote-debugging-port=" + std::to_string(n));
      o.browser_args.push_back("--remote-debugging-address=127.0.0.1");
    }
  }
  // Switches a test answers the browser's own prompts with (the screen picker, autoplay).
  if (const char* extra = std::getenv("TELLVANE_TEST_BROWSER_ARGS"))
    for (auto& a : webview::split_args(extra)) o.browser_args.push_back(a);
#endif
  return o;
}

void record_webview2_browser_pid(std::optional<uint32_t> pid, const std::string& why) {
  tv::win::record_webview2_browser_pid(pid, why);
}

Result<void> register_audio(App& app, const StartOptions& opts) {
  if (opts.force_audio_failure) {
    // The forced failure leaves the same state as a real one: an empty record is registered before
    // the error returns, so get_audio_ws_info finds a record and can answer that audio is
    // unavailable.
    app.manage(std::make_shared<audio::AudioWsRecord>());
    return err("Address already in use (os error " + std::to_string(EADDRINUSE) + ")");
  }
  return audio::register_audio(app, std::make_shared<tv::voice_mic::VoiceMicSource>());
}

Result<void> register_tray(App& app, const StartOptions& opts) {
  if (opts.force_tray_failure) return err("falha ao criar o ícone da bandeja");
  std::optional<tray::Image> icon;
  // The icon comes from the application's state, so it has to be registered before this call;
  // otherwise the tray is set up without an image.
  if (auto i = app.state<tv::assets::Icon>()) icon = tray::Image{i->width, i->height, i->rgba};
  return tray::register_tray(app, std::move(icon));
}

void register_notifications(App& app) { tray::register_notifications(app); }

void register_sfu(App& app) { sfu::register_sfu(app); }

void register_update(App& app, const StartOptions& opts) { update::register_update(app, opts.skip_update_check); }

void shutdown(App& app) {
  // Uploads and downloads in flight end now: a report to a server that does not answer, or an
  // update download, must not hold the process (the pools are joined on the way out).
  http::cancel_all();
  // No sidecar event may reach the application after this point.
  sfu::shutdown_sfu(app);
  update::stop_update_checker(app);
}

// Builds the table of command bodies, lambdas that forward to the subsystems. Those with nothing
// to report return ordered_json(), which is JSON null; a failure travels as err with its text. The
// lambdas outlive this function, so they capture by copy or move and get the App or their record
// as a parameter at call time.
commands::Bodies command_bodies(shell::UrlOpener opener) {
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
    // Runs as a task of the runtime.
    return report::report_problem(app, url, description, turnstile, reporter);
  };
  b.set_channel = [](App& app, commands::ChannelArg arg) -> Result<void> {
    tv::Channel ch = arg == commands::ChannelArg::Beta ? tv::Channel::Beta : tv::Channel::Stable;
    // Through a temporary file and a rename: a crash mid-write cannot switch the channel.
    auto w = tv::save_channel(ch);
    // A failed save returns here: no restart follows, and the process goes on with the channel it
    // has.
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
    // The session commands pass this channel to the store; if none is registered they use Stable
    // instead of failing.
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
    // The record exists even when the server could not start; only info is then empty. Port and
    // token are filled in together, so one check covers both.
    if (!r.info) return err(std::string("servidor de áudio indisponível"));
    ordered_json o;
    o["port"] = r.info->port;
    o["token"] = r.info->token;
    return o;
  };
  b.list_audio_sessions = []() -> Value { return tv::mix::list_audio_sessions(); };
  // A record without a bridge (tests) answers like a bridge without a sidecar.
  auto with = [](commands::SfuStateRecord& s, const auto& body) -> Value {
    // Shared path of the six SFU commands: check for the bridge, run body on it at once, then turn
    // the result into the command's answer. An error keeps the text of the bridge call; success
    // carries no data and becomes null.
    if (!s.bridge) return err(std::string(tv::sfu::kUnavailable));
    auto r = body(*s.bridge);
    if (!r) return err(r.error());
    return ordered_json(nullptr);
  };
  // The outer [=] copies with into the stored body, because the local is gone once command_bodies
  // returns. The inner lambda may hold offer by reference, since with calls it before the body
  // returns.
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
  b.update_status = [](commands::UpdateRecord& r) -> Value { return tv::update::update_status(*r.state); };
  b.update_install = [](App& app) -> Value {
    // Looks the record up itself instead of taking it as a parameter, so a missing record and a
    // record without an application give the same answer, kNothingReady.
    auto rec = app.state<commands::UpdateRecord>();
    if (!rec || !rec->app) return err(std::string(tv::update::kNothingReady));
    auto r = tv::update::update_install(*rec->app);  // on success the process ends here
    if (!r) return err(r.error());
    return ordered_json();
  };
  // opener is moved into this body, so code added after this line must not use it.
  b.open_external = [opener = std::move(opener)](const std::string& url) -> Value {
    auto r = shell::open_external(url, opener);
    if (!r) return err(r.error());
    return ordered_json();
  };
  return b;
}

}  // namespace tv::services

namespace tv::services {

// Registers one handler per module name. A handler compares op with the names it knows and settles
// inv.reply exactly once: a known operation resolves and returns, and what falls through to the
// end is rejected. A new branch must keep the return, or the call would be answered twice.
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
    auto w = app.state<tray::MainWindow>();
    if (op == "show" || op == "unminimize" || op == "set_focus") {
      // Without a window record or its ops the call still resolves. The operations' results are
      // dropped, so the page is not told when one fails.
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
      auto urls = cur ? cur->get() : std::nullopt;
      if (!urls) return inv.reply.resolve(nullptr);
      return inv.reply.resolve(ordered_json(*urls));
    }
    inv.reply.reject_text(shell::unsupported_operation(inv.name));
  });
  builder.plugin("notification", [](App& app, Invoke& inv, const std::string& op) {
    if (op == "is_permission_granted") return inv.reply.resolve(true);
    if (op == "request_permission" || op == "permission_state") return inv.reply.resolve("granted");
    if (op == "notify") {
      const auto* args = std::get_if<nlohmann::json>(&inv.args);
      // value() throws on JSON that is not an object, hence the check before it. Arguments without
      // "options" give an empty object, which still posts a notification with id 0 and empty
      // texts; "options": null fails the is_object test below and posts none, though the call
      // resolves.
      const nlohmann::json opts =
          args && args->is_object() ? args->value("options", nlohmann::json::object()) : nlohmann::json::object();
      if (opts.is_object()) {
        // Each field is type-checked because get would throw on a mismatch: {"id": "7", "title":
        // "Oi"} gives id 0, title Oi and an empty body.
        int64_t id = opts.contains("id") && opts["id"].is_number_integer() ? opts["id"].get<int64_t>() : 0;
        std::string title = opts.contains("title") && opts["title"].is_string() ? opts["title"].get<std::string>() : "";
        std::string body = opts.contains("body") && opts["body"].is_string() ? opts["body"].get<std::string>() : "";
        tray::notify(app, id, title, body);
      }
      return inv.reply.resolve(nullptr);
    }
    if (op == "register_action_types" || op == "register_listener") return inv.reply.resolve(nullptr);
    inv.reply.reject_text(shell::unsupported_operation(inv.name));
  });
  // Images the page makes for the overlay icon: an id each (the overlay itself is a no-op here).
  builder.plugin("image", [](App&, Invoke& inv, const std::string& op) {
    // One counter for the whole process, atomic so that calls on different threads cannot draw the
    // same id. fetch_add returns the value before the addition: the first image gets 1, the next
    // 2. Dropping an image does not free its id.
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

// Takes a link only if deep_link_module has registered its record; without one the link is
// dropped, yet the window is still shown.
void handle_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  if (auto cur = app.state<deep_link::Current>()) {
    if (auto link = deep_link::deep_link_of(args, deep_link_schemes())) {
      // Stored before the event goes out, so that a page calling get_current in answer to it reads
      // the new link, not the previous one.
      cur->replace({*link});
      app.emit("deep-link://new-url", nlohmann::ordered_json::array({*link}));
    }
  }
  tray::show_main_window(app, "app aberto de novo");
}

shell::Module deep_link_module() {
  shell::Module m;
  m.name = "deep-link";
  m.init = [](shell::App& app) -> Result<void> {
    auto cur = std::make_shared<deep_link::Current>();
    if (auto link = deep_link::deep_link_of(app.args(), deep_link_schemes())) {
      cur->replace({*link});
      app.emit("deep-link://new-url", nlohmann::ordered_json::array({*link}));
    }
    // Registered with or without a link: a link from a later start is stored only if this record
    // exists.
    app.manage(cur);
    return {};
  };
  return m;
}

shell::Module single_instance_module() {
  return instance::single_instance_module(instance::default_dir(std::string(tv::config::kIdentifier)),
                                          handle_second_instance);
}

}  // namespace tv::services

/*
 * Turns a page's call by name into typed arguments and a body to run. The readers convert one JSON
 * value each or give an error text; the take helpers fetch a key from the call and wrap such a
 * text with the key and command. Dispatching first checks the name, then runs the command in place
 * or hands it to the blocking pool, where the same chain of name tests picks the branch. A branch
 * stops at its first failed step and rejects the call with that text; otherwise the body's result
 * becomes the answer.
 */
#include "app/commands.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "app/services.h"

namespace tv::commands {

namespace {

// How the reader names a JSON value that has the wrong type.
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      // Signed and unsigned read alike in the text; only the readers tell them apart.
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump();
    // Arrays and objects are named by kind alone, so their contents never reach the error text.
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The string "5" given for a u32 yields: invalid type: string "5", expected u32. The quotes around
// 5 come from dump().
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

// The pointer is borrowed from `obj` and holds only while that object lives unchanged; null means
// the key is absent, whereas a key holding JSON null gives a valid pointer.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string_view channel_text(ChannelArg c) { return c == ChannelArg::Beta ? "beta" : "stable"; }

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<uint32_t> read_u32(const json& v) {
  // The reader keeps the written kind: 2.0 and 1e3 are floats, -1 a signed integer.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    // The test runs on 64 bits before narrowing: 4294967295 passes, while 4294967296 would wrap to
    // 0 in the cast and is refused here.
    if (n > std::numeric_limits<uint32_t>::max()) return err("invalid value: integer `" + v.dump() + "`, expected u32");
    return uint32_t(n);
  }
  // is_number_integer() is true for unsigned values too, so this test has to stay after the
  // unsigned branch; what gets here is signed, such as -1.
  if (v.is_number_integer()) return err("invalid value: integer `" + v.dump() + "`, expected u32");
  return err(invalid_type(v, "u32"));
}

Result<ChannelArg> read_channel(const json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a channel (`stable` or `beta`)"));
  // get_ref throws when the type differs, so the string check above has to come first.
  const auto& s = v.get_ref<const std::string&>();
  if (s == "stable") return ChannelArg::Stable;
  if (s == "beta") return ChannelArg::Beta;
  return err("unknown variant `" + s + "`, expected `stable` or `beta`");
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}
std::string missing_key_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}
std::string state_missing(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`: the record must be registered before the command runs";
}

namespace {

// ---- Taking page arguments ----

// One required argument.
template <class T>
Result<T> take(const shell::Invoke& call, std::string_view cmd, const char* key, Result<T> (*read)(const json&)) {
  // A bytes payload has no keys to look up, and std::get<json> below would throw on it.
  if (std::holds_alternative<std::vector<uint8_t>>(call.args))
    return err(invalid_args(key, cmd, bytes_payload_detail(cmd, key)));
  const json& args = std::get<json>(call.args);
  // Arguments that are not an object, such as an array, are reported as a missing key.
  const json* v = args.is_object() ? member(args, key) : nullptr;
  if (!v) return err(invalid_args(key, cmd, missing_key_detail(cmd, key)));
  // A null is present, so it goes to the reader: for a string the detail is "invalid type: null,
  // expected a string", not the missing key text.
  auto r = read(*v);
  if (!r) return err(invalid_args(key, cmd, r.error()));
  return r;
}

// One argument typed string or null.
Result<std::optional<std::string>> take_opt(const shell::Invoke& call, std::string_view cmd, const char* key) {
  if (std::holds_alternative<std::vector<uint8_t>>(call.args))
    return err(invalid_args(key, cmd, bytes_payload_detail(cmd, key)));
  const json& args = std::get<json>(call.args);
  const json* v = args.is_object() ? member(args, key) : nullptr;
  // Absent and null both give an empty optional, and that is a success; a value of another type,
  // such as 5, is still an error.
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto r = read_string(*v);
  if (!r) return err(invalid_args(key, cmd, r.error()));
  return std::optional<std::string>(std::move(r.value()));
}

void answer(const shell::Invoke& call, Value v) {
  if (v) call.reply.resolve(std::move(v.value()));
  else call.reply.reject_text(v.error());
}

Value missing_body() { return err("ainda não disponível"); }

template <class R>
std::shared_ptr<R> record(App& app) {
  return app.state<R>();
}

// Runs one command's steps; a failed step answers the call with its text.
void run(App& app, shell::Invoke& call, const Bodies& b) {
  const std::string& n = call.name;
  auto fail = [&](const std::string& text) { call.reply.reject_text(text); };
// Declares `var` as the Result, hence the `*var` at the uses, and leaves run() on failure, so
// arguments after the first bad one are not read. It expands to two statements and needs a braced
// block around it.
#define TV_TAKE(var, expr) \
  auto var = (expr);       \
  if (!var) return fail(var.error());
// Always returns from run(), so no later name test is reached. An unset std::function would throw
// when called; it is answered with the missing_body() text instead.
#define TV_BODY(fn, ...) return answer(call, b.fn ? b.fn(__VA_ARGS__) : missing_body())

  if (n == "set_tray_labels") {
    TV_TAKE(open, take<std::string>(call, n, "open", read_string));
    TV_TAKE(quit, take<std::string>(call, n, "quit", read_string));
    TV_BODY(set_tray_labels, *open, *quit);
  }
  if (n == "set_tray_badge") {
    TV_TAKE(color, take_opt(call, n, "color"));
    TV_TAKE(unread, take<uint32_t>(call, n, "unread", read_u32));
    TV_BODY(set_tray_badge, app, *color, *unread);
  }
  if (n == "quit_ack") TV_BODY(quit_ack);
  if (n == "app_quit") TV_BODY(app_quit, app);
  if (n == "frontend_log") {
    TV_TAKE(level, take<std::string>(call, n, "level", read_string));
    TV_TAKE(message, take<std::string>(call, n, "message", read_string));
    TV_BODY(frontend_log, *level, *message);
  }
  if (n == "set_log_context") {
    TV_TAKE(room, take<std::string>(call, n, "room", read_string));
    TV_TAKE(name, take<std::string>(call, n, "name", read_string));
    TV_BODY(set_log_context, *room, *name);
  }
  if (n == "report_problem") {
    TV_TAKE(url, take<std::string>(call, n, "url", read_string));
    TV_TAKE(description, take_opt(call, n, "description"));
    TV_TAKE(turnstile, take_opt(call, n, "turnstileToken"));
    TV_TAKE(reporter, take_opt(call, n, "reporterToken"));
    TV_BODY(report_problem, app, *url, *description, *turnstile, *reporter);
  }
  if (n == "set_channel") {
    TV_TAKE(channel, take<ChannelArg>(call, n, "channel", read_channel));
    // TV_BODY does not fit here: this body returns Result<void>, which answer() cannot take.
    if (!b.set_channel) return answer(call, missing_body());
    auto r = b.set_channel(app, *channel);
    if (!r) fail(r.error());
    return;  // success restarts the host and is never answered
  }
  if (n == "take_first_run") {
    // The shared pointer keeps the record alive until the body returns.
    auto st = record<FirstRunFlag>(app);
    if (!st) return fail(state_missing(n));
    TV_BODY(take_first_run, *st);
  }
  if (n == "session_get") TV_BODY(session_get, app);
  if (n == "session_set") {
    TV_TAKE(token, take<std::string>(call, n, "token", read_string));
    TV_BODY(session_set, app, *token);
  }
  if (n == "session_clear") TV_BODY(session_clear, app);
  if (n == "take_last_panic") TV_BODY(take_last_panic);
  if (n == "get_audio_ws_info") {
    auto st = record<AudioWsRecord>(app);
    if (!st) return fail(state_missing(n));
    TV_BODY(get_audio_ws_info, *st);
  }
  if (n == "list_audio_sessions") TV_BODY(list_audio_sessions);
  if (n == "update_status") {
    auto st = record<UpdateRecord>(app);
    if (!st) return fail(state_missing(n));
    TV_BODY(update_status, *st);
  }
  if (n == "update_install") TV_BODY(update_install, app);
  if (n == "open_external") {
    TV_TAKE(url, take<std::string>(call, n, "url", read_string));
    TV_BODY(open_external, *url);
  }

  // The six SFU commands take the bridge's record first.
  auto sfu = record<SfuStateRecord>(app);
  // Every name not matched above gets here, so the branch of a command that does not need this
  // record belongs before the lookup. A missing record is reported ahead of any bad argument.
  if (!sfu) return fail(state_missing(n));
  if (n == "sfu_start_producer") {
    TV_TAKE(offer, take<SessionDescription>(call, n, "offer", read_session_description));
    TV_BODY(sfu_start_producer, *sfu, *offer);
  }
  if (n == "sfu_producer_candidate") {
    TV_TAKE(candidate, take<IceCandidate>(call, n, "candidate", read_ice_candidate));
    TV_BODY(sfu_producer_candidate, *sfu, *candidate);
  }
  if (n == "sfu_stop_producer") TV_BODY(sfu_stop_producer, *sfu);
  if (n == "sfu_start_consumer") {
    TV_TAKE(id, take<std::string>(call, n, "id", read_string));
    TV_TAKE(offer, take<SessionDescription>(call, n, "offer", read_session_description));
    TV_TAKE(servers, take<std::vector<IceServer>>(call, n, "iceServers", read_ice_servers));
    TV_BODY(sfu_start_consumer, *sfu, *id, *offer, *servers);
  }
  if (n == "sfu_consumer_candidate") {
    TV_TAKE(id, take<std::string>(call, n, "id", read_string));
    TV_TAKE(candidate, take<IceCandidate>(call, n, "candidate", read_ice_candidate));
    TV_BODY(sfu_consumer_candidate, *sfu, *id, *candidate);
  }
  if (n == "sfu_stop_consumer") {
    TV_TAKE(id, take<std::string>(call, n, "id", read_string));
    TV_BODY(sfu_stop_consumer, *sfu, *id);
  }
#undef TV_TAKE
#undef TV_BODY
}

// Spelled as in run(); a name listed here has its body run off the calling thread.
constexpr std::string_view kTasks[] = {"list_audio_sessions", "report_problem", "update_install"};

}  // namespace

// Goes by the shell's list, not by the branches of run(), so a new command has to be added in both
// places.
bool is_command(std::string_view name) {
  const auto& names = shell::host_commands();
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool runs_as_task(std::string_view name) {
  return std::find(std::begin(kTasks), std::end(kTasks), name) != std::end(kTasks);
}

// True means the call was taken on, even if it ends in a rejection or its task has not answered
// yet.
bool dispatch_command(App& app, shell::Invoke& call, const Bodies& bodies) {
  if (!is_command(call.name)) return false;
  if (runs_as_task(call.name)) {
    // The whole call moves into a detached task; its answer comes from there. The three bodies
    // wait on the network or the sound server, so they run on the blocking pool and never hold
    // up the runtime's workers (audio connections, the sidecar's supervisor).
    app.spawn_blocking([&app, call = std::move(call), &bodies]() mutable { run(app, call, bodies); });
    // `call` has been moved from by now, so the caller must not answer through it. The task holds
    // `app` and `bodies` by reference, and both must outlive it.
    return true;
  }
  run(app, call, bodies);
  return true;
}

shell::Dispatcher make_dispatcher(Bodies bodies) {
  // Copies of the dispatcher share this one Bodies, which keeps its address for the tasks that
  // refer to it and lives as long as the last copy.
  auto shared = std::make_shared<const Bodies>(std::move(bodies));
  return [shared](App& app, shell::Invoke& call) { return dispatch_command(app, call, *shared); };
}

}  // namespace tv::commands

#pragma once
// The host's command dispatcher: the 24 commands the page may invoke (the command surface's 23
// and `open_external`), their typed arguments taken from the call's JSON object, and the bodies
// they run. Bodies are plain functions in
// `Bodies`; the modules that own them plug them in (services.cpp holds stand-ins until then).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/first_run.h"
#include "sfu/sfu.h"
#include "shell/app.h"
#include "util/result.h"

namespace tv::audio {
struct AudioWsRecord;
}
namespace tv::update {
struct UpdateRecord;
}

namespace tv::commands {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// ---- Argument types of the table ----
enum class ChannelArg { Stable, Beta };
std::string_view channel_text(ChannelArg c);

// The signalling records are the SFU bridge's own, read by its readers.
using SessionDescription = tv::sfu::SessionDescription;
using IceCandidate = tv::sfu::IceCandidate;
using IceServer = tv::sfu::IceServer;
using tv::sfu::read_ice_candidate;
using tv::sfu::read_ice_servers;
using tv::sfu::read_session_description;

// Readers: the value, or the JSON reader's description of the fault.
Result<std::string> read_string(const json& v);
Result<uint32_t> read_u32(const json& v);
Result<ChannelArg> read_channel(const json& v);

// ---- Host-side records the commands take (registered by setup) ----
using FirstRunFlag = tv::FirstRun;               // the first-run flag
using SfuStateRecord = tv::sfu::SfuStateRecord;  // the SFU bridge
using AudioWsRecord = tv::audio::AudioWsRecord;  // optional port and token of the audio server
using UpdateRecord = tv::update::UpdateRecord;   // the updater

// Answer of a body: its JSON value, or its error text.
using Value = Result<ojson>;
using App = shell::App;

// The bodies, one per command, with typed arguments (host-side parameter first).
struct Bodies {
  std::function<Value(const std::string& open, const std::string& quit)> set_tray_labels;
  std::function<Value(App&, const std::optional<std::string>& color, uint32_t unread)> set_tray_badge;
  std::function<Value()> quit_ack;
  std::function<Value(App&)> app_quit;
  std::function<Value(const std::string& level, const std::string& message)> frontend_log;
  std::function<Value(const std::string& room, const std::string& name)> set_log_context;
  std::function<Value(App&, const std::string& url, const std::optional<std::string>& description,
                      const std::optional<std::string>& turnstile_token,
                      const std::optional<std::string>& reporter_token)>
      report_problem;  // runs on the async runtime
  // Success is never answered: the host restarts.
  std::function<Result<void>(App&, ChannelArg channel)> set_channel;
  std::function<Value(FirstRunFlag&)> take_first_run;
  std::function<Value(App&)> session_get;
  std::function<Value(App&, const std::string& token)> session_set;
  std::function<Value(App&)> session_clear;
  std::function<Value()> take_last_panic;
  std::function<Value(AudioWsRecord&)> get_audio_ws_info;
  std::function<Value()> list_audio_sessions;  // runs on the async runtime
  std::function<Value(SfuStateRecord&, const SessionDescription& offer)> sfu_start_producer;
  std::function<Value(SfuStateRecord&, const IceCandidate& candidate)> sfu_producer_candidate;
  std::function<Value(SfuStateRecord&)> sfu_stop_producer;
  std::function<Value(SfuStateRecord&, const std::string& id, const SessionDescription& offer,
                      const std::vector<IceServer>& ice_servers)>
      sfu_start_consumer;
  std::function<Value(SfuStateRecord&, const std::string& id, const IceCandidate& candidate)> sfu_consumer_candidate;
  std::function<Value(SfuStateRecord&, const std::string& id)> sfu_stop_consumer;
  std::function<Value(UpdateRecord&)> update_status;
  std::function<Value(App&)> update_install;  // runs on the async runtime
  // A web address for the system's default browser.
  std::function<Value(const std::string& url)> open_external;
};

// The names of the 24 commands, and whether each runs as a task.
bool is_command(std::string_view name);
bool runs_as_task(std::string_view name);

// Handles one admitted call; false (call left unanswered) when the name is none of the 24.
bool dispatch_command(App& app, shell::Invoke& call, const Bodies& bodies);
shell::Dispatcher make_dispatcher(Bodies bodies);

// The error texts of the command surface.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
std::string missing_key_detail(std::string_view command, std::string_view key);
std::string bytes_payload_detail(std::string_view command, std::string_view key);
std::string state_missing(std::string_view command);

}  // namespace tv::commands

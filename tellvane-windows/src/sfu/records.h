#pragma once
// The SFU bridge's records: the signalling records the page passes, the sidecar's output lines
// (SfuMessage), their strict readers, and the control-line and payload forms they are written in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"
#include "util/utf8.h"

namespace tv::sfu {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The longest control line the sidecar reads, line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 1'048'575;

// ---- Signalling records ----

struct SessionDescription {
  std::string type;  // passed through as given ("offer", "answer", "rollback", ...)
  std::string sdp;
};

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct IceServer {
  std::vector<std::string> urls;  // one address is held as a list of one
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// One output line of the sidecar.
struct ProducerAnswer {
  SessionDescription answer;
};
struct ProducerCandidate {
  IceCandidate candidate;
};
struct ProducerState {
  std::string state;
};
struct ConsumerAnswer {
  std::string id;
  SessionDescription answer;
};
struct ConsumerCandidate {
  std::string id;
  IceCandidate candidate;
};
struct ConsumerState {
  std::string id;
  std::string state;
};
struct ErrorMessage {
  std::string context;
  std::string message;
  std::string id;
};
using SfuMessage = std::variant<ProducerAnswer, ProducerCandidate, ProducerState, ConsumerAnswer, ConsumerCandidate,
                                ConsumerState, ErrorMessage>;

// Readers of command arguments (already parsed JSON values): the record, or the reader's
// description of the fault.
Result<SessionDescription> read_session_description(const json& v);
Result<IceCandidate> read_ice_candidate(const json& v);
Result<std::vector<IceServer>> read_ice_servers(const json& v);
// Reads one output line (duplicate keys refused, one object, only white space after it).
Result<SfuMessage> read_sfu_message(std::string_view line);

// Control-line form: keys in byte order at every level, absent members left out.
json to_control(const SessionDescription& d);
json to_control(const IceCandidate& c);
json to_control(const IceServer& s);
// Payload form: `type` first, then the members in declared order.
ojson to_payload(const SfuMessage& m);
std::string payload_text(const SfuMessage& m);  // compact
// The event of the message's variant ("sfu:producer-answer", ...).
std::string_view event_name(const SfuMessage& m);

// The six control lines as JSON trees.
json start_producer_line(const SessionDescription& offer);
json producer_candidate_line(const IceCandidate& candidate);
json stop_producer_line();
json start_consumer_line(const std::string& id, const SessionDescription& offer,
                         const std::vector<IceServer>& ice_servers);
json consumer_candidate_line(const std::string& id, const IceCandidate& candidate);
json stop_consumer_line(const std::string& id);
// Compact text plus one line feed; refused when the sidecar could not read it.
Result<std::string> control_line_bytes(const json& line);

// ---- Text helpers ----
using tv::utf8_lossy;  // util/utf8.h
// `text` without its trailing Unicode white space (text must be valid UTF-8).
std::string_view trim_end_whitespace(std::string_view text);

}  // namespace tv::sfu

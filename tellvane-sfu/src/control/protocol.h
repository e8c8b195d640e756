#pragma once
// Records of the control-line protocol between host and sidecar, their JSON reading rules
// (keys matched without regard to case, null or missing leaves a field empty, a value of the
// wrong kind fails the whole line) and their compact JSON writing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/error.h"

namespace tv::sfu::control {

using MessageType = std::string;

// Inbound types.
inline constexpr std::string_view kStartProducer = "startProducer";
inline constexpr std::string_view kProducerCandidate = "producerCandidate";
inline constexpr std::string_view kStopProducer = "stopProducer";
inline constexpr std::string_view kStartConsumer = "startConsumer";
inline constexpr std::string_view kConsumerCandidate = "consumerCandidate";
inline constexpr std::string_view kStopConsumer = "stopConsumer";
// Outbound types (producerCandidate is both).
inline constexpr std::string_view kProducerAnswer = "producerAnswer";
inline constexpr std::string_view kProducerState = "producerState";
inline constexpr std::string_view kConsumerAnswer = "consumerAnswer";
inline constexpr std::string_view kConsumerState = "consumerState";
inline constexpr std::string_view kError = "error";

// A peer's connection state as written to the host.
enum class State { Connecting, Connected, Disconnected, Failed, Closed };
std::string_view StateName(State s);
// "failed" and "closed".
bool IsTerminal(State s);

// An SDP offer or answer. `type` is one of "offer", "pranswer", "answer", "rollback" (read
// without regard to case and kept in lower case), or empty when the key was missing or null.
struct SessionDescription {
  std::string type;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// A trickled ICE candidate. Absent optionals are written as null.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  bool operator==(const IceCandidate&) const = default;
};

// One STUN/TURN server of a startConsumer line.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  bool operator==(const ICEServer&) const = default;
};

struct Envelope {
  MessageType Type;
  std::string ID;
};

// Inbound records.
struct StartProducer {
  SessionDescription Offer;
};
struct ProducerCandidateIn {
  IceCandidate Candidate;
};
struct StartConsumer {
  std::string ID;
  SessionDescription Offer;
  std::vector<ICEServer> ICEServers;
};
struct ConsumerCandidateIn {
  std::string ID;
  IceCandidate Candidate;
};
struct StopConsumer {
  std::string ID;
};

// Outbound records. The emitter fills `Type`.
struct ProducerAnswer {
  MessageType Type;
  SessionDescription Answer;
};
struct ProducerCandidateOut {
  MessageType Type;
  IceCandidate Candidate;
};
struct ProducerState {
  MessageType Type;
  control::State State = control::State::Connecting;
};
struct ConsumerAnswer {
  MessageType Type;
  std::string ID;
  SessionDescription Answer;
};
struct ConsumerCandidateOut {
  MessageType Type;
  std::string ID;
  IceCandidate Candidate;
};
struct ConsumerState {
  MessageType Type;
  std::string ID;
  control::State State = control::State::Connecting;
};
struct Error {
  MessageType Type;
  std::string Context;
  std::string Message;
  std::string ID;  // left out of the line when empty
};

// Decoding one line (without its LF). Each fails with a decoder text on malformed input.
Result<Envelope> DecodeEnvelope(std::string_view line);
Result<StartProducer> DecodeStartProducer(std::string_view line);
Result<ProducerCandidateIn> DecodeProducerCandidate(std::string_view line);
Result<StartConsumer> DecodeStartConsumer(std::string_view line);
Result<ConsumerCandidateIn> DecodeConsumerCandidate(std::string_view line);
Result<StopConsumer> DecodeStopConsumer(std::string_view line);
// The reader of one ICE server entry, given its JSON text.
Result<ICEServer> DecodeICEServer(std::string_view json);

// Encoding: compact JSON, keys in protocol order, no LF.
std::string Encode(const ProducerAnswer& m);
std::string Encode(const ProducerCandidateOut& m);
std::string Encode(const ProducerState& m);
std::string Encode(const ConsumerAnswer& m);
std::string Encode(const ConsumerCandidateOut& m);
std::string Encode(const ConsumerState& m);
std::string Encode(const Error& m);

// Appends `s` as a JSON string: standard escapes, plus < > & U+2028 U+2029 as \u escapes;
// invalid UTF-8 becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

// A string in double quotes with backslash escapes, for log lines.
std::string Quote(std::string_view s);

}  // namespace tv::sfu::control

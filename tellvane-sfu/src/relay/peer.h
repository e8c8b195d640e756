#pragma once
// The peers the relay session drives, and the factory that makes them. The WebRTC transport
// implements these; tests use a double.
//
// Threading contract:
// - NewProducer/NewConsumer, AddICECandidate, RequestKeyFrame and Close may be called from
//   any thread; the session never holds its own lock while calling into a peer.
// - The callbacks may run on any thread, also from inside NewProducer/NewConsumer or Close.
//   The session never calls Close on a peer, nor destroys it, from inside that peer's own
//   callbacks: it hands such work to a thread of its own.
// - A NewProducer/NewConsumer that fails makes no state callback.
// - States are reported only once negotiation has finished; after Close a final
//   State::Closed is reported (unless a terminal state was already reported).
// - The destructor of a peer waits for the peer's own threads; callbacks may still arrive
//   until Close returns.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/error.h"
#include "control/protocol.h"
#include "relay/fanout.h"
#include "relay/rtp_packet.h"

namespace tv::sfu::relay {

using control::IceCandidate;
using control::SessionDescription;
using control::State;

enum class MediaKind { Video, Audio };
// "video" or "audio".
std::string_view KindName(MediaKind kind);

// The session's two fan-outs, video and audio, shared with every peer.
using Fanouts = std::map<MediaKind, std::shared_ptr<Fanout>>;

// The stack's connection states (RTCPeerConnectionState vocabulary).
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// new/connecting -> Connecting, connected -> Connected, disconnected -> Disconnected,
// failed -> Failed, closed -> Closed.
State mapConnectionState(PeerConnectionState s);

// A STUN/TURN server for a viewer peer; `credential` is a password credential.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};
// Same order and length as the startConsumer list.
std::vector<IceServer> ToWebRTCICEServers(const std::vector<control::ICEServer>& servers);

// The publisher peer: the page's own broadcast over loopback. Every received RTP packet goes
// into the fan-out of its kind (RtpPacket::Parse, then Fanout::Publish).
class Producer {
 public:
  virtual ~Producer() = default;
  // Applies a remote candidate (or queues it while negotiation is unfinished).
  virtual Status AddICECandidate(const IceCandidate& candidate) = 0;
  // Sends one Picture Loss Indication for the incoming track of that kind; fails with
  // "no producer track for kind <kind>" when there is none.
  virtual Status RequestKeyFrame(MediaKind kind) = 0;
  virtual Status Close() = 0;
  // Called right after the answer line was written; local candidates may go out from now on.
  virtual void AnswerWritten() {}
};

// A viewer peer: send-only H.264 and Opus tracks subscribed to the fan-outs under its id
// (stream id "sfu-" + id). Close runs its unsubscribe operations, then closes the connection.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual Status AddICECandidate(const IceCandidate& candidate) = 0;
  virtual Status Close() = 0;
  // As Producer::AnswerWritten.
  virtual void AnswerWritten() {}
};

struct ProducerCallbacks {
  // A gathered local candidate in its JSON form (never the end-of-gathering empty one).
  std::function<void(const IceCandidate&)> onCandidate;
  // Each mapped state change.
  std::function<void(State)> onState;
};

struct ConsumerCallbacks {
  std::function<void(const IceCandidate&)> onCandidate;
  std::function<void(State)> onState;
  // One call per Picture Loss Indication received from the viewer, with the sender's kind.
  std::function<void(MediaKind)> onPLI;
};

template <class Peer>
struct Negotiated {
  std::shared_ptr<Peer> peer;
  SessionDescription answer;  // type "answer", no candidates in the SDP
  // What the answer left out and why, each an error line's message (the start still succeeds).
  std::vector<std::string> warnings;
};

class PeerFactory {
 public:
  virtual ~PeerFactory() = default;
  // Loopback-only publisher peer. Errors begin with "create producer peer connection: ",
  // "set remote description: ", "create answer: " or "set local description: ".
  virtual Result<Negotiated<Producer>> NewProducer(const SessionDescription& offer, const Fanouts& fanouts,
                                                   ProducerCallbacks callbacks) = 0;
  // Viewer peer with the given ICE servers, fed by the fan-outs. Errors begin with
  // "create consumer peer connection: ", "add <kind> track: ", "set remote description: ",
  // "create answer: " or "set local description: ". A failure leaves no subscription behind.
  virtual Result<Negotiated<Consumer>> NewConsumer(const std::string& id, const SessionDescription& offer,
                                                   const std::vector<IceServer>& iceServers, const Fanouts& fanouts,
                                                   ConsumerCallbacks callbacks) = 0;
};

// Holds a viewer's unsubscribe operations and runs them once, in order.
class Subscriptions {
 public:
  Subscriptions() = default;
  ~Subscriptions() { UnsubscribeAll(); }
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;
  void Add(Fanout::Unsubscribe u) { ops_.push_back(std::move(u)); }
  void UnsubscribeAll() {
    auto ops = std::move(ops_);
    ops_.clear();
    for (auto& op : ops)
      if (op) op();
  }

 private:
  std::vector<Fanout::Unsubscribe> ops_;
};

}  // namespace tv::sfu::relay

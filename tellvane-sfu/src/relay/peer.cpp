/*
 * Converts connection states and ICE server lists between the forms used by the peers and by the
 * control protocol, and supplies a peer factory whose requests fail with a fixed message, for
 * builds without the WebRTC transport.
 */
#include "relay/peer.h"

#include "relay/peer_factory.h"

namespace tv::sfu::relay {

std::string_view KindName(MediaKind kind) { return kind == MediaKind::Video ? "video" : "audio"; }

State mapConnectionState(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Connected:
      return State::Connected;
    case PeerConnectionState::Disconnected:
      return State::Disconnected;
    case PeerConnectionState::Failed:
      return State::Failed;
    case PeerConnectionState::Closed:
      return State::Closed;
    // New and Connecting both land here, as would an enumerator added later.
    default:
      return State::Connecting;
  }
}

std::vector<IceServer> ToWebRTCICEServers(const std::vector<control::ICEServer>& servers) {
  std::vector<IceServer> out;
  out.reserve(servers.size());
  // The fields are matched by position, so their order must follow IceServer's declaration.
  for (const auto& s : servers) out.push_back(IceServer{s.URLs, s.Username, s.Credential});
  return out;
}

namespace {

constexpr const char* kUnavailable = "WebRTC transport not built into this sidecar";

class UnavailablePeerFactory : public PeerFactory {
 public:
  Result<Negotiated<Producer>> NewProducer(const SessionDescription&, const Fanouts&, ProducerCallbacks) override {
    // Returns without calling the callbacks, as the threading contract asks of a failed start.
    return Wrap("create producer peer connection", MakeError(kUnavailable));
  }
  Result<Negotiated<Consumer>> NewConsumer(const std::string&, const SessionDescription&, const std::vector<IceServer>&,
                                           const Fanouts&, ConsumerCallbacks) override {
    // The fan-outs are not touched, so no subscription is left behind.
    return Wrap("create consumer peer connection", MakeError(kUnavailable));
  }
};

}  // namespace

std::unique_ptr<PeerFactory> MakeUnavailablePeerFactory() { return std::make_unique<UnavailablePeerFactory>(); }

}  // namespace tv::sfu::relay

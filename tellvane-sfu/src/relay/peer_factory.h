#pragma once
// The real peer factory. Defined by the WebRTC transport library (tv_sfu_rtc) when it is
// built; otherwise the binary uses MakeUnavailablePeerFactory.
#include <memory>

#include "relay/peer.h"

namespace tv::sfu::relay {

// Builds the loopback-only instance for publishers and the default one for viewers.
std::unique_ptr<PeerFactory> make_rtc_peer_factory();

// A factory whose every peer fails with a clear error (a build without the transport).
std::unique_ptr<PeerFactory> MakeUnavailablePeerFactory();

}  // namespace tv::sfu::relay

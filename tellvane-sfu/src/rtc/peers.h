#pragma once
// The relay's publisher and viewer peers on our transport, and the factory the binary uses
// (declared in relay/peer_factory.h as make_rtc_peer_factory).
#include <chrono>
#include <memory>

#include "relay/peer.h"

namespace tv::rtc {

struct PeerFactoryOptions {
  // Local candidates wait until the answer line is out: the page drops candidates that reach
  // it before the answer. The session calls AnswerWritten right after writing it; as a fallback
  // they are released once the start handler has been quiet for `answer_quiet`.
  std::chrono::milliseconds answer_quiet{50};
  std::chrono::milliseconds answer_limit{500};
};

std::unique_ptr<sfu::relay::PeerFactory> make_peer_factory(PeerFactoryOptions opts = {});

// Flushes a peer's held local candidates at once, as the peer's AnswerWritten does. Safe to
// call more than once; peers not made by this library are ignored.
void answer_written(sfu::relay::Producer& peer);
void answer_written(sfu::relay::Consumer& peer);

}  // namespace tv::rtc

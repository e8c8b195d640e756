/*
 * Collects what a PeerTransport reports on its own threads so that a test can look at it later.
 * callbacks() hands out lambdas that append under mu, and the accessors take the same lock. Those
 * lambdas hold a plain pointer to the recorder, so it must stay in place until the transport is
 * closed. Candidates are drained when taken, while states and packets pile up as a history.
 */
#pragma once
// A transport's callbacks recorded for tests: candidates, states and packets, under one lock.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "rtc/peer_transport.h"

namespace tv::rtc {

struct TransportRecorder {
  std::mutex mu;
  std::vector<LocalCandidate> candidates;
  std::vector<PeerState> states;
  std::vector<std::vector<uint8_t>> rtp, rtcp;

  PeerTransport::Callbacks callbacks() {
    PeerTransport::Callbacks cb;
    cb.on_candidate = [this](const LocalCandidate& c) {
      std::lock_guard<std::mutex> lk(mu);
      candidates.push_back(c);
    };
    cb.on_state = [this](PeerState s) {
      std::lock_guard<std::mutex> lk(mu);
      states.push_back(s);
    };
    cb.on_rtp = [this](std::vector<uint8_t>&& p, std::chrono::steady_clock::time_point) {
      std::lock_guard<std::mutex> lk(mu);
      rtp.push_back(std::move(p));
    };
    cb.on_rtcp = [this](std::vector<uint8_t>&& p) {
      std::lock_guard<std::mutex> lk(mu);
      rtcp.push_back(std::move(p));
    };
    return cb;
  }
  bool has_state(PeerState s) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  // Meant for this recorder's own rtp or rtcp, as mu guards nothing else.
  size_t count(std::vector<std::vector<uint8_t>>& v) {
    std::lock_guard<std::mutex> lk(mu);
    return v.size();
  }
  std::vector<LocalCandidate> take_candidates() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(candidates, {});
  }
};

}  // namespace tv::rtc

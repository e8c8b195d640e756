#pragma once
// The relay session: the one publisher peer, the viewer peers by id, the candidates that
// arrive before their peer, and which terminal states were already reported. It handles the
// control lines and writes every reply through the Emitter.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/protocol.h"
#include "control/stdio.h"
#include "relay/peer.h"
#include "relay/releaser.h"

namespace tv::sfu::relay {

// Bounds of the candidate queues, which remote watchers feed through the host.
struct QueueLimits {
  std::size_t perQueue = 256;                // candidates waiting for one peer (or the publisher)
  std::size_t total = 4096;                  // candidates waiting for all viewer ids together
  std::size_t totalBytes = 4 * 1024 * 1024;  // their candidate texts together
};

// Viewer ids go into the answer's stream id ("sfu-" + id): at most 64 SDP token characters.
bool ValidConsumerID(std::string_view id);
inline constexpr std::size_t kMaxConsumerIDLength = 64;

class Session : public control::Handler, public std::enable_shared_from_this<Session> {
 public:
  // Use NewSession: the peers' callbacks hold the session weakly.
  Session(control::Emitter& emitter, Fanouts fanouts, PeerFactory& factory, QueueLimits limits);
  ~Session() override;

  void HandleConsumerCandidate(const control::ConsumerCandidateIn& m) override;
  void HandleProducerCandidate(const control::ProducerCandidateIn& m) override;
  void HandleStartConsumer(const control::StartConsumer& m) override;
  void HandleStartProducer(const control::StartProducer& m) override;
  void HandleStopConsumer(const control::StopConsumer& m) override;
  void HandleStopProducer() override;

  // Waits until peers forgotten after a terminal state have been released (tests).
  void FlushReleases() { releaser_.Flush(); }
  bool ProducerInstalled() const;
  bool ConsumerInstalled(const std::string& id) const;
  std::size_t QueuedConsumerCandidates(const std::string& id) const;
  std::size_t QueuedProducerCandidates() const;

 private:
  // Per peer, guarded by mu: installed once, terminal state reported once.
  struct PeerMark {
    bool installed = false;
    bool terminalSent = false;
  };
  template <class Peer>
  struct Slot {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<PeerMark> mark;
  };
  struct Pending {
    std::vector<IceCandidate> candidates;
    std::size_t bytes = 0;
  };

  void onProducerState(const std::shared_ptr<PeerMark>& mark, State state);
  void onConsumerState(const std::string& id, const std::shared_ptr<PeerMark>& mark, State state);
  void forwardPLI(MediaKind kind);
  // Under mu. False when the candidate was dropped at a bound (logged).
  bool queueConsumerCandidate(const std::string& id, const IceCandidate& c);
  // Under mu: takes the id's queue out.
  std::vector<IceCandidate> takeConsumerQueue(const std::string& id);
  void release(std::shared_ptr<Producer> p);
  void release(std::shared_ptr<Consumer> c);

  control::Emitter& emitter_;
  const Fanouts fanouts_;
  PeerFactory& factory_;
  const QueueLimits limits_;

  mutable std::mutex mu;
  Slot<Producer> producer;
  std::map<std::string, Slot<Consumer>> consumers;
  std::vector<IceCandidate> pendingProducerCandidates;
  std::map<std::string, Pending> pendingConsumerCandidates;
  std::size_t pendingTotal = 0, pendingTotalBytes = 0;

  Releaser releaser_;
};

std::shared_ptr<Session> NewSession(control::Emitter& emitter, Fanouts fanouts, PeerFactory& factory,
                                    QueueLimits limits = {});

}  // namespace tv::sfu::relay

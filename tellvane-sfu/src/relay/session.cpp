/*
 * Turns control messages into publisher and viewer peers built by the factory, and peer callbacks
 * into replies on the Emitter. A start message checks the slot, builds a peer with mu released,
 * checks again, installs it, feeds it the candidates that came early and then emits the answer.
 * Handlers and callbacks share the slots, marks and queues under mu, but peer methods are called
 * with mu released because the state callbacks take mu themselves. A stop closes its peer
 * directly, while a terminal state hands it to the Releaser.
 */
#include "relay/session.h"

#include <utility>

#include "control/log.h"

namespace tv::sfu::relay {
namespace {

constexpr std::string_view kProducerAlreadyActive = "producer already active";
constexpr std::string_view kConsumerIDAlreadyActive = "consumer id already active: ";

// A candidate as it appears in a log line: quoted, and cut short.
std::string shown(const std::string& candidate) {
  // Counted in bytes: a candidate of 250 is logged as its first 200, quoted, with the dots after
  // the closing quote.
  constexpr std::size_t kMax = 200;
  if (candidate.size() <= kMax) return control::Quote(candidate);
  return control::Quote(candidate.substr(0, kMax)) + "...";
}

// RFC 4566 token-char.
bool token_char(unsigned char c) {
  // Leaves out space, double quote, parentheses, comma, slash, the range from colon to @, square
  // brackets and backslash, as well as control bytes and everything above 0x7E.
  return c == 0x21 || (c >= 0x23 && c <= 0x27) || c == 0x2A || c == 0x2B || c == 0x2D || c == 0x2E ||
         (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A) || (c >= 0x5E && c <= 0x7E);
}

}  // namespace

// An empty id passes, since only the length and the characters present are checked.
bool ValidConsumerID(std::string_view id) {
  if (id.size() > kMaxConsumerIDLength) return false;
  for (char c : id)
    if (!token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

Session::Session(control::Emitter& emitter, Fanouts fanouts, PeerFactory& factory, QueueLimits limits)
    : emitter_(emitter), fanouts_(std::move(fanouts)), factory_(factory), limits_(limits) {}

// releaser_ is the last member and so is destroyed first: its remaining closes run while the other
// members still exist. Callbacks arriving by then find their weak pointer expired and do nothing.
Session::~Session() = default;

std::shared_ptr<Session> NewSession(control::Emitter& emitter, Fanouts fanouts, PeerFactory& factory,
                                    QueueLimits limits) {
  return std::make_shared<Session>(emitter, std::move(fanouts), factory, limits);
}

void Session::release(std::shared_ptr<Producer> p) {
  // The terminal-state handlers pass null when the peer had already left its slot.
  if (!p) return;
  releaser_.Post([p = std::move(p)] { (void)p->Close(); });
}

void Session::release(std::shared_ptr<Consumer> c) {
  if (!c) return;
  releaser_.Post([c = std::move(c)] { (void)c->Close(); });
}

// ---- publisher ----

void Session::HandleStartProducer(const control::StartProducer& m) {
  {
    // This early check only saves building a peer in vain. mu is not held during NewProducer, so
    // the slot has to be checked again before installing.
    std::lock_guard lock(mu);
    if (producer.peer) {
      emitter_.EmitError(control::kStartProducer, kProducerAlreadyActive, "");
      return;
    }
  }
  // The mark exists before the peer does, so the callbacks can carry it. It later tells this
  // peer's events from those of a successor in the same slot.
  auto mark = std::make_shared<PeerMark>();
  std::weak_ptr<Session> weak = weak_from_this();
  ProducerCallbacks cb;
  cb.onCandidate = [weak](const IceCandidate& c) {
    if (auto s = weak.lock()) s->emitter_.EmitProducerCandidate({"", c});
  };
  cb.onState = [weak, mark](State st) {
    if (auto s = weak.lock()) s->onProducerState(mark, st);
  };
  auto created = factory_.NewProducer(m.Offer, fanouts_, std::move(cb));
  if (!created) {
    emitter_.EmitError(control::kStartProducer, created.error().message, "");
    return;
  }
  auto peer = std::move(created.value().peer);
  std::vector<IceCandidate> queued;
  {
    std::unique_lock lock(mu);
    if (producer.peer) {
      // Unlock before Close: a state callback made from within it would lock mu again, and the
      // mutex is not recursive.
      lock.unlock();
      (void)peer->Close();
      emitter_.EmitError(control::kStartProducer, kProducerAlreadyActive, "");
      return;
    }
    // Setting the mark, filling the slot and taking the queue happen under one lock. A candidate
    // handled at the same time is therefore either in the swapped queue or sees the new peer.
    mark->installed = true;
    producer = {peer, mark};
    queued.swap(pendingProducerCandidates);
  }
  // A candidate that fails is reported as a candidate error; the rest are still added and the
  // start goes on.
  for (const auto& c : queued) {
    Status s = peer->AddICECandidate(c);
    if (!s) emitter_.EmitError(control::kProducerCandidate, s.error().message, "");
  }
  // The publisher is up, but part of its offer reaches no viewer: the host hears why.
  for (const auto& w : created.value().warnings) emitter_.EmitError(control::kStartProducer, w, "");
  emitter_.EmitProducerAnswer({"", created.value().answer});
  // Must follow the emit above: it tells the peer that its answer has been handed to the Emitter.
  peer->AnswerWritten();
}

void Session::HandleProducerCandidate(const control::ProducerCandidateIn& m) {
  std::shared_ptr<Producer> peer;
  {
    std::lock_guard lock(mu);
    peer = producer.peer;
    if (!peer) {
      // The earliest candidates are kept: with a bound of 256, the 257th is dropped and logged.
      if (pendingProducerCandidates.size() >= limits_.perQueue) {
        Log("producer: dropping queued candidate: more than " + std::to_string(limits_.perQueue) +
            " waiting: " + shown(m.Candidate.candidate));
        return;
      }
      pendingProducerCandidates.push_back(m.Candidate);
      return;
    }
  }
  Status s = peer->AddICECandidate(m.Candidate);
  if (!s) emitter_.EmitError(control::kProducerCandidate, s.error().message, "");
}

void Session::HandleStopProducer() {
  std::shared_ptr<Producer> peer;
  {
    std::lock_guard lock(mu);
    peer = std::move(producer.peer);
    // Clears the mark as well, so a terminal state raised by the Close below no longer matches the
    // slot. It is still reported once, because the mark stays installed.
    producer = {};
  }
  if (peer) (void)peer->Close();
}

void Session::onProducerState(const std::shared_ptr<PeerMark>& mark, State state) {
  if (control::IsTerminal(state)) {
    bool already;
    std::shared_ptr<Producer> forgotten;
    {
      std::lock_guard lock(mu);
      if (!mark->installed) return;  // never installed: no state line at all
      already = mark->terminalSent;
      mark->terminalSent = true;
      // A late terminal state of a stopped publisher must not evict its successor. If A was
      // stopped and B installed, A's mark differs from the slot's and B stays.
      if (producer.mark == mark) {
        forgotten = std::move(producer.peer);
        producer = {};
      }
    }
    release(std::move(forgotten));
    // A second terminal state of the same peer ends here, so the host sees one. Other states skip
    // this block and are all emitted.
    if (already) return;
  }
  emitter_.EmitProducerState({"", state});
}

void Session::forwardPLI(MediaKind kind) {
  std::shared_ptr<Producer> peer;
  {
    std::lock_guard lock(mu);
    // Copying the pointer keeps the peer alive through the request even if a stop empties the slot
    // meanwhile.
    peer = producer.peer;
  }
  if (!peer) return;
  (void)peer->RequestKeyFrame(kind);
  // The last reference must not be dropped on a viewer's RTCP thread.
  releaser_.Post([p = std::move(peer)] {});
}

// ---- viewers ----

bool Session::queueConsumerCandidate(const std::string& id, const IceCandidate& c) {
  // This creates the entry if the id is new, so the drop path below erases it again when empty;
  // otherwise refused ids would pile up in the map.
  auto& q = pendingConsumerCandidates[id];
  const char* reason = nullptr;
  // The byte bound is inclusive: with 4194204 of 4194304 bytes used, a candidate of 100 bytes
  // still fits and one of 101 is dropped.
  if (q.candidates.size() >= limits_.perQueue) reason = "queue of this id is full";
  else if (pendingTotal >= limits_.total || pendingTotalBytes + c.candidate.size() > limits_.totalBytes)
    reason = "queues of all ids are full";
  if (reason) {
    if (q.candidates.empty()) pendingConsumerCandidates.erase(id);
    Log("consumer " + control::Quote(id) + ": dropping queued candidate (" + reason + "): " + shown(c.candidate));
    return false;
  }
  q.candidates.push_back(c);
  q.bytes += c.candidate.size();
  ++pendingTotal;
  pendingTotalBytes += c.candidate.size();
  return true;
}

std::vector<IceCandidate> Session::takeConsumerQueue(const std::string& id) {
  auto it = pendingConsumerCandidates.find(id);
  if (it == pendingConsumerCandidates.end()) return {};
  // Both totals must shrink by exactly what queueConsumerCandidate added for this id, or the
  // shared bounds would drift. The count is read before the vector is moved out.
  pendingTotal -= it->second.candidates.size();
  pendingTotalBytes -= it->second.bytes;
  auto out = std::move(it->second.candidates);
  pendingConsumerCandidates.erase(it);
  return out;
}

void Session::HandleStartConsumer(const control::StartConsumer& m) {
  const std::string& id = m.ID;
  if (!ValidConsumerID(id)) {
    emitter_.EmitError(
        control::kStartConsumer,
        "invalid consumer id: expected at most " + std::to_string(kMaxConsumerIDLength) + " SDP token characters", id);
    return;
  }
  {
    std::lock_guard lock(mu);
    if (consumers.count(id)) {
      emitter_.EmitError(control::kStartConsumer, std::string(kConsumerIDAlreadyActive) + id, id);
      return;
    }
  }
  auto servers = ToWebRTCICEServers(m.ICEServers);
  auto mark = std::make_shared<PeerMark>();
  std::weak_ptr<Session> weak = weak_from_this();
  ConsumerCallbacks cb;
  // Capturing id copies the string even though id is a reference here, so the callbacks don't
  // depend on m staying alive.
  cb.onCandidate = [weak, id](const IceCandidate& c) {
    if (auto s = weak.lock()) s->emitter_.EmitConsumerCandidate({"", id, c});
  };
  cb.onState = [weak, id, mark](State st) {
    if (auto s = weak.lock()) s->onConsumerState(id, mark, st);
  };
  cb.onPLI = [weak](MediaKind kind) {
    if (auto s = weak.lock()) s->forwardPLI(kind);
  };
  auto created = factory_.NewConsumer(id, m.Offer, servers, fanouts_, std::move(cb));
  if (!created) {
    emitter_.EmitError(control::kStartConsumer, created.error().message, id);
    return;
  }
  auto peer = std::move(created.value().peer);
  std::vector<IceCandidate> queued;
  {
    std::unique_lock lock(mu);
    // Another start for this id may have won while the peer was being built. The loser's mark
    // stays uninstalled, so its terminal states are not reported.
    if (consumers.count(id)) {
      lock.unlock();
      (void)peer->Close();
      emitter_.EmitError(control::kStartConsumer, std::string(kConsumerIDAlreadyActive) + id, id);
      return;
    }
    mark->installed = true;
    consumers[id] = {peer, mark};
    // Taken under the same lock as the install, so no candidate can be queued for this id after
    // its queue was emptied.
    queued = takeConsumerQueue(id);
  }
  for (const auto& c : queued) {
    Status s = peer->AddICECandidate(c);
    if (!s) emitter_.EmitError(control::kConsumerCandidate, s.error().message, id);
  }
  emitter_.EmitConsumerAnswer({"", id, created.value().answer});
  peer->AnswerWritten();
}

void Session::HandleConsumerCandidate(const control::ConsumerCandidateIn& m) {
  std::shared_ptr<Consumer> peer;
  {
    std::lock_guard lock(mu);
    auto it = consumers.find(m.ID);
    // Lookup and queueing share one lock with the install in HandleStartConsumer, so a candidate
    // cannot be left behind in between.
    if (it == consumers.end()) {
      queueConsumerCandidate(m.ID, m.Candidate);
      return;
    }
    peer = it->second.peer;
  }
  Status s = peer->AddICECandidate(m.Candidate);
  if (!s) emitter_.EmitError(control::kConsumerCandidate, s.error().message, m.ID);
}

void Session::HandleStopConsumer(const control::StopConsumer& m) {
  std::shared_ptr<Consumer> peer;
  {
    std::lock_guard lock(mu);
    auto it = consumers.find(m.ID);
    if (it != consumers.end()) {
      peer = std::move(it->second.peer);
      consumers.erase(it);
    }
    // Runs even when no such viewer exists, so candidates meant for a stopped attempt don't reach
    // a later peer with the same id.
    takeConsumerQueue(m.ID);
  }
  if (peer) (void)peer->Close();
}

void Session::onConsumerState(const std::string& id, const std::shared_ptr<PeerMark>& mark, State state) {
  if (control::IsTerminal(state)) {
    bool already;
    std::shared_ptr<Consumer> forgotten;
    {
      std::lock_guard lock(mu);
      if (!mark->installed) return;  // lost the second "already active" check: nothing to report
      already = mark->terminalSent;
      mark->terminalSent = true;
      // Only this very peer leaves the map: a newer peer under the same id stays.
      auto it = consumers.find(id);
      if (it != consumers.end() && it->second.mark == mark) {
        forgotten = std::move(it->second.peer);
        consumers.erase(it);
      }
    }
    release(std::move(forgotten));
    // A viewer removed by HandleStopConsumer is no longer in the map, yet its first terminal state
    // still passes this point and is emitted.
    if (already) return;
  }
  emitter_.EmitConsumerState({"", id, state});
}

// ---- inspection ----

bool Session::ProducerInstalled() const {
  std::lock_guard lock(mu);
  return producer.peer != nullptr;
}

bool Session::ConsumerInstalled(const std::string& id) const {
  std::lock_guard lock(mu);
  return consumers.count(id) != 0;
}

std::size_t Session::QueuedConsumerCandidates(const std::string& id) const {
  std::lock_guard lock(mu);
  // Uses find rather than operator[], which would add an empty queue for an unknown id.
  auto it = pendingConsumerCandidates.find(id);
  return it == pendingConsumerCandidates.end() ? 0 : it->second.candidates.size();
}

std::size_t Session::QueuedProducerCandidates() const {
  std::lock_guard lock(mu);
  return pendingProducerCandidates.size();
}

}  // namespace tv::sfu::relay

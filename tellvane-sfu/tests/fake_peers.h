#pragma once
// A test double of the WebRTC transport: peers that record what the session asks of them and
// let the test report states, candidates and picture loss as the stack would.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "relay/peer.h"

namespace tv::sfu::testing {

using relay::MediaKind;

struct FakeBehaviour {
  std::string createError;              // non-empty: NewProducer/NewConsumer fail with it
  std::set<std::string> badCandidates;  // AddICECandidate fails for these texts
  bool closedOnClose = true;            // Close reports State::Closed at once
  std::function<void()> duringCreate;   // runs inside NewProducer/NewConsumer
  std::vector<std::string> warnings;    // what the publisher's answer left out
};

// What both fakes share: candidates applied or refused, closes counted, states and candidates
// reported through the session's callbacks.
template <class Interface, class Callbacks>
class FakePeer : public Interface {
 public:
  FakePeer(Callbacks cb, const FakeBehaviour& b) : cb_(std::move(cb)), b_(b) {}
  Status AddICECandidate(const relay::IceCandidate& c) override {
    std::lock_guard lock(mu_);
    if (b_.badCandidates.count(c.candidate)) return MakeError("invalid candidate " + c.candidate);
    applied_.push_back(c.candidate);
    return {};
  }
  void ReportState(relay::State s) { cb_.onState(s); }
  void ReportCandidate(const relay::IceCandidate& c) { cb_.onCandidate(c); }
  std::vector<std::string> applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 protected:
  // Close's common part: counted, and Closed reported at once if the behaviour says so.
  Status closed() {
    {
      std::lock_guard lock(mu_);
      ++closes_;
    }
    if (b_.closedOnClose) cb_.onState(relay::State::Closed);
    return {};
  }

  Callbacks cb_;
  FakeBehaviour b_;
  std::mutex mu_;

 private:
  std::vector<std::string> applied_;
  int closes_ = 0;
};

class FakeProducer : public FakePeer<relay::Producer, relay::ProducerCallbacks> {
 public:
  FakeProducer(relay::ProducerCallbacks cb, const FakeBehaviour& b) : FakePeer(std::move(cb), b) {}
  Status RequestKeyFrame(MediaKind kind) override {
    std::lock_guard lock(mu_);
    keyFrames_.push_back(kind);
    if (kind == MediaKind::Audio) return MakeError("no producer track for kind audio");
    return {};
  }
  Status Close() override { return closed(); }
  std::vector<MediaKind> keyFrames() {
    std::lock_guard lock(mu_);
    return keyFrames_;
  }

 private:
  std::vector<MediaKind> keyFrames_;
};

// Subscribes a writer per fan-out under its id, like a viewer's local tracks.
class FakeConsumer : public FakePeer<relay::Consumer, relay::ConsumerCallbacks> {
 public:
  struct Track : relay::RTPWriter {
    Status WriteRTP(const relay::RtpPacketRef&) override { return {}; }
  };
  FakeConsumer(std::string id, std::vector<relay::IceServer> servers, const relay::Fanouts& fanouts,
               relay::ConsumerCallbacks cb, const FakeBehaviour& b)
      : FakePeer(std::move(cb), b), id_(std::move(id)), servers_(std::move(servers)) {
    for (auto& [kind, f] : fanouts) subs_.Add(f->Subscribe(id_, std::make_shared<Track>()));
  }
  Status Close() override {
    subs_.UnsubscribeAll();
    return closed();
  }
  void ReportPLI(MediaKind k) { cb_.onPLI(k); }
  const std::string& id() const { return id_; }
  const std::vector<relay::IceServer>& servers() const { return servers_; }

 private:
  std::string id_;
  std::vector<relay::IceServer> servers_;
  relay::Subscriptions subs_;
};

class FakePeerFactory : public relay::PeerFactory {
 public:
  FakeBehaviour behaviour;
  std::vector<std::shared_ptr<FakeProducer>> producers;
  std::vector<std::shared_ptr<FakeConsumer>> consumers;
  std::vector<relay::SessionDescription> offers;

  Result<relay::Negotiated<relay::Producer>> NewProducer(const relay::SessionDescription& offer, const relay::Fanouts&,
                                                         relay::ProducerCallbacks cb) override {
    offers.push_back(offer);
    if (auto hook = std::exchange(behaviour.duringCreate, nullptr)) hook();
    if (!behaviour.createError.empty()) return MakeError(behaviour.createError);
    auto p = std::make_shared<FakeProducer>(std::move(cb), behaviour);
    producers.push_back(p);
    return relay::Negotiated<relay::Producer>{
        p, {"answer", "producer-answer-" + std::to_string(producers.size())}, behaviour.warnings};
  }

  Result<relay::Negotiated<relay::Consumer>> NewConsumer(const std::string& id, const relay::SessionDescription& offer,
                                                         const std::vector<relay::IceServer>& servers,
                                                         const relay::Fanouts& fanouts,
                                                         relay::ConsumerCallbacks cb) override {
    offers.push_back(offer);
    if (auto hook = std::exchange(behaviour.duringCreate, nullptr)) hook();
    if (!behaviour.createError.empty()) return MakeError(behaviour.createError);
    auto c = std::make_shared<FakeConsumer>(id, servers, fanouts, std::move(cb), behaviour);
    consumers.push_back(c);
    return relay::Negotiated<relay::Consumer>{c, {"answer", "consumer-answer-" + id}, {}};
  }
};

}  // namespace tv::sfu::testing

// Relay session over the peer test double: the publisher slot, viewers by id, candidate
// queues, once-only terminal states, same-id races and picture-loss forwarding.
#include <gtest/gtest.h>

#include "control/stdio.h"
#include "control_support.h"
#include "fake_peers.h"
#include "relay/fanout.h"
#include "relay/peer_factory.h"
#include "relay/session.h"

namespace tv::sfu::relay {
namespace {

using control::State;
using testing::FakePeerFactory;
using testing::LogCapture;
using testing::StringInput;
using testing::StringOutput;

// Tests drive the session with JSON lines through feed() and compare the exact JSON text it wrote
// through lines(). Replies are there as soon as feed() returns, but a failed peer is released on
// another thread, so a test calls FlushReleases() before it checks closes() or subscriber counts
// after a failure.
class SessionTest : public ::testing::Test {
 protected:
  // The fan-outs stay reachable through the fixture's map, which lets a test read
  // subscriber_count() on the same objects the session subscribes viewers to.
  explicit SessionTest(QueueLimits limits = {}) : channel(in, out) {
    fanouts[MediaKind::Video] = NewFanout();
    fanouts[MediaKind::Audio] = NewFanout();
    session = NewSession(channel, fanouts, factory, limits);
  }
  // Pending releases are finished while the peers, fan-outs and channel still exist. This
  // dereferences session, so a test that resets the pointer has to install another session before
  // it ends.
  ~SessionTest() override { session->FlushReleases(); }

  // Handles one control line as the reader would.
  void feed(const std::string& line) {
    // dispatch() fails only for lines it cannot turn into a call. A refused start still returns ok
    // and shows up as an error line in the output. The ASSERT leaves feed() alone, so the calling
    // test carries on after a failure here.
    Status s = control::dispatch(line, *session);
    ASSERT_TRUE(s.ok()) << s.error().message;
  }
  // The lines written since the last call.
  std::vector<std::string> lines() {
    // Clearing after each read means every comparison covers only what was written since the
    // previous one. A bare lines() call in a test throws away output it does not care about,
    // usually the answer to a start.
    auto l = out.lines();
    out.clear();
    return l;
  }
  static std::string startConsumer(const std::string& id) {
    // The id is pasted in unescaped, so callers must pass text that is already valid inside a JSON
    // string.
    return R"({"type":"startConsumer","id":")" + id + R"(","offer":{"type":"offer","sdp":"o"}})";
  }
  static std::string consumerCandidate(const std::string& id, const std::string& c) {
    return R"({"type":"consumerCandidate","id":")" + id + R"(","candidate":{"candidate":")" + c + R"("}})";
  }
  static std::string producerCandidate(const std::string& c) {
    return R"({"type":"producerCandidate","candidate":{"candidate":")" + c + R"(","sdpMid":"0","sdpMLineIndex":0}})";
  }
  static constexpr const char* startProducer = R"({"type":"startProducer","offer":{"type":"offer","sdp":"o"}})";
  // Used for expected output, not input. The comparison is on the whole string, so the key order
  // here has to match what the session writes.
  static std::string consumerState(const std::string& id, const std::string& st) {
    return R"({"type":"consumerState","id":")" + id + R"(","state":")" + st + R"("})";
  }
  static std::string producerState(const std::string& st) {
    return R"({"type":"producerState","state":")" + st + R"("})";
  }

  // Left empty because commands go straight to dispatch(); the channel is used here for writing
  // only.
  StringInput in{""};
  StringOutput out;
  control::Stdio channel;
  Fanouts fanouts;
  FakePeerFactory factory;
  // Declared last so that it is destroyed first, before the factory, fan-outs and channel it was
  // built with.
  std::shared_ptr<Session> session;
};

TEST_F(SessionTest, QueuedProducerCandidatesAreAppliedInOrderBeforeTheAnswer) {
  // The fake peer rejects this candidate when it is applied. With 1, 2 and 3 queued, the start
  // applies 1, reports 2 as an error, still applies 3 and only then writes the answer.
  factory.behaviour.badCandidates = {"candidate:2"};
  feed(producerCandidate("candidate:1"));
  feed(producerCandidate("candidate:2"));
  feed(producerCandidate("candidate:3"));
  EXPECT_TRUE(lines().empty());
  feed(startProducer);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"type":"error","context":"producerCandidate","message":"invalid candidate candidate:2"})",
                         R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"producer-answer-1"}})"}));
  EXPECT_EQ(factory.producers[0]->applied(), (std::vector<std::string>{"candidate:1", "candidate:3"}));
  // Once installed, candidates are applied at once; a failure leaves the publisher in place.
  feed(producerCandidate("candidate:4"));
  feed(producerCandidate("candidate:2"));
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                R"({"type":"error","context":"producerCandidate","message":"invalid candidate candidate:2"})"});
  // The last applied entry is 4 although 2 was sent after it, so a rejected candidate is not
  // recorded as applied.
  EXPECT_EQ(factory.producers[0]->applied().back(), "candidate:4");
  EXPECT_TRUE(session->ProducerInstalled());
}

TEST_F(SessionTest, WhatThePublishersAnswerLeftOutIsAnErrorLineBeforeTheAnswer) {
  // A warning differs from createError: the peer is still created and installed, and the text is
  // only passed on as an error line.
  factory.behaviour.warnings = {"video rejected: the offer has no H.264 with packetization-mode=1"};
  feed(startProducer);
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"({"type":"error","context":"startProducer","message":"video rejected: the offer has no H.264 with packetization-mode=1"})",
          R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"producer-answer-1"}})"}));
  EXPECT_TRUE(session->ProducerInstalled());
}

TEST_F(SessionTest, SecondStartProducerIsRefusedWithoutID) {
  feed(startProducer);
  lines();
  feed(startProducer);
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"type":"error","context":"startProducer","message":"producer already active"})"});
  EXPECT_EQ(factory.producers.size(), 1u);  // refused before creating a peer
  EXPECT_EQ(factory.producers[0]->closes(), 0);
}

TEST_F(SessionTest, ProducerLosingTheSecondCheckIsClosedAndReportsNothing) {
  // While the outer start creates its peer, another publisher gets installed.
  factory.behaviour.duringCreate = [this] { session->HandleStartProducer({{"offer", "inner"}}); };
  // The outer start finds the slot empty and goes on to create its peer. The hook fills the slot
  // during that creation, so the slot has to be checked a second time before installing, or the
  // outer peer would replace a live publisher.
  feed(startProducer);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"producer-answer-1"}})",
                         R"({"type":"error","context":"startProducer","message":"producer already active"})"}));
  // Both starts got past the first check, so two peers exist. The inner one finished first and is
  // therefore index 0, which is also why its answer is number 1.
  ASSERT_EQ(factory.producers.size(), 2u);
  EXPECT_EQ(factory.producers[0]->closes(), 0);  // the installed one carries on
  EXPECT_EQ(factory.producers[1]->closes(), 1);  // the loser was closed; its "closed" is not written
  // A late failure of the loser must neither be written nor empty the slot, which belongs to the
  // other peer.
  factory.producers[1]->ReportState(State::Failed);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(session->ProducerInstalled());
}

TEST_F(SessionTest, ProducerFailureIsReportedOnceAndFreesTheSlot) {
  feed(startProducer);
  lines();
  auto p = factory.producers[0];
  p->ReportState(State::Connected);
  // Disconnected is not terminal: it is written and the peer stays installed, so the failure after
  // it still counts as the first terminal state.
  p->ReportState(State::Disconnected);
  p->ReportState(State::Failed);
  session->FlushReleases();
  // Once failed has been written, closed from the same peer is swallowed, whether it comes from
  // the release or from this explicit report.
  p->ReportState(State::Closed);
  EXPECT_EQ(lines(), (std::vector<std::string>{producerState("connected"), producerState("disconnected"),
                                               producerState("failed")}));
  EXPECT_FALSE(session->ProducerInstalled());
  EXPECT_EQ(p->closes(), 1);  // released off the callback's thread
  // The slot is free again after a failure without any stopProducer, so a new start gets its
  // answer rather than the already-active error.
  feed(startProducer);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_TRUE(session->ProducerInstalled());
  // A stop after the failure does not reach the forgotten peer.
  EXPECT_EQ(p->closes(), 1);
}

TEST_F(SessionTest, StopProducerWritesOnlyTheLaterClosed) {
  feed(startProducer);
  lines();
  // The stop has no reply of its own. The one line that follows comes from the fake peer reporting
  // closed when it is closed.
  feed(R"({"type":"stopProducer"})");
  EXPECT_EQ(lines(), std::vector<std::string>{producerState("closed")});
  feed(R"({"type":"stopProducer"})");  // nothing installed: nothing happens
  EXPECT_TRUE(lines().empty());
}

TEST_F(SessionTest, LateClosedOfAStoppedProducerLeavesTheNewOneInstalled) {
  // The fake now closes silently, so the test can deliver the closed report by hand after a second
  // publisher has taken the slot.
  factory.behaviour.closedOnClose = false;
  feed(startProducer);
  feed(R"({"type":"stopProducer"})");
  feed(startProducer);
  lines();
  // This is the first terminal state of the old peer, so it is still written. The slot is not
  // cleared, because the peer installed there is a different one.
  factory.producers[0]->ReportState(State::Closed);
  EXPECT_EQ(lines(), std::vector<std::string>{producerState("closed")});
  EXPECT_TRUE(session->ProducerInstalled());
  // The once-only rule is kept per peer: the closed already written for the first publisher does
  // not suppress this failure.
  factory.producers[1]->ReportState(State::Failed);  // the new peer's own once-only report
  EXPECT_EQ(lines(), std::vector<std::string>{producerState("failed")});
}

TEST_F(SessionTest, ProducerQueueSurvivesStopAndAFailedStart) {
  feed(producerCandidate("candidate:1"));
  factory.behaviour.createError = "set remote description: bad offer";
  feed(startProducer);
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                R"({"type":"error","context":"startProducer","message":"set remote description: bad offer"})"});
  // A failed creation must not consume the queue, or the host would have to send its candidates
  // again before retrying.
  EXPECT_EQ(session->QueuedProducerCandidates(), 1u);
  factory.behaviour.createError.clear();
  // Nothing is installed at this point, and such a stop must leave the waiting candidate alone
  // too.
  feed(R"({"type":"stopProducer"})");
  feed(startProducer);
  // Index 0 is the first peer that was really created; the failed attempt added no entry to the
  // factory.
  EXPECT_EQ(factory.producers[0]->applied(), std::vector<std::string>{"candidate:1"});
  feed(R"({"type":"stopProducer"})");
  feed(producerCandidate("candidate:2"));  // after a stop: kept for the next publisher
  feed(startProducer);
  EXPECT_EQ(factory.producers[1]->applied(), std::vector<std::string>{"candidate:2"});
}

TEST_F(SessionTest, PeerCandidatesBecomeLines) {
  feed(startProducer);
  feed(startConsumer("v1"));
  lines();
  factory.producers[0]->ReportCandidate({"candidate:p 1 udp 1 127.0.0.1 4000 typ host", "0", 0, std::nullopt});
  factory.consumers[0]->ReportCandidate({"candidate:c", "0", 0, std::nullopt});
  // An absent username fragment is written as an explicit null instead of being left out.
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"({"type":"producerCandidate","candidate":{"candidate":"candidate:p 1 udp 1 127.0.0.1 4000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})",
          R"({"type":"consumerCandidate","id":"v1","candidate":{"candidate":"candidate:c","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})"}));
}

TEST_F(SessionTest, ConsumerCandidatesQueueUntilStartOrStop) {
  feed(consumerCandidate("v1", "candidate:1"));
  feed(consumerCandidate("v1", "candidate:bad"));
  feed(consumerCandidate("ghost", "candidate:9"));
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(session->QueuedConsumerCandidates("ghost"), 1u);
  // Set only after the candidates were queued: queuing does not test them, so a bad one is found
  // when the start applies it to the peer.
  factory.behaviour.badCandidates = {"candidate:bad"};
  feed(
      R"({"type":"startConsumer","id":"v1","offer":{"type":"offer","sdp":"o"},"iceServers":[{"urls":"turn:t","username":"u","credential":"c"}]})");
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          R"({"type":"error","context":"consumerCandidate","message":"invalid candidate candidate:bad","id":"v1"})",
          R"({"type":"consumerAnswer","id":"v1","answer":{"type":"answer","sdp":"consumer-answer-v1"}})"}));
  auto c = factory.consumers[0];
  EXPECT_EQ(c->applied(), std::vector<std::string>{"candidate:1"});
  // A single string in urls arrives at the peer as a list with one entry.
  EXPECT_EQ(c->servers(), (std::vector<IceServer>{{{"turn:t"}, "u", "c"}}));
  // The start empties the whole queue, including the candidate that was rejected, so it is not
  // tried again.
  EXPECT_EQ(session->QueuedConsumerCandidates("v1"), 0u);
  // The never-started id keeps its queue until stopConsumer, which writes nothing.
  EXPECT_EQ(session->QueuedConsumerCandidates("ghost"), 1u);
  feed(R"({"type":"stopConsumer","id":"ghost"})");
  EXPECT_EQ(session->QueuedConsumerCandidates("ghost"), 0u);
  EXPECT_TRUE(lines().empty());
  // Installed: applied at once; a failure names the id and leaves the viewer in place.
  feed(consumerCandidate("v1", "candidate:2"));
  feed(consumerCandidate("v1", "candidate:bad"));
  EXPECT_EQ(
      lines(),
      std::vector<std::string>{
          R"({"type":"error","context":"consumerCandidate","message":"invalid candidate candidate:bad","id":"v1"})"});
  EXPECT_EQ(c->applied().back(), "candidate:2");
  EXPECT_TRUE(session->ConsumerInstalled("v1"));
}

TEST_F(SessionTest, StartConsumerErrors) {
  feed(startConsumer("v1"));
  lines();
  feed(startConsumer("v1"));
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                R"({"type":"error","context":"startConsumer","message":"consumer id already active: v1","id":"v1"})"});
  // The duplicate id was refused before a second peer was created.
  EXPECT_EQ(factory.consumers.size(), 1u);

  feed(consumerCandidate("v2", "candidate:1"));
  factory.behaviour.createError = "add video track: no codec";
  feed(startConsumer("v2"));
  EXPECT_EQ(lines(),
            std::vector<std::string>{
                R"({"type":"error","context":"startConsumer","message":"add video track: no codec","id":"v2"})"});
  EXPECT_FALSE(session->ConsumerInstalled("v2"));
  EXPECT_EQ(session->QueuedConsumerCandidates("v2"), 1u);  // unchanged by the failed start

  // An empty id is allowed; its errors carry no id key.
  feed(startConsumer(""));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         R"({"type":"error","context":"startConsumer","message":"add video track: no codec"})"});
}

TEST_F(SessionTest, ViewerIDsThatCannotBeAStreamIDAreRefused) {
  // The limit is inclusive: 64 characters are accepted, and the same string with one more is
  // refused.
  const std::string longest(64, 'a');
  struct Case {
    // Keeping the escaped form lets one string serve as input and as expected output. For example
    // a\r\nb is decoded to a real CR and LF, refused, and escaped the same way in the error line.
    std::string json_id;  // as written inside the JSON string (and written back)
    bool valid;
  };
  const Case cases[] = {
      {"conn-1.abc_X~!#$%&'*+^`{|}", true},
      {longest, true},
      {"", true},
      {longest + "a", false},
      {"a\\r\\nb", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"x\\\"y", false},
      {"a/b", false},
      {"a:b", false},
      {"a\\u0000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_id);
    // Accepted viewers stay installed between cases, so the peer count is compared with its value
    // before this case, not with zero or one.
    std::size_t before = factory.consumers.size();
    feed(R"({"type":"startConsumer","id":")" + c.json_id + R"(","offer":{"type":"offer","sdp":"o"}})");
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    if (c.valid) {
      // rfind with position 0 can only match at the start, so a result of 0 means the line begins
      // with this prefix.
      EXPECT_EQ(l[0].rfind(R"({"type":"consumerAnswer")", 0), 0u) << l[0];
      EXPECT_EQ(factory.consumers.size(), before + 1);
    } else {
      EXPECT_EQ(
          l[0],
          R"({"type":"error","context":"startConsumer","message":"invalid consumer id: expected at most 64 SDP token characters","id":")" +
              c.json_id + R"("})");
      EXPECT_EQ(factory.consumers.size(), before);  // no peer, no SDP
    }
  }
}

TEST_F(SessionTest, ConsumerFailureThenStopThenRestart) {
  feed(startConsumer("v1"));
  lines();
  auto a = factory.consumers[0];
  a->ReportState(State::Connected);
  a->ReportState(State::Failed);
  session->FlushReleases();
  EXPECT_EQ(lines(), (std::vector<std::string>{consumerState("v1", "connected"), consumerState("v1", "failed")}));
  EXPECT_EQ(a->closes(), 1);  // released: its "closed" is not written again
  // The release also ended the viewer's fan-out subscription; a subscriber left behind would keep
  // counting for a peer that is gone.
  EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 0u);
  // Forgotten: candidates for it queue again.
  feed(consumerCandidate("v1", "candidate:late"));
  EXPECT_EQ(session->QueuedConsumerCandidates("v1"), 1u);
  // No viewer is installed under this id, but the stop still discards its queued candidate, and
  // does so without a line.
  feed(R"({"type":"stopConsumer","id":"v1"})");
  EXPECT_TRUE(lines().empty());
  feed(startConsumer("v1"));
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_TRUE(session->ConsumerInstalled("v1"));
}

TEST_F(SessionTest, StopConsumerWritesTheLaterClosed) {
  feed(startConsumer("v1"));
  lines();
  // One viewer subscribes to both fan-outs, one subscription per media kind.
  EXPECT_EQ(fanouts[MediaKind::Audio]->subscriber_count(), 1u);
  feed(R"({"type":"stopConsumer","id":"v1"})");
  EXPECT_EQ(lines(), std::vector<std::string>{consumerState("v1", "closed")});
  // Checked without a flush: an explicit stop has unsubscribed the viewer by the time it returns,
  // unlike the release after a failure.
  EXPECT_EQ(fanouts[MediaKind::Audio]->subscriber_count(), 0u);
  feed(R"({"type":"stopConsumer","id":"v1"})");
  EXPECT_TRUE(lines().empty());
}

// Stop then start at once under the same id: the old peer's late reports and its release
// must not touch the new peer, its fan-out subscriptions or its once-only terminal report.
TEST_F(SessionTest, LateReportsOfAnOldViewerLeaveTheNewOneAlone) {
  factory.behaviour.closedOnClose = false;
  feed(startConsumer("v1"));
  feed(R"({"type":"stopConsumer","id":"v1"})");
  // The id is free as soon as the stop returns, even though the old peer has not reported closed
  // yet.
  feed(startConsumer("v1"));
  lines();
  auto old_peer = factory.consumers[0];
  auto new_peer = factory.consumers[1];
  old_peer->ReportState(State::Closed);
  // The second terminal state of the old peer: not written, and not to be mistaken for a failure
  // of the viewer that now has the id.
  old_peer->ReportState(State::Failed);
  session->FlushReleases();
  EXPECT_EQ(lines(), std::vector<std::string>{consumerState("v1", "closed")});
  EXPECT_TRUE(session->ConsumerInstalled("v1"));
  EXPECT_EQ(new_peer->closes(), 0);
  // Removing subscriptions by id alone would give 0 here, since old and new viewer share the id.
  EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 1u);
  new_peer->ReportState(State::Failed);
  session->FlushReleases();
  EXPECT_EQ(lines(), std::vector<std::string>{consumerState("v1", "failed")});
  EXPECT_FALSE(session->ConsumerInstalled("v1"));
  EXPECT_EQ(new_peer->closes(), 1);
  EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 0u);
}

// An old viewer that failed is released on the session's own thread; a new viewer of the same
// id started before that release keeps its subscriptions.
TEST_F(SessionTest, ReleaseOfAFailedViewerDoesNotUnsubscribeItsSuccessor) {
  feed(startConsumer("v1"));
  auto old_peer = factory.consumers[0];
  old_peer->ReportState(State::Failed);  // forgotten; its release may still be pending
  // Accepted whether or not the release has run, because the failure report itself frees the id.
  feed(startConsumer("v1"));
  session->FlushReleases();
  EXPECT_EQ(old_peer->closes(), 1);
  EXPECT_TRUE(session->ConsumerInstalled("v1"));
  EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 1u);
  EXPECT_EQ(fanouts[MediaKind::Audio]->subscriber_count(), 1u);
  auto l = lines();
  // The order is the first answer, the old peer's failure, then the second answer.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], consumerState("v1", "failed"));  // the old peer's; its later "closed" is not written
}

TEST_F(SessionTest, ConsumerLosingTheSecondCheckIsClosedAndReportsNothing) {
  // The hook calls the handler directly with the same id, so the inner viewer is installed while
  // the outer one is still being created.
  factory.behaviour.duringCreate = [this] { session->HandleStartConsumer({"v1", {"offer", "inner"}, {}}); };
  feed(startConsumer("v1"));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                R"({"type":"consumerAnswer","id":"v1","answer":{"type":"answer","sdp":"consumer-answer-v1"}})",
                R"({"type":"error","context":"startConsumer","message":"consumer id already active: v1","id":"v1"})"}));
  ASSERT_EQ(factory.consumers.size(), 2u);
  // Index 1 is the outer peer, which found the id taken once it had been created. Its close leaves
  // no consumerState line, as that would look like the end of the installed viewer.
  EXPECT_EQ(factory.consumers[1]->closes(), 1);
  EXPECT_EQ(factory.consumers[0]->closes(), 0);
  EXPECT_TRUE(session->ConsumerInstalled("v1"));
}

TEST_F(SessionTest, PictureLossGoesToTheInstalledPublisher) {
  for (auto id : {"a", "b", "c"}) feed(startConsumer(id));
  for (auto& c : factory.consumers) c->ReportPLI(MediaKind::Video);  // no publisher: dropped
  feed(startProducer);
  lines();
  for (auto& c : factory.consumers) c->ReportPLI(MediaKind::Video);
  factory.consumers[0]->ReportPLI(MediaKind::Audio);  // its failure is ignored
  session->FlushReleases();
  // Three video requests and one audio request. The three sent before there was a publisher were
  // dropped, not saved up, or seven would be listed.
  EXPECT_EQ(factory.producers[0]->keyFrames(),
            (std::vector<MediaKind>{MediaKind::Video, MediaKind::Video, MediaKind::Video, MediaKind::Audio}));
  EXPECT_TRUE(lines().empty());
  feed(R"({"type":"stopProducer"})");
  factory.consumers[1]->ReportPLI(MediaKind::Video);
  // The count stays at 4, so a stopped publisher gets no further requests.
  EXPECT_EQ(factory.producers[0]->keyFrames().size(), 4u);
}

TEST_F(SessionTest, CallbacksAfterTheSessionIsGoneAreHarmless) {
  feed(startConsumer("v1"));
  auto c = factory.consumers[0];
  // The peer outlives the session because the test still holds it. Its callbacks therefore must
  // not rely on the session being alive.
  session.reset();
  c->ReportState(State::Failed);
  c->ReportPLI(MediaKind::Video);
  c->ReportCandidate({"candidate:x", {}, {}, {}});
  session = NewSession(channel, fanouts, factory);  // for the fixture's teardown
  EXPECT_EQ(lines().size(), 1u);                    // only the answer
}

class BoundedSessionTest : public SessionTest {
 protected:
  // At most two candidates wait per viewer id and three over all viewer ids. The publisher's queue
  // also holds two.
  BoundedSessionTest() : SessionTest(QueueLimits{2, 3, 1 << 20}) {}
};

TEST_F(BoundedSessionTest, CandidateQueuesAreBoundedPerIDAndInTotal) {
  LogCapture log;
  feed(consumerCandidate("x", "candidate:1"));
  feed(consumerCandidate("x", "candidate:2"));
  feed(consumerCandidate("x", "candidate:3"));  // over the per-id bound
  EXPECT_EQ(session->QueuedConsumerCandidates("x"), 2u);
  feed(consumerCandidate("y", "candidate:4"));
  // y has only one waiting and is under its own bound, but two for x plus one for y already make
  // three in total.
  feed(consumerCandidate("y", "candidate:5"));  // over the total
  EXPECT_EQ(session->QueuedConsumerCandidates("y"), 1u);
  feed(consumerCandidate("z", "candidate:6"));
  EXPECT_EQ(session->QueuedConsumerCandidates("z"), 0u);
  // A full queue drops the newcomer and keeps the older candidates. The total is checked for an id
  // with no queue yet as well, as z shows.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                R"(consumer "x": dropping queued candidate (queue of this id is full): "candidate:3")",
                R"(consumer "y": dropping queued candidate (queues of all ids are full): "candidate:5")",
                R"(consumer "z": dropping queued candidate (queues of all ids are full): "candidate:6")"}));
  // Starting x frees its share of the total.
  feed(startConsumer("x"));
  EXPECT_EQ(factory.consumers[0]->applied(), (std::vector<std::string>{"candidate:1", "candidate:2"}));
  // With the two of x gone the total is down to one, so z gets in and makes it two.
  feed(consumerCandidate("z", "candidate:7"));
  EXPECT_EQ(session->QueuedConsumerCandidates("z"), 1u);
  EXPECT_TRUE(lines().size() == 1u);  // the answer; drops write nothing to the host

  feed(producerCandidate("candidate:p1"));
  feed(producerCandidate("candidate:p2"));
  feed(producerCandidate("candidate:p3"));
  // The publisher's queue is counted apart from the viewers' total: y and z hold two, and two more
  // here would otherwise exceed three.
  EXPECT_EQ(session->QueuedProducerCandidates(), 2u);
  EXPECT_TRUE(log.contains(R"(producer: dropping queued candidate: more than 2 waiting: "candidate:p3")"));
}

TEST(SessionUnavailable, FactoryWithoutTransportFailsWithItsPrefixes) {
  StringInput in("");
  StringOutput out;
  control::Stdio channel(in, out);
  auto factory = MakeUnavailablePeerFactory();
  // No fan-outs are passed, since both starts fail while the peer is being created. The factory is
  // declared first so that it outlives the session.
  auto session = NewSession(channel, {}, *factory);
  ASSERT_TRUE(control::dispatch(R"({"type":"startProducer","offer":{"type":"offer","sdp":"o"}})", *session).ok());
  // A missing offer does not make the line malformed, so the request reaches the factory and fails
  // there.
  ASSERT_TRUE(control::dispatch(R"({"type":"startConsumer","id":"v"})", *session).ok());
  auto l = out.lines();
  ASSERT_EQ(l.size(), 2u);
  // Only the prefix is compared; the text after it is the factory's own reason.
  EXPECT_EQ(l[0].rfind(R"({"type":"error","context":"startProducer","message":"create producer peer connection: )", 0),
            0u);
  EXPECT_EQ(l[1].rfind(R"({"type":"error","context":"startConsumer","message":"create consumer peer connection: )", 0),
            0u);
}

}  // namespace
}  // namespace tv::sfu::relay

namespace tv::sfu::relay {
namespace {

// The whole channel over the session: a script of input lines gives exactly these lines, each
// reply before the next input line is handled.
TEST(SessionOverChannel, ScriptGivesRepliesInOrder) {
  LogCapture log;
  // The script mixes CRLF and LF endings, has an empty line and ends without a newline. The first
  // start gives its offer type in capitals, the v2 line has a number where a url string belongs,
  // and StopProducer differs from a known type only in case.
  StringInput in(
      "{\"type\":\"consumerCandidate\",\"id\":\"v1\",\"candidate\":{\"candidate\":\"candidate:1\"}}\r\n"
      "{\"type\":\"startConsumer\",\"id\":\"v1\",\"offer\":{\"type\":\"OFFER\",\"sdp\":\"o\"}}\r\n"
      "{\"type\":\"startConsumer\",\"id\":\"v1\",\"offer\":{\"type\":\"offer\",\"sdp\":\"o\"}}\n"
      "{\"type\":\"startConsumer\",\"id\":\"v2\",\"iceServers\":[{\"urls\":[1]}]}\n"
      "\n"
      "{\"type\":\"StopProducer\"}\n"
      "{\"type\":\"startProducer\",\"offer\":{\"type\":\"offer\",\"sdp\":\"o\"}}\n"
      "{\"type\":\"startProducer\",\"offer\":{\"type\":\"offer\",\"sdp\":\"o\"}}\n"
      "{\"type\":\"stopConsumer\",\"id\":\"v1\"}\n"
      "{\"type\":\"stopConsumer\",\"id\":\"nobody\"}\n"
      "{\"type\":\"stopProducer\"}");
  StringOutput out;
  control::Stdio channel(in, out);
  Fanouts fanouts{{MediaKind::Video, NewFanout()}, {MediaKind::Audio, NewFanout()}};
  testing::FakePeerFactory factory;
  auto session = NewSession(channel, fanouts, factory);
  // Run() handles lines until the input ends and still returns ok: malformed lines are logged and
  // skipped, not treated as a failure of the channel.
  ASSERT_TRUE(channel.Run(*session).ok());
  session->FlushReleases();
  // Six lines come back. The queued candidate, the empty line and the stop for nobody are silent,
  // and the two malformed lines go only to the log, so v2 gets no error reply.
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{
                R"({"type":"consumerAnswer","id":"v1","answer":{"type":"answer","sdp":"consumer-answer-v1"}})",
                R"({"type":"error","context":"startConsumer","message":"consumer id already active: v1","id":"v1"})",
                R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"producer-answer-1"}})",
                R"({"type":"error","context":"startProducer","message":"producer already active"})",
                R"({"type":"consumerState","id":"v1","state":"closed"})",
                R"({"type":"producerState","state":"closed"})",
            }));
  EXPECT_EQ(factory.consumers.at(0)->applied(), std::vector<std::string>{"candidate:1"});
  // The capitals of the first offer are gone by the time it reaches the factory.
  EXPECT_EQ(factory.offers.at(0).type, "offer");
  auto l = log.lines();
  ASSERT_EQ(l.size(), 2u);
  // The end of this message is left out of the comparison, while the unknown-type message below is
  // compared in full.
  EXPECT_NE(l[0].find("control: dropping malformed message: iceServer.urls: expected string or []string: "),
            std::string::npos)
      << l[0];
  EXPECT_EQ(l[1], R"(control: dropping malformed message: unknown message type "StopProducer")");
}

}  // namespace
}  // namespace tv::sfu::relay

// The bridge driving the real sidecar: every command's line reaches it, and its replies come
// back as the matching events, in order.
#include <signal.h>

#include <gtest/gtest.h>

#include "sfu/sfu.h"
#include "sfu_bridge_support.h"

namespace tv::sfu {
namespace {

using namespace std::chrono_literals;

std::string fixture(const char* name) {
  return tv::test::read_file(std::filesystem::path(TV_SFU_BRIDGE_FIXTURES) / name);
}

class SfuBridgeSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    SfuOptions o;  // no path: resolved beside this executable, where the build copies it
    o.emit = events_.sink();
    state_ = start_sfu(std::move(o));
    ASSERT_TRUE(state_->pid()) << "the sidecar did not start";
    ASSERT_TRUE(tv::test::wait_until(
        [&] {
          for (auto& m : logs_.messages("sfu"))
            if (m == "sfu: ready, reading control messages from stdin") return true;
          return false;
        },
        10s));
  }

  // Index of the first event named `name` at or after `from`, waiting for it.
  size_t index_of(const std::string& name, size_t from = 0, std::chrono::milliseconds timeout = 15s) {
    auto p = events_.wait_for(name, timeout, from);
    EXPECT_TRUE(p.has_value()) << "no " << name;
    auto all = events_.all();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].first == name) return i;
    return SIZE_MAX;
  }
  ojson at(size_t i) { return events_.all().at(i).second; }

  test::LogCapture logs_;
  test::Events events_;
  std::shared_ptr<SfuState> state_;
};

TEST_F(SfuBridgeSidecar, PublisherExchange) {
  // A candidate before the publisher exists waits in the sidecar's queue.
  ASSERT_TRUE(
      sfu_producer_candidate(*state_, {"candidate:1 1 udp 2122260223 127.0.0.1 9 typ host", "0", 0, std::nullopt})
          .ok());
  ASSERT_TRUE(sfu_start_producer(*state_, {"offer", fixture("publisher_offer.sdp")}).ok());
  size_t answer = index_of("sfu:producer-answer");
  ojson a = at(answer);
  EXPECT_EQ(a["type"], "producerAnswer");
  EXPECT_EQ(a["answer"]["type"], "answer");
  EXPECT_EQ(a["answer"]["sdp"].get<std::string>().rfind("v=0\r\n", 0), 0u);
  EXPECT_EQ(a.begin().key(), "type");

  // Its local candidates arrive as they are gathered, without a username fragment.
  size_t cand = index_of("sfu:producer-candidate");
  ojson c = at(cand);
  EXPECT_EQ(c["candidate"]["candidate"].get<std::string>().rfind("candidate:", 0), 0u);
  EXPECT_FALSE(c["candidate"].contains("usernameFragment"));
  EXPECT_TRUE(c["candidate"].contains("sdpMLineIndex"));

  // A second start is answered with an error, after the first answer.
  ASSERT_TRUE(sfu_start_producer(*state_, {"offer", fixture("publisher_offer.sdp")}).ok());
  size_t error = index_of("sfu:error", answer);
  EXPECT_GT(error, answer);
  EXPECT_EQ(at(error).dump(),
            R"({"type":"error","context":"startProducer","message":"producer already active","id":""})");

  ASSERT_TRUE(sfu_stop_producer(*state_).ok());
  size_t closed = index_of("sfu:producer-state", error);
  EXPECT_EQ(at(closed).dump(), R"({"type":"producerState","state":"closed"})");
}

TEST_F(SfuBridgeSidecar, ViewerExchange) {
  IceServer stun{{"stun:127.0.0.1:9"}, std::nullopt, std::nullopt};
  ASSERT_TRUE(sfu_consumer_candidate(*state_, "v1", {"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "x"}).ok());
  ASSERT_TRUE(sfu_start_consumer(*state_, "v1", {"offer", fixture("viewer_offer.sdp")}, {stun}).ok());
  size_t answer = index_of("sfu:consumer-answer");
  ojson a = at(answer);
  EXPECT_EQ(a["id"], "v1");
  EXPECT_EQ(a["answer"]["type"], "answer");
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "answer"}));
  EXPECT_EQ(at(index_of("sfu:consumer-candidate"))["id"], "v1");

  ASSERT_TRUE(sfu_start_consumer(*state_, "v1", {"offer", fixture("viewer_offer.sdp")}, {}).ok());
  size_t dup = index_of("sfu:error", answer);
  EXPECT_EQ(at(dup).dump(),
            R"({"type":"error","context":"startConsumer","message":"consumer id already active: v1","id":"v1"})");

  // An offer the stack cannot apply: an error for that viewer only.
  ASSERT_TRUE(sfu_start_consumer(*state_, "v2", {"offer", "v=0\r\n"}, {}).ok());
  size_t bad = index_of("sfu:error", dup + 1);
  ojson b = at(bad);
  EXPECT_EQ(b["id"], "v2");
  EXPECT_EQ(b["context"], "startConsumer");

  // Stopping an unknown viewer writes nothing back; stopping v1 reports it closed.
  ASSERT_TRUE(sfu_stop_consumer(*state_, "nobody").ok());
  ASSERT_TRUE(sfu_stop_consumer(*state_, "v1").ok());
  size_t closed = index_of("sfu:consumer-state", bad);
  EXPECT_EQ(at(closed).dump(), R"({"type":"consumerState","id":"v1","state":"closed"})");
  for (auto& [name, payload] : events_.all()) {
    if (payload.is_object() && payload.contains("id")) {
      EXPECT_NE(payload["id"], "nobody");
    }
  }
}

TEST_F(SfuBridgeSidecar, LongestLineIsReadAndALongerOneNeverLeaves) {
  const size_t frame = control_line_bytes(start_producer_line({"offer", ""})).value().size() - 1;
  auto pid = state_->pid();
  // Exactly the sidecar's limit: read, and answered (the SDP is not one the stack can apply).
  ASSERT_TRUE(sfu_start_producer(*state_, {"offer", std::string(kMaxLineBytes - frame, 'a')}).ok());
  size_t e = index_of("sfu:error");
  EXPECT_EQ(at(e)["context"], "startProducer");
  // One byte more would end the sidecar and every peer: refused here, nothing written.
  auto over = sfu_start_producer(*state_, {"offer", std::string(kMaxLineBytes - frame + 1, 'a')});
  ASSERT_FALSE(over.ok());
  ASSERT_TRUE(sfu_start_producer(*state_, {"offer", "v=0\r\n"}).ok());
  index_of("sfu:error", e + 1);
  EXPECT_EQ(state_->pid(), pid);
  for (auto& name : events_.names()) EXPECT_NE(name, "sfu:process-restarted");
}

TEST_F(SfuBridgeSidecar, KilledSidecarIsReplacedAndAnswersAgain) {
  auto first = state_->pid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(pid_t(*first), SIGKILL), 0);
  size_t restarted = index_of("sfu:process-restarted");
  ASSERT_TRUE(tv::test::wait_until([&] { return state_->pid().has_value(); }, 10s));
  EXPECT_NE(*state_->pid(), *first);
  EXPECT_EQ(logs_.count(kTarget, "WARN", "sfu: processo encerrado (code=None, signal=Some(9))"), 1u);
  // The new sidecar starts empty and takes a new publisher.
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        return sfu_start_producer(*state_, {"offer", fixture("publisher_offer.sdp")}).ok();
      },
      5s));
  size_t answer = index_of("sfu:producer-answer", restarted);
  EXPECT_GT(answer, restarted);
}

}  // namespace
}  // namespace tv::sfu

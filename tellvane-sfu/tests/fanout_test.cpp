// Fan-out: bounded queues that never hold up the publisher, packets shared by reference,
// unsubscribe by identity; and the RTP packet record it carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "control_support.h"
#include "relay/fanout.h"
#include "relay/rtp_packet.h"
#include "support/process.h"

namespace tv::sfu::relay {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> rtp_bytes(std::uint16_t seq, std::size_t payload = 20) {
  const std::uint8_t header[12] = {0x80, 96,  std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0, 1, 0xAA, 0xBB,
                                   0xCC, 0xDD};
  std::vector<std::uint8_t> b(12 + payload, 0x42);
  std::copy(std::begin(header), std::end(header), b.begin());
  return b;
}

RtpPacketRef packet(std::uint16_t seq) { return RtpPacket::Parse(rtp_bytes(seq)).value(); }

// Records every packet; optionally blocks inside WriteRTP until released.
class RecordingWriter : public RTPWriter {
 public:
  explicit RecordingWriter(bool block_first = false) : blocked_(block_first) {}
  Status WriteRTP(const RtpPacketRef& p) override {
    std::unique_lock lock(mu_);
    got_.push_back(p);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return !blocked_; });  // bounded, so a failed test cannot hang
    if (fail_) return MakeError("boom");
    return {};
  }
  void release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  bool wait_entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_; });
  }
  bool wait_count(std::size_t n) {
    return tv::test::wait_until([&] { return count() >= n; }, 5000ms);
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  std::vector<RtpPacketRef> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void set_fail() { fail_ = true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RtpPacketRef> got_;
  bool blocked_;
  bool entered_ = false;
  std::atomic<bool> fail_{false};
};

std::vector<int> seqs(const std::vector<RtpPacketRef>& ps) {
  std::vector<int> out;
  for (auto& p : ps) out.push_back(p->sequence_number());
  return out;
}

TEST(Fanout, PublishWithoutSubscribersDoesNothing) {
  Fanout f;
  auto p = packet(1);
  f.Publish(p);
  EXPECT_EQ(p.use_count(), 1);  // nobody kept a reference
  EXPECT_EQ(f.subscriber_count(), 0u);
}

TEST(Fanout, BlockingWriterFillsItsQueueThenMissesTheNewest) {
  Fanout f;
  auto slow = std::make_shared<RecordingWriter>(/*block_first=*/true);
  auto fast = std::make_shared<RecordingWriter>();
  auto u1 = f.Subscribe("slow", slow);
  auto u2 = f.Subscribe("fast", fast);
  std::vector<RtpPacketRef> published;
  published.push_back(packet(0));
  f.Publish(published.back());
  struct Release {
    RecordingWriter& w;
    ~Release() { w.release(); }
  } guard{*slow};
  ASSERT_TRUE(slow->wait_entered());  // the writer holds packet 0; its queue is empty

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= 200; ++i) {
    published.push_back(packet(static_cast<std::uint16_t>(i)));
    f.Publish(published.back());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // never waited on the blocked writer

  slow->release();
  ASSERT_TRUE(slow->wait_count(151));
  std::this_thread::sleep_for(50ms);
  std::vector<int> want;
  for (int i = 0; i <= 150; ++i) want.push_back(i);  // 0, then the 150 queued, in order
  EXPECT_EQ(seqs(slow->got()), want);

  published.push_back(packet(201));
  f.Publish(published.back());  // room again: delivered
  ASSERT_TRUE(slow->wait_count(152));
  EXPECT_EQ(slow->got().back()->sequence_number(), 201);

  // Shared by reference: both subscribers got the very records that were published (the
  // other subscriber kept pace or lost packets of its own, never waiting on the slow one).
  ASSERT_TRUE(fast->wait_count(1));
  for (auto& p : fast->got()) EXPECT_EQ(p.get(), published[p->sequence_number()].get());
  for (std::size_t i = 0; i < 151; ++i) EXPECT_EQ(slow->got()[i].get(), published[i].get());
  u1();
  u2();
}

// Many subscribers share the writer threads: each writer still sees its packets in order and
// never two calls at once, and a blocked writer does not hold up the others.
class OrderCheckingWriter : public RTPWriter {
 public:
  Status WriteRTP(const RtpPacketRef& p) override {
    if (busy_.exchange(true)) concurrent_ = true;
    int seq = p->sequence_number();
    if (seq <= last_) out_of_order_ = true;
    last_ = seq;
    count_.fetch_add(1);
    busy_ = false;
    return {};
  }
  std::atomic<bool> busy_{false}, concurrent_{false}, out_of_order_{false};
  std::atomic<int> count_{0};
  int last_ = -1;
};

TEST(Fanout, SharedWriterThreadsKeepOrderAndDoNotWaitOnABlockedWriter) {
  Fanout f;
  auto blocked = std::make_shared<RecordingWriter>(/*block_first=*/true);
  struct Release {
    RecordingWriter& w;
    ~Release() { w.release(); }
  } guard{*blocked};
  auto ub = f.Subscribe("blocked", blocked);
  std::vector<std::shared_ptr<OrderCheckingWriter>> writers;
  std::vector<Fanout::Unsubscribe> subs;
  for (int i = 0; i < 32; ++i) {
    writers.push_back(std::make_shared<OrderCheckingWriter>());
    subs.push_back(f.Subscribe("v" + std::to_string(i), writers.back()));
  }
  for (int burst = 0; burst < 40; ++burst) {
    for (int i = 0; i < 50; ++i) f.Publish(packet(static_cast<std::uint16_t>(burst * 50 + i)));
    ASSERT_TRUE(tv::test::wait_until(
        [&] {
          for (auto& w : writers)
            if (w->count_.load() < (burst + 1) * 50) return false;
          return true;
        },
        5000ms))
        << "burst " << burst;
  }
  for (auto& w : writers) {
    EXPECT_FALSE(w->concurrent_.load());
    EXPECT_FALSE(w->out_of_order_.load());
    EXPECT_EQ(w->count_.load(), 2000);
  }
  EXPECT_EQ(blocked->count(), 1u);  // still stuck on its first packet
  for (auto& u : subs) u();
  ub();
}

TEST(Fanout, UnsubscribeTwiceRemovesOnce) {
  Fanout f;
  auto w = std::make_shared<RecordingWriter>();
  auto u = f.Subscribe("v", w);
  EXPECT_EQ(f.subscriber_count(), 1u);
  u();
  u();
  EXPECT_EQ(f.subscriber_count(), 0u);
  f.Publish(packet(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w->count(), 0u);
}

TEST(Fanout, ReplacingASubscriberAndTheOldUnsubscribe) {
  Fanout f;
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  auto u1 = f.Subscribe("v", first);
  f.Publish(packet(1));
  ASSERT_TRUE(first->wait_count(1));
  auto u2 = f.Subscribe("v", second);
  EXPECT_EQ(f.subscriber_count(), 1u);
  f.Publish(packet(2));
  ASSERT_TRUE(second->wait_count(1));
  // The old subscriber's late unsubscribe must not remove the newer one under the same id.
  u1();
  EXPECT_EQ(f.subscriber_count(), 1u);
  f.Publish(packet(3));
  ASSERT_TRUE(second->wait_count(2));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seqs(first->got()), std::vector<int>{1});
  EXPECT_EQ(seqs(second->got()), (std::vector<int>{2, 3}));
  u2();
  EXPECT_EQ(f.subscriber_count(), 0u);
}

TEST(Fanout, FailedWritesAreLoggedPerPacketAndTheWriterCarriesOn) {
  testing::LogCapture log;
  Fanout f;
  auto w = std::make_shared<RecordingWriter>();
  w->set_fail();
  auto u = f.Subscribe("vi\"ew", w);
  f.Publish(packet(1));
  f.Publish(packet(2));
  ASSERT_TRUE(w->wait_count(2));
  ASSERT_TRUE(tv::test::wait_until([&] { return log.lines().size() >= 2; }, 2000ms));
  EXPECT_EQ(log.lines()[0], R"(fanout: write to consumer "vi\"ew" failed: boom)");
  u();
}

TEST(Fanout, UnsubscribeOutlivesTheFanout) {
  Fanout::Unsubscribe u;
  {
    Fanout f;
    u = f.Subscribe("v", std::make_shared<RecordingWriter>());
  }
  u();  // no crash, nothing to remove
}

TEST(RtpPacket, ParsesHeaderInPlace) {
  // V=2, P=1, X=1, CC=1, M=1, PT=111, seq 0x1234, ts 0x01020304, ssrc 0x0A0B0C0D, one CSRC,
  // one-word extension, 3 payload bytes, 2 padding bytes.
  std::vector<std::uint8_t> b = {0xB1, 0xEF, 0x12, 0x34, 1,    2,    3,    4, 0x0A, 0x0B, 0x0C, 0x0D, 9, 9, 9,
                                 9,    0xBE, 0xDE, 0x00, 0x01, 0x10, 0x55, 0, 0,    'p',  'a',  'y',  0, 2};
  auto r = RtpPacket::Parse(b);
  ASSERT_TRUE(r.ok()) << r.error().message;
  auto& p = *r.value();
  EXPECT_TRUE(p.marker());
  EXPECT_EQ(p.payload_type(), 111);
  EXPECT_EQ(p.sequence_number(), 0x1234);
  EXPECT_EQ(p.timestamp(), 0x01020304u);
  EXPECT_EQ(p.ssrc(), 0x0A0B0C0Du);
  EXPECT_EQ(p.csrc_count(), 1u);
  EXPECT_EQ(p.extension_profile(), 0xBEDE);
  EXPECT_EQ(p.extension().size(), 4u);
  EXPECT_EQ(p.header_size(), 24u);
  ASSERT_EQ(p.payload().size(), 3u);
  EXPECT_EQ(std::string(p.payload().begin(), p.payload().end()), "pay");
  EXPECT_EQ(p.payload().data(), p.data().data() + 24);  // a view, not a copy
}

TEST(RtpPacket, RefusesMalformedPackets) {
  std::vector<std::vector<std::uint8_t>> bad = {
      {0x80, 96, 0, 1},                                            // short
      {0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},                    // version 1
      {0x82, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1},        // CSRC past the end
      {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2},  // extension past the end
      {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9},              // padding past the payload
      {0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},              // zero padding length
  };
  for (auto& b : bad) EXPECT_FALSE(RtpPacket::Parse(b).ok());
}

}  // namespace
}  // namespace tv::sfu::relay

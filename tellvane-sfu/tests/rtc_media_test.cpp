// The media legs without a network: a viewer track's rewrite, numbering across publishers and
// send buffer; the publisher side's feedback and report statistics.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "rtc/media.h"

namespace tv::rtc {
namespace {

using namespace std::chrono_literals;
using rtp::Ext;

// A publisher packet whose extensions are already canonical, as the publisher leg publishes it;
// its payload starts with `first` (an H.264 NAL header: 0x41 a slice, 0x65 an IDR slice).
sfu::relay::RtpPacketRef publisher_packet(uint32_t ssrc, uint16_t seq, uint32_t ts, bool with_level = true,
                                          uint8_t first = 0xa0, size_t payload = 50) {
  std::vector<uint8_t> p = {0x80, 0xe6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // marker set, pt 102
  rtp::put16(&p[2], seq);
  rtp::put32(&p[4], ts);
  rtp::put32(&p[8], ssrc);
  const uint8_t mid[] = {'1'}, tcc[] = {0x77, 0x77}, level[] = {0x85};
  std::vector<rtp::ExtElement> els = {{uint8_t(Ext::kMid), mid, 1}, {uint8_t(Ext::kTransportCc), tcc, 2}};
  if (with_level) els.push_back({uint8_t(Ext::kAudioLevel), level, 1});
  p[0] |= 0x10;
  rtp::append_extension_block(p, els);
  p.push_back(first);
  for (size_t i = 1; i < payload; ++i) p.push_back(uint8_t(0xa0 + i));
  return sfu::relay::RtpPacket::Parse(std::move(p)).value();
}

struct Wire {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> sent;
  std::shared_ptr<ViewerSender> sender =
      std::make_shared<ViewerSender>([this](std::span<Datagram> packets, std::vector<sfu::Status>&) {
        std::lock_guard<std::mutex> lk(mu);
        for (const Datagram& d : packets) {
          EXPECT_GE(d.capacity, d.len + 16) << "room for the SRTP tag";
          sent.emplace_back(d.data, d.data + d.len);
        }
        ++calls;
      });
  int calls = 0;
  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(sent, {});
  }
};

rtp::ExtMap viewer_map() {  // the viewer numbered its extensions differently, and has no audio level
  rtp::ExtMap m;
  m.add(4, "urn:ietf:params:rtp-hdrext:sdes:mid");
  m.add(2, "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time");
  m.add(5, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  return m;
}

std::string ext(const std::vector<uint8_t>& p, uint8_t id) {
  std::vector<rtp::ExtElement> els;
  if (!(p[0] & 0x10)) return "<none>";
  const size_t at = 12 + 4 * (p[0] & 0x0f);
  EXPECT_TRUE(rtp::parse_extensions(rtp::be16(&p[at]), std::span(p).subspan(at + 4, 4u * rtp::be16(&p[at + 2])), els));
  for (const auto& e : els)
    if (e.id == id) return std::string(reinterpret_cast<const char*>(e.data), e.size);
  return "<none>";
}

TEST(RtcMedia, ViewerPacketsCarryTheViewersOwnHeaderAndTheSamePayload) {
  Wire wire;
  int new_sources = 0;
  ViewerTrack video({0x1111, 90000, "c"}, [&](bool) { ++new_sources; });
  ViewerTrack audio({0x2222, 48000, "c"}, [](bool) {});
  video.bind(wire.sender, 96, "0", viewer_map());
  auto amap = viewer_map();
  amap.add(7, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  audio.bind(wire.sender, 111, "1", amap);

  auto pkt = publisher_packet(0xdead, 100, 5000);
  ASSERT_TRUE(video.WriteRTP(pkt));
  ASSERT_TRUE(audio.WriteRTP(pkt));
  auto sent = wire.take();
  ASSERT_EQ(sent.size(), 2u);
  const auto& v = sent[0];
  EXPECT_EQ(rtp::be32(&v[8]), 0x1111u);
  EXPECT_EQ(v[1], 0x80 | 96);  // marker kept, our payload type
  EXPECT_EQ(rtp::be16(&v[2]), 100);
  EXPECT_EQ(ext(v, 4), "0");  // the viewer's mid under the viewer's id, not the publisher's "1"
  EXPECT_EQ(ext(v, 2).size(), 3u);
  EXPECT_EQ(ext(v, 7), "<none>");  // not negotiated by this section
  EXPECT_EQ(ext(sent[1], 4), "1");
  EXPECT_EQ(ext(sent[1], 7), "\x85");
  // One transport-wide sequence for the viewer, across its tracks.
  EXPECT_EQ(uint16_t(rtp::be16(reinterpret_cast<const uint8_t*>(ext(sent[1], 5).data())) -
                     rtp::be16(reinterpret_cast<const uint8_t*>(ext(v, 5).data()))),
            1);
  const auto payload = pkt->data().subspan(pkt->header_size());
  EXPECT_EQ(std::vector<uint8_t>(v.end() - payload.size(), v.end()),
            std::vector<uint8_t>(payload.begin(), payload.end()));
  EXPECT_EQ(new_sources, 1);
}

TEST(RtcMedia, ANewPublisherContinuesTheViewersNumbering) {
  Wire wire;
  int new_sources = 0;
  ViewerTrack video({0x1111, 90000, "c"}, [&](bool) { ++new_sources; });
  video.bind(wire.sender, 96, "0", viewer_map());
  for (uint16_t i = 0; i < 3; ++i)
    ASSERT_TRUE(video.WriteRTP(publisher_packet(0xaaaa, uint16_t(65534 + i), 1000 + 3000 * i)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(video.WriteRTP(publisher_packet(0xbbbb, 4242, 77)));
  ASSERT_TRUE(video.WriteRTP(publisher_packet(0xbbbb, 4243, 77 + 3000)));
  auto sent = wire.take();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(rtp::be16(&sent[2][2]), 0);
  EXPECT_EQ(rtp::be16(&sent[3][2]), 1);  // last + 1
  EXPECT_EQ(rtp::be16(&sent[4][2]), 2);
  const uint32_t gap = rtp::be32(&sent[3][4]) - rtp::be32(&sent[2][4]);
  EXPECT_GE(gap, 9000u);   // 100 ms at 90 kHz
  EXPECT_LT(gap, 90000u);  // and not the publisher's jump
  EXPECT_EQ(rtp::be32(&sent[4][4]) - rtp::be32(&sent[3][4]), 3000u);
  EXPECT_EQ(new_sources, 2);  // each publisher is asked for a key frame once
}

TEST(RtcMedia, VideoOfANewSourceStartsAtItsKeyFrame) {
  Wire wire;
  int asked = 0;
  ViewerTrack video({0x1111, 90000, "c", /*from_key_frame=*/true}, [&](bool) { ++asked; });
  video.bind(wire.sender, 96, "0", viewer_map());
  auto send = [&](uint32_t ssrc, uint16_t seq, uint8_t first) {
    ASSERT_TRUE(video.WriteRTP(publisher_packet(ssrc, seq, 1000u * seq, true, first)));
  };
  send(0xaaaa, 10, 0x41);  // joined in the middle of a picture: held back
  send(0xaaaa, 11, 0x41);
  EXPECT_TRUE(wire.take().empty());
  EXPECT_EQ(asked, 1) << "one key frame asked for";
  send(0xaaaa, 12, 0x65);  // the key frame, then what follows it
  send(0xaaaa, 13, 0x41);
  auto sent = wire.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(rtp::be16(&sent[0][2]), 12);
  // A new publisher: held back until its key frame, then numbered on from the last packet.
  send(0xbbbb, 500, 0x41);
  EXPECT_TRUE(wire.take().empty());
  EXPECT_EQ(asked, 2);
  send(0xbbbb, 501, 0x7c);  // an FU-A of a slice
  send(0xbbbb, 502, 0x78);  // a STAP-A (whose first NAL here is no parameter set)
  EXPECT_TRUE(wire.take().empty());
  std::vector<uint8_t> fu = {0x80, 0x66, 0x01, 0xf7, 0, 0, 0, 1, 0, 0, 0xbb, 0xbb, 0x7c, 0x85, 1, 2, 3};
  ASSERT_TRUE(video.WriteRTP(sfu::relay::RtpPacket::Parse(fu).value()));  // FU-A start of an IDR (503)
  sent = wire.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(rtp::be16(&sent[0][2]), 14);
  // Without a key frame the wait ends after a second.
  send(0xcccc, 7, 0x41);
  std::this_thread::sleep_for(ViewerTrack::kKeyFrameWait + 20ms);
  send(0xcccc, 8, 0x41);
  sent = wire.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(rtp::be16(&sent[0][2]), 15);
}

// Before the viewer's transport is up, video keeps the latest key frame and what follows it (the
// one asked for on the answer), and sends it first once up; one kept too long is dropped for a
// fresh key frame.
TEST(RtcMedia, AKeyFrameBeforeTheTransportIsUpIsKeptForIt) {
  Wire wire;
  std::vector<bool> asked;
  ViewerTrack video({0x1111, 90000, "c", /*from_key_frame=*/true}, [&](bool again) { asked.push_back(again); });
  video.bind(wire.sender, 96, "0", viewer_map());
  int ready = 0;
  video.set_ready([&] { return ready; });
  auto send = [&](uint16_t seq, uint32_t ts, uint8_t first) {
    ASSERT_TRUE(video.WriteRTP(publisher_packet(0xaaaa, seq, ts, true, first)));
  };
  send(9, 900, 0x65);  // an older key frame: replaced by the next one
  send(10, 1000, 0x41);
  send(11, 2000, 0x67);  // the key frame: its parameter sets, then its slice (one picture)
  send(12, 2000, 0x65);
  send(13, 3000, 0x41);
  EXPECT_TRUE(wire.take().empty());
  // Up: it goes at once, not with the next packet.
  ready = 1;
  video.transport_up();
  auto sent = wire.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(rtp::be16(&sent[0][2]), 11);
  EXPECT_EQ(rtp::be16(&sent[2][2]), 13);
  send(14, 4000, 0x41);
  EXPECT_EQ(wire.take().size(), 1u);
  EXPECT_EQ(asked, std::vector<bool>{false});  // the new source (the answer had asked already)

  ViewerTrack late({0x2222, 90000, "c", /*from_key_frame=*/true}, [&](bool again) { asked.push_back(again); });
  late.bind(wire.sender, 96, "0", viewer_map());
  ready = 0;
  late.set_ready([&] { return ready; });
  ASSERT_TRUE(late.WriteRTP(publisher_packet(0xaaaa, 20, 20000, true, 0x65)));
  std::this_thread::sleep_for(ViewerTrack::kHeldMaxAge + 20ms);
  ready = 1;
  ASSERT_TRUE(late.WriteRTP(publisher_packet(0xaaaa, 21, 21000, true, 0x41)));
  EXPECT_TRUE(wire.take().empty());
  EXPECT_EQ(asked, (std::vector<bool>{false, true, false}));
}

// What a writer task took from the queue at once goes out in one send, in order, with
// consecutive transport-wide numbers; a packet too long to send fails alone.
TEST(RtcMedia, ABatchIsSentTogetherInOrderAndAFailureStaysWithItsPacket) {
  Wire wire;
  int new_sources = 0;
  ViewerTrack video({0x1111, 90000, "c"}, [&](bool) { ++new_sources; });
  video.bind(wire.sender, 96, "0", viewer_map());
  std::vector<sfu::relay::RtpPacketRef> batch;
  for (uint16_t i = 0; i < 40; ++i)
    batch.push_back(publisher_packet(0xaaaa, uint16_t(100 + i), 3000u * i, true, 0xa0, i == 7 ? 2040 : 50));
  std::vector<sfu::Status> failed;
  video.WriteRTPBatch(batch, failed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].error().message, "packet too long to send");
  auto sent = wire.take();
  ASSERT_EQ(sent.size(), 39u);
  EXPECT_EQ(wire.calls, 3) << "16 packets a send at most";
  for (size_t k = 0; k < sent.size(); ++k) {
    const uint16_t want = uint16_t(100 + k + (k >= 7));
    EXPECT_EQ(rtp::be16(&sent[k][2]), want);
    EXPECT_EQ(rtp::be16(reinterpret_cast<const uint8_t*>(ext(sent[k], 5).data())), k + 1) << "no gap at the failure";
  }
  EXPECT_EQ(new_sources, 1);
  video.retransmit({103, 130, 104});  // resends of a batch go out together too, in the order asked
  sent = wire.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(wire.calls, 4);
  EXPECT_EQ(rtp::be16(&sent[1][2]), 130);
  EXPECT_EQ(rtp::be16(reinterpret_cast<const uint8_t*>(ext(sent[2], 5).data())), 42);
}

// A send that fails is reported per packet, and the track carries on.
TEST(RtcMedia, FailedSendsAreReportedPerPacket) {
  int round = 0;
  auto sender = std::make_shared<ViewerSender>([&](std::span<Datagram> packets, std::vector<sfu::Status>& failed) {
    for (size_t i = 0; i < packets.size(); ++i)
      if (round == 0 && i % 2) failed.push_back(sfu::MakeError("send failed"));
  });
  ViewerTrack video({0x1111, 90000, "c"}, [](bool) {});
  video.bind(sender, 96, "0", viewer_map());
  std::vector<sfu::relay::RtpPacketRef> batch;
  for (uint16_t i = 0; i < 6; ++i) batch.push_back(publisher_packet(0xaaaa, i, 3000u * i));
  std::vector<sfu::Status> failed;
  video.WriteRTPBatch(batch, failed);
  EXPECT_EQ(failed.size(), 3u);
  round = 1;
  failed.clear();
  video.WriteRTPBatch(std::span(batch).subspan(0, 1), failed);
  EXPECT_TRUE(failed.empty());
}

TEST(RtcMedia, NacksAreAnsweredFromTheSendBuffer) {
  Wire wire;
  ViewerTrack video({0x1111, 90000, "c"}, [](bool) {});
  video.bind(wire.sender, 96, "0", viewer_map());
  for (uint16_t i = 0; i < 1100; ++i) ASSERT_TRUE(video.WriteRTP(publisher_packet(0xaaaa, i, i * 30u)));
  auto first = wire.take();
  video.retransmit({1099, 500, 50, 4000});  // 50 left the buffer; 4000 was never sent
  auto again = wire.take();
  ASSERT_EQ(again.size(), 2u);
  for (size_t k = 0; k < 2; ++k) {
    const uint16_t seq = rtp::be16(&again[k][2]);
    const auto& orig = first[seq];
    EXPECT_EQ(rtp::be32(&again[k][4]), rtp::be32(&orig[4]));
    EXPECT_EQ(rtp::be32(&again[k][8]), 0x1111u);  // the same packet, no RTX
    EXPECT_EQ(std::vector<uint8_t>(again[k].end() - 50, again[k].end()),
              std::vector<uint8_t>(orig.end() - 50, orig.end()));
  }
  EXPECT_EQ(rtp::be16(&again[0][2]), 1099);
  EXPECT_EQ(rtp::be16(&again[1][2]), 500);
}

// What a viewer's NACKs cost the broadcaster's upload, in real time: a viewer of up to 9 Mbit/s
// (a 1,100-byte packet about every millisecond, 1,500 in all) asks with every RTCP packet for its whole second of
// history, or loses every tenth packet and asks for each three times, or loses 150 packets in a row.
TEST(RtcMedia, NacksCostAtMostAShareOfWhatTheViewerIsForwarded) {
  struct Case {
    const char* name;
    bool flood;
    int burst_at;  // a run of 150 lost packets from this packet on; -1 for none
  };
  for (const Case& c : {Case{"flood", true, -1}, Case{"lossy", false, -1}, Case{"burst", false, 700}}) {
    SCOPED_TRACE(c.name);
    Wire wire;
    ViewerTrack video({0x1111, 90000, "c"}, [](bool) {});
    video.bind(wire.sender, 96, "0", viewer_map());
    size_t forwarded = 0, resent = 0;
    std::map<uint16_t, int> lost;  // seq -> times resent
    std::set<uint16_t> asked_for;  // losses that went into at least one request
    std::vector<std::pair<uint16_t, MediaClock::time_point>> asking;
    uint16_t seq = 0;
    auto rtcp = [&](const std::vector<uint16_t>& seqs) {
      wire.take();
      video.retransmit(seqs);
      for (const auto& p : wire.take()) {
        resent += p.size();
        if (auto it = lost.find(rtp::be16(&p[2])); it != lost.end()) ++it->second;
      }
    };
    while (seq < 1500) {
      ASSERT_TRUE(video.WriteRTP(publisher_packet(0xaaaa, seq, seq * 90u, true, 0x41, 1100)));
      for (const auto& p : wire.take()) forwarded += p.size();
      const bool burst = c.burst_at >= 0 && seq >= c.burst_at && seq < c.burst_at + 150;
      if (!c.flood && (seq % 10 == 3 || burst)) {
        lost.emplace(seq, 0);
        asking.emplace_back(seq, MediaClock::now());
      }
      if (seq % 5 == 4) {  // an RTCP packet every five
        std::vector<uint16_t> ask;
        if (c.flood) {
          for (int k = 1023; k >= 0; --k) ask.push_back(uint16_t(seq - k));
        } else {
          // Each loss asked for 10, 30 and 50 ms after it, as a viewer whose retransmission is lost too.
          const auto now = MediaClock::now();
          for (auto& [s, since] : asking) {
            const auto age = now - since;
            if (age >= 10ms && age < 60ms) {
              ask.push_back(s);
              asked_for.insert(s);
            }
          }
          std::erase_if(asking, [&](const auto& a) { return now - a.second >= 60ms; });
        }
        if (!ask.empty()) rtcp(ask);
      }
      ++seq;
      std::this_thread::sleep_for(1ms);
    }
    const double bound = ViewerTrack::kResendShare * double(forwarded) + ViewerTrack::kResendBurst + 1200;
    EXPECT_LE(double(resent), bound) << resent << " bytes resent for " << forwarded << " forwarded";
    if (c.flood) {
      EXPECT_GT(double(resent), 0.4 * double(forwarded)) << "a flood still gets what the budget allows";
    } else {
      // A real lossy viewer gets every lost packet that was asked for, a few times at most (on a
      // loaded machine a loss can age past its asking window between two RTCP packets).
      int missed = 0, asked = 0;
      for (const auto& [s, n] : lost) {
        if (!asked_for.contains(s)) continue;
        ++asked;
        if (n == 0) ++missed;
        EXPECT_LE(n, 3) << s;
      }
      EXPECT_GT(asked, 50);
      EXPECT_EQ(missed, 0) << "of " << asked;
    }
  }
}

TEST(RtcMedia, UnboundOrNotYetConnectedTracksDropQuietly) {
  Wire wire;
  ViewerTrack unbound({1, 90000, "c"}, [](bool) {});
  EXPECT_TRUE(unbound.WriteRTP(publisher_packet(1, 1, 1)));
  ViewerTrack track({1, 90000, "c"}, [](bool) {});
  track.bind(wire.sender, 96, "0", viewer_map());
  int ready = 0;
  track.set_ready([&] { return ready; });
  EXPECT_TRUE(track.WriteRTP(publisher_packet(1, 1, 1)));
  EXPECT_TRUE(wire.take().empty());
  EXPECT_FALSE(track.sender_report(MediaClock::now(), unix_us_now()));
  ready = -1;
  EXPECT_FALSE(track.WriteRTP(publisher_packet(1, 2, 1)));
  ready = 1;
  EXPECT_TRUE(track.WriteRTP(publisher_packet(1, 3, 1)));
  EXPECT_EQ(wire.take().size(), 1u);
}

TEST(RtcMedia, SenderReportsOfBothTracksShareOneClock) {
  Wire wire;
  ViewerTrack video({1, 90000, "c"}, [](bool) {});
  ViewerTrack audio({2, 48000, "c"}, [](bool) {});
  video.bind(wire.sender, 96, "0", viewer_map());
  audio.bind(wire.sender, 111, "1", viewer_map());
  ASSERT_TRUE(video.WriteRTP(publisher_packet(9, 1, 90000)));
  ASSERT_TRUE(audio.WriteRTP(publisher_packet(8, 1, 48000)));
  std::this_thread::sleep_for(50ms);
  const auto now = MediaClock::now();
  const auto wall = unix_us_now();
  auto v = video.sender_report(now, wall), a = audio.sender_report(now, wall);
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->ntp, a->ntp);
  EXPECT_EQ(v->packets, 1u);
  EXPECT_EQ(v->octets, 50u);
  EXPECT_GE(v->rtp_ts - 90000u, 4500u);  // 50 ms of the 90 kHz clock passed since the packet
  EXPECT_GE(a->rtp_ts - 48000u, 2400u);
}

TEST(RtcMedia, FeedbackMarksTheLostAndReportsLatePacketsAgain) {
  const auto t0 = MediaClock::now();
  FeedbackRecorder rec(t0);
  EXPECT_FALSE(rec.take(1));
  rec.on_packet(0xa, 65534, t0 + 100ms);
  rec.on_packet(0xa, 65535, t0 + 101ms);
  rec.on_packet(0xb, 1, t0 + 103ms);  // 0 is lost, across the wrap
  auto fb = rec.take(1);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->sender_ssrc, 1u);
  EXPECT_EQ(fb->media_ssrc, 0xbu);  // the latest packet's SSRC, one the sender knows
  EXPECT_EQ(fb->base_seq, 65534);
  ASSERT_EQ(fb->arrivals.size(), 4u);
  EXPECT_FALSE(fb->arrivals[2]);
  EXPECT_EQ(*fb->arrivals[3] - *fb->arrivals[0], 3000);
  EXPECT_EQ(int64_t(fb->reference_time) * 64000 + *fb->arrivals[0], 100000);
  EXPECT_FALSE(rec.take(1));  // nothing new
  // 0 arrives after it was reported lost: the next feedback starts at it and says so.
  rec.on_packet(0xa, 0, t0 + 104ms);
  rec.on_packet(0xa, 3, t0 + 110ms);
  rec.on_packet(0xa, 3, t0 + 111ms);  // a duplicate keeps its first arrival
  fb = rec.take(1);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->base_seq, 0);
  ASSERT_EQ(fb->arrivals.size(), 4u);
  EXPECT_TRUE(fb->arrivals[0]);
  EXPECT_TRUE(fb->arrivals[1]);
  EXPECT_FALSE(fb->arrivals[2]);
  EXPECT_EQ(*fb->arrivals[1] - *fb->arrivals[0], -1000);  // 1 arrived a millisecond before 0
  EXPECT_EQ(*fb->arrivals[3] - *fb->arrivals[0], 6000);
  EXPECT_EQ(fb->fb_count, 1);
  // A long run goes out in several feedbacks, each sequence number once.
  for (int i = 0; i < 0x2000 + 10; ++i) rec.on_packet(0xa, uint16_t(4 + i), t0 + 200ms + std::chrono::microseconds(i));
  size_t covered = 0;
  int n = 0;
  while (auto f = rec.take(1)) {
    EXPECT_EQ(f->base_seq, uint16_t(4 + covered));
    covered += f->arrivals.size();
    ++n;
  }
  EXPECT_EQ(covered, 0x2000u + 10);
  EXPECT_EQ(n, 2);
}

TEST(RtcMedia, NackTrackerAsksAfterTheReorderWaitThenAboutEveryRoundTrip) {
  const auto t0 = MediaClock::now();
  NackTracker n;
  using A = NackTracker::Arrival;
  EXPECT_EQ(n.on_packet(65533, t0), A::kNew);
  EXPECT_EQ(n.on_packet(2, t0), A::kNew);  // 65534, 65535, 0 and 1 missing, across the wrap
  EXPECT_EQ(n.missing(), 4u);
  EXPECT_TRUE(n.due(t0 + 5ms).empty());  // maybe only reordered
  EXPECT_EQ(n.on_packet(65534, t0 + 6ms), A::kRecovered);
  EXPECT_EQ(n.on_packet(65534, t0 + 7ms), A::kDuplicate);
  EXPECT_EQ(*n.next_due(), t0 + 10ms);
  EXPECT_EQ(n.due(t0 + 10ms), (std::vector<uint16_t>{65535, 0, 1}));
  // Without a measured round trip the next request waits 100 ms.
  EXPECT_TRUE(n.due(t0 + 60ms).empty());
  EXPECT_TRUE(n.recover(0, t0 + 14ms));   // answered after 4 ms
  EXPECT_FALSE(n.recover(0, t0 + 15ms));  // the same retransmission twice
  EXPECT_FALSE(n.recover(7, t0 + 15ms));  // newer than anything seen: not a repair
  EXPECT_EQ(n.due(t0 + 110ms), (std::vector<uint16_t>{65535, 1}));
  // Now the round trip is known: the next one follows after twice it, but at least 20 ms.
  EXPECT_EQ(n.retry_interval(), 20ms);
  EXPECT_TRUE(n.due(t0 + 129ms).empty());
  EXPECT_EQ(n.due(t0 + 130ms).size(), 2u);
  EXPECT_EQ(n.on_packet(3, t0 + 131ms), A::kNew);
  EXPECT_EQ(n.missing(), 2u);
}

TEST(RtcMedia, NackTrackerGivesUpByCountAgeAndSize) {
  const auto t0 = MediaClock::now();
  struct Case {
    const char* name;
    NackTracker::Config cfg;
    std::chrono::milliseconds step;
    int requests;  // how often the one missing packet is asked for
  };
  NackTracker::Config few;
  few.max_requests = 3;
  NackTracker::Config young;
  young.max_age = 250ms;
  for (const Case& c : {Case{"count", few, 100ms, 3}, Case{"age", young, 100ms, 3}}) {
    NackTracker n(c.cfg);
    n.on_packet(10, t0);
    n.on_packet(12, t0);
    int asked = 0;
    for (auto t = t0; t < t0 + 2s; t += 1ms) asked += int(n.due(t).size());
    EXPECT_EQ(asked, c.requests) << c.name;
    EXPECT_EQ(n.missing(), 0u) << c.name;
    EXPECT_FALSE(n.next_due()) << c.name;
  }
  NackTracker n;
  n.on_packet(10, t0);
  n.on_packet(1500, t0);  // more missing than it keeps: given up, the picture needs a key frame
  EXPECT_EQ(n.missing(), 0u);
  EXPECT_TRUE(n.take_overflow());
  EXPECT_FALSE(n.take_overflow());
  n.on_packet(1502, t0);
  EXPECT_EQ(n.missing(), 1u);
}

TEST(RtcMedia, ReceiverReportLeavesRetransmissionsOutOfTheJitter) {
  const auto t0 = MediaClock::now();
  ReceiveStats plain(7, 90000), repaired(7, 90000);
  for (uint32_t i = 0; i < 50; ++i) {
    const auto at = t0 + std::chrono::milliseconds(33 * i);
    plain.on_packet(uint16_t(i), 2970 * i, at);
    if (i == 20) continue;
    repaired.on_packet(uint16_t(i), 2970 * i, at);
  }
  repaired.on_packet(20, 2970 * 20, t0 + 1650ms, true);  // recovered late
  auto a = plain.report(t0 + 2s), b = repaired.report(t0 + 2s);
  EXPECT_EQ(b.cumulative_lost, 0);
  EXPECT_EQ(b.fraction_lost, 0);
  EXPECT_EQ(b.jitter, a.jitter);
}

TEST(RtcMedia, ReceiverReportCountsLossAcrossTheWrap) {
  ReceiveStats st(7, 90000);
  const auto t0 = MediaClock::now();
  for (uint32_t i = 0; i < 100; ++i) {
    if (i % 10 == 5) continue;  // 10 of 100 lost
    st.on_packet(uint16_t(65500 + i), 3000 * i, t0 + std::chrono::milliseconds(33 * i));
  }
  auto b = st.report(t0 + 4s);
  EXPECT_EQ(b.ssrc, 7u);
  EXPECT_EQ(b.cumulative_lost, 10);
  EXPECT_EQ(b.highest_seq, 65536u + uint16_t(65500 + 99));
  EXPECT_NEAR(b.fraction_lost, 25, 1);
  EXPECT_EQ(b.lsr, 0u);
  st.on_sender_report(0x0001'2345'6789'0000ull, t0 + 4s);
  b = st.report(t0 + 5s);
  EXPECT_EQ(b.fraction_lost, 0);  // nothing new lost in this interval
  EXPECT_EQ(b.lsr, 0x23456789u);
  EXPECT_NEAR(double(b.dlsr), 65536.0, 2.0);
}

}  // namespace
}  // namespace tv::rtc

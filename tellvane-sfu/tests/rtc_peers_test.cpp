// The relay's peers made by our factory, connected in-process to a test peer of our own
// transport (controlling, DTLS server) that stands in for the browser.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "relay/fanout.h"
#include "relay/peer.h"
#include "rtc/peer_transport.h"
#include "rtc/peers.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"
#include "rtc_transport_recorder.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tv;
using namespace std::chrono_literals;
using sfu::relay::MediaKind;

namespace {

std::string fixture(const std::string& name) { return test::read_file(std::string(TV_RTC_FIXTURES) + "/" + name); }

// Collects what the peer reports through its callbacks.
struct Events {
  std::mutex mu;
  std::vector<sfu::relay::IceCandidate> candidates;
  std::vector<sfu::control::State> states;
  std::vector<MediaKind> plis;
  std::vector<sfu::relay::IceCandidate> take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(candidates, {});
  }
  bool has(sfu::control::State s) {
    std::lock_guard<std::mutex> lk(mu);
    return std::count(states.begin(), states.end(), s) > 0;
  }
  size_t count(sfu::control::State s) {
    std::lock_guard<std::mutex> lk(mu);
    return std::count(states.begin(), states.end(), s);
  }
};

// The browser's side: one transport, and the packets it received.
struct Browser : rtc::TransportRecorder {
  std::shared_ptr<rtc::PeerTransport> t;

  // A viewer's browser gathers like the viewer instance does (all interfaces).
  explicit Browser(bool loopback_only = true) {
    rtc::IceConfig cfg;
    cfg.loopback_only = loopback_only;
    cfg.controlling = true;
    t = rtc::PeerTransport::create(cfg, callbacks()).value();
    t->release_candidates();
  }
  // The transport's callbacks reach this recorder: none may come once it is gone (the peer's
  // close_notify, for one).
  ~Browser() { t->close(); }
  // A captured offer carrying this transport's credentials and fingerprint.
  std::string offer(const std::string& captured) {
    std::string s = std::regex_replace(captured, std::regex("a=ice-ufrag:[^\r\n]*"), "a=ice-ufrag:" + t->ice_ufrag());
    s = std::regex_replace(s, std::regex("a=ice-pwd:[^\r\n]*"), "a=ice-pwd:" + t->ice_pwd());
    return std::regex_replace(s, std::regex("a=fingerprint:[^\r\n]*"), "a=fingerprint:sha-256 " + t->fingerprint());
  }
  void answer(const std::string& sdp) {
    auto a = rtc::SdpOffer::parse(sdp);
    ASSERT_TRUE(a.ok());
    for (const auto& m : a.value().media)
      if (m.port != 0) {
        ASSERT_TRUE(t->set_remote(m));
        break;
      }
    ASSERT_TRUE(t->start());
  }
  template <class Peer>
  bool connect(Peer& peer, Events& ev) {
    return test::wait_until(
        [&] {
          for (const auto& c : ev.take()) EXPECT_TRUE(t->add_remote_candidate(c.candidate));
          for (const auto& c : take_candidates())
            EXPECT_TRUE(peer.AddICECandidate({c.candidate, c.mid, c.mline_index, {}}));
          return ev.has(sfu::control::State::Connected) && t->state() == rtc::PeerState::kConnected;
        },
        10s);
  }
  size_t count_rtp() { return count(rtp); }
  size_t count_rtcp() { return count(rtcp); }
};

class Recorder : public sfu::relay::RTPWriter {
 public:
  sfu::Status WriteRTP(const sfu::relay::RtpPacketRef& p) override {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(p);
    return {};
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<sfu::relay::RtpPacketRef> got;
};

std::vector<uint8_t> rtp(uint8_t pt, uint32_t ssrc, uint16_t seq) {
  std::vector<uint8_t> p = {0x80,
                            pt,
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            0,
                            0,
                            0,
                            1,
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  for (int i = 0; i < 100; ++i) p.push_back(uint8_t(i));
  return p;
}

uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

sfu::relay::Fanouts make_fanouts() {
  return {{MediaKind::Video, sfu::relay::NewFanout()}, {MediaKind::Audio, sfu::relay::NewFanout()}};
}

sfu::relay::ProducerCallbacks producer_callbacks(Events& ev) {
  sfu::relay::ProducerCallbacks cb;
  cb.onCandidate = [&ev](const sfu::relay::IceCandidate& c) {
    std::lock_guard<std::mutex> lk(ev.mu);
    ev.candidates.push_back(c);
  };
  cb.onState = [&ev](sfu::control::State s) {
    std::lock_guard<std::mutex> lk(ev.mu);
    ev.states.push_back(s);
  };
  return cb;
}

sfu::relay::ConsumerCallbacks consumer_callbacks(Events& ev) {
  sfu::relay::ConsumerCallbacks cb;
  auto p = producer_callbacks(ev);
  cb.onCandidate = p.onCandidate;
  cb.onState = p.onState;
  cb.onPLI = [&ev](MediaKind k) {
    std::lock_guard<std::mutex> lk(ev.mu);
    ev.plis.push_back(k);
  };
  return cb;
}

}  // namespace

TEST(RtcPeers, PublisherFeedsTheFanoutsAndAsksForKeyFrames) {
  auto factory = rtc::make_peer_factory();
  auto fanouts = make_fanouts();
  auto video = std::make_shared<Recorder>(), audio = std::make_shared<Recorder>();
  auto unsub_v = fanouts[MediaKind::Video]->Subscribe("w", video);
  auto unsub_a = fanouts[MediaKind::Audio]->Subscribe("w", audio);
  Browser browser;
  Events ev;
  auto created = factory->NewProducer({"offer", browser.offer(fixture("chromium_publisher.sdp"))}, fanouts,
                                      producer_callbacks(ev));
  ASSERT_TRUE(created.ok()) << created.error().message;
  auto peer = created.value().peer;
  EXPECT_EQ(created.value().answer.type, "answer");
  browser.answer(created.value().answer.sdp);

  // No key frame can be asked for before a track has sent anything.
  auto none = peer->RequestKeyFrame(MediaKind::Audio);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no producer track for kind audio");

  ASSERT_TRUE(browser.connect(*peer, ev));
  // Candidates come in their JSON form, on the first section of the group.
  // SSRCs of the captured offer: audio 4228225458, video 3565554407 (H.264 108).
  for (uint16_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(browser.t->send_rtp(rtp(111, 4228225458u, i)));
    ASSERT_TRUE(browser.t->send_rtp(rtp(108, 3565554407u, i)));
  }
  ASSERT_TRUE(test::wait_until([&] { return video->count() == 5 && audio->count() == 5; }, 3s))
      << video->count() << " " << audio->count();
  {
    std::lock_guard<std::mutex> lk(video->mu);
    EXPECT_EQ(video->got[0]->ssrc(), 3565554407u);
    EXPECT_EQ(video->got[4]->sequence_number(), 4);
  }
  ASSERT_TRUE(peer->RequestKeyFrame(MediaKind::Video));
  ASSERT_TRUE(peer->RequestKeyFrame(MediaKind::Video));
  // (Receiver reports may come in between: only the PLIs count here.)
  auto plis = [&] {
    std::vector<std::vector<uint8_t>> out;
    std::lock_guard<std::mutex> lk(browser.mu);
    for (const auto& p : browser.rtcp)
      if (p.size() >= 2 && p[1] == 206) out.push_back(p);
    return out;
  };
  ASSERT_TRUE(test::wait_until([&] { return plis().size() == 2; }, 3s));
  {
    const auto pli = plis()[0];
    ASSERT_EQ(pli.size(), 12u);
    EXPECT_EQ(pli[0], 0x81);
    EXPECT_EQ(pli[1], 206);
    EXPECT_EQ(be32(pli, 4), 0u) << "sender SSRC 0";
    EXPECT_EQ(be32(pli, 8), 3565554407u);
  }

  ASSERT_TRUE(peer->Close());
  ASSERT_TRUE(test::wait_until([&] { return ev.has(sfu::control::State::Closed); }, 2s));
  EXPECT_EQ(ev.count(sfu::control::State::Closed), 1u);
  EXPECT_EQ(ev.count(sfu::control::State::Connecting), 0u) << "no state before negotiation finished";
  unsub_v();
  unsub_a();
}

TEST(RtcPeers, ViewerSendsWithItsOwnSsrcAndReportsPictureLoss) {
  auto factory = rtc::make_peer_factory();
  auto fanouts = make_fanouts();
  Browser browser(false);
  Events ev;
  auto created = factory->NewConsumer("v1", {"offer", browser.offer(fixture("chromium_viewer.sdp"))}, {}, fanouts,
                                      consumer_callbacks(ev));
  ASSERT_TRUE(created.ok()) << created.error().message;
  auto peer = created.value().peer;
  EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 1u);
  EXPECT_EQ(fanouts[MediaKind::Audio]->subscriber_count(), 1u);
  auto answer = rtc::SdpOffer::parse(created.value().answer.sdp).value();
  ASSERT_EQ(answer.media.size(), 2u);
  EXPECT_EQ(answer.media[0].msids[0], "sfu-v1 video");
  EXPECT_EQ(answer.media[1].msids[0], "sfu-v1 audio");
  uint32_t video_ssrc = answer.media[0].ssrcs[0], audio_ssrc = answer.media[1].ssrcs[0];
  browser.answer(created.value().answer.sdp);
  ASSERT_TRUE(browser.connect(*peer, ev));

  // A publisher's packet leaves with the viewer's SSRC and negotiated payload type, payload unchanged.
  auto pkt = sfu::relay::RtpPacket::Parse(rtp(102, 777, 9)).value();
  ASSERT_TRUE(test::wait_until(
      [&] {
        fanouts[MediaKind::Video]->Publish(pkt);
        return browser.count_rtp() > 0;
      },
      3s));
  {
    std::lock_guard<std::mutex> lk(browser.mu);
    const auto& got = browser.rtp[0];
    EXPECT_EQ(got[1] & 0x7f, 108);
    EXPECT_EQ(be32(got, 8), video_ssrc);
    auto parsed = sfu::relay::RtpPacket::Parse(got).value();
    EXPECT_EQ(std::vector<uint8_t>(parsed->payload().begin(), parsed->payload().end()),
              std::vector<uint8_t>(pkt->payload().begin(), pkt->payload().end()));
  }
  // The first packet of a publisher asks it for a key frame, as a picture loss of video, and
  // once again when none came (these packets start none) before they went out as they are.
  {
    std::lock_guard<std::mutex> lk(ev.mu);
    EXPECT_EQ(ev.plis, (std::vector<MediaKind>{MediaKind::Video, MediaKind::Video}));
    ev.plis.clear();
  }
  // The session calls this once the answer line is out: a key frame is asked for at once.
  rtc::answer_written(*peer);
  {
    std::lock_guard<std::mutex> lk(ev.mu);
    EXPECT_EQ(ev.plis, std::vector<MediaKind>{MediaKind::Video});
    ev.plis.clear();
  }

  // A receiver report plus one PLI is one call; a PLI on the audio sender names audio.
  std::vector<uint8_t> rr = {0x80, 201, 0, 1, 0, 0, 0, 5};
  std::vector<uint8_t> compound = rr;
  for (uint8_t b : {0x81, 206, 0, 2, 0, 0, 0, 5}) compound.push_back(b);
  for (int s = 24; s >= 0; s -= 8) compound.push_back(uint8_t(video_ssrc >> s));
  ASSERT_TRUE(browser.t->send_rtcp(compound));
  std::vector<uint8_t> audio_pli = {0x81, 206, 0, 2, 0, 0, 0, 5};
  for (int s = 24; s >= 0; s -= 8) audio_pli.push_back(uint8_t(audio_ssrc >> s));
  ASSERT_TRUE(browser.t->send_rtcp(audio_pli));
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lk(ev.mu);
        return ev.plis.size() >= 2;
      },
      3s));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lk(ev.mu);
    EXPECT_EQ(ev.plis, (std::vector<MediaKind>{MediaKind::Video, MediaKind::Audio}));
  }

  ASSERT_TRUE(peer->Close());
  EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 0u);
  EXPECT_EQ(fanouts[MediaKind::Audio]->subscriber_count(), 0u);
  ASSERT_TRUE(test::wait_until([&] { return ev.has(sfu::control::State::Closed); }, 2s));
}

TEST(RtcPeers, NegotiationErrorsCarryTheirStepAndLeaveNothingBehind) {
  auto factory = rtc::make_peer_factory();
  auto fanouts = make_fanouts();
  Browser browser;
  std::string viewer = browser.offer(fixture("chromium_viewer.sdp"));
  struct Case {
    std::string type, sdp;
    const char* prefix;
  };
  auto no_h264 = std::regex_replace(viewer, std::regex("H264/90000"), "H265/90000");
  auto no_opus = std::regex_replace(viewer, std::regex("opus/48000/2"), "opus/48000/1");
  for (const Case& c :
       {Case{"answer", viewer, "set remote description: "}, Case{"offer", "", "set remote description: "},
        Case{"offer", "v=0\r\nm=video x\r\n", "set remote description: "},
        Case{"offer", no_h264, "set local description: "}, Case{"offer", no_opus, "set local description: "}}) {
    Events ev;
    auto r = factory->NewConsumer("bad", {c.type, c.sdp}, {}, fanouts, consumer_callbacks(ev));
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
    EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 0u);
    EXPECT_EQ(fanouts[MediaKind::Audio]->subscriber_count(), 0u);
    auto p = factory->NewProducer({c.type, c.sdp}, fanouts, producer_callbacks(ev));
    if (c.prefix[4] == 'r') {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().message.rfind(c.prefix, 0), 0u) << p.error().message;
    }
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lk(ev.mu);
    EXPECT_TRUE(ev.states.empty()) << "a failed start reports no state";
  }
  // A bad ICE server URL fails the creation.
  Events ev;
  auto r =
      factory->NewConsumer("s", {"offer", viewer}, {{{"turn:127.0.0.1"}, "", ""}}, fanouts, consumer_callbacks(ev));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("create consumer peer connection: ", 0), 0u) << r.error().message;

  // Audio only: the answer has the audio section alone, the video track stays subscribed.
  auto audio = factory->NewConsumer("a", {"OFFER", browser.offer(fixture("chromium_viewer_audio_only.sdp"))}, {},
                                    fanouts, consumer_callbacks(ev));
  ASSERT_TRUE(audio.ok()) << audio.error().message;
  EXPECT_EQ(audio.value().answer.sdp.find("m=video"), std::string::npos);
  EXPECT_EQ(fanouts[MediaKind::Video]->subscriber_count(), 1u);
  (void)audio.value().peer->Close();
}

TEST(RtcPeers, LocalCandidatesWaitForTheAnswer) {
  rtc::PeerFactoryOptions opts;
  opts.answer_quiet = 1500ms;
  opts.answer_limit = 8000ms;
  auto factory = rtc::make_peer_factory(opts);
  auto fanouts = make_fanouts();
  Browser browser;
  std::string offer = browser.offer(fixture("chromium_publisher.sdp"));
  auto count = [](Events& ev) {
    std::lock_guard<std::mutex> lk(ev.mu);
    return ev.candidates.size();
  };
  {
    // Released once the start has been quiet for a while (gathering on loopback is instant).
    Events ev;
    auto created = factory->NewProducer({"offer", offer}, fanouts, producer_callbacks(ev));
    ASSERT_TRUE(created.ok());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count(ev), 0u);
    ASSERT_TRUE(test::wait_until([&] { return count(ev) > 0; }, 4000ms));
    for (const auto& c : ev.take()) {
      EXPECT_EQ(c.sdpMid, std::optional<std::string>("0"));
      EXPECT_EQ(c.sdpMLineIndex, std::optional<uint16_t>(0));
      EXPECT_FALSE(c.usernameFragment);
      EXPECT_NE(c.candidate.find(" 127.0.0.1 "), std::string::npos) << c.candidate;
    }
    (void)created.value().peer->Close();
  }
  {
    // Remote candidates applied by the start keep them back; the answer hook lets them go at once.
    Events ev;
    auto created = factory->NewProducer({"offer", offer}, fanouts, producer_callbacks(ev));
    ASSERT_TRUE(created.ok());
    auto peer = created.value().peer;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(peer->AddICECandidate(
          {"candidate:1 1 udp 2122260223 127.0.0.1 " + std::to_string(50000 + i) + " typ host", "0", 0, {}}));
      std::this_thread::sleep_for(150ms);
    }
    EXPECT_EQ(count(ev), 0u);
    rtc::answer_written(*peer);
    ASSERT_TRUE(test::wait_until([&] { return count(ev) > 0; }, 1000ms));
    (void)peer->Close();
  }
}

namespace {

// An RTP packet with the captured offer's extension ids: 3 transport-wide sequence, 4 mid.
std::vector<uint8_t> rtp_with_tcc(uint8_t pt, uint32_t ssrc, uint16_t seq, uint16_t tseq, char mid) {
  std::vector<uint8_t> p = {0x90,
                            pt,
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            0,
                            0,
                            0,
                            1,
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc),
                            0xbe,
                            0xde,
                            0,
                            2,
                            0x31,
                            uint8_t(tseq >> 8),
                            uint8_t(tseq),
                            0x40,
                            uint8_t(mid),
                            0,
                            0,
                            0};
  for (int i = 0; i < 100; ++i) p.push_back(uint8_t(i));
  return p;
}

// A publisher peer answering the captured Chromium offer, connected to a test browser, with
// its video fan-out recorded.
class RtcPublisherLeg : public ::testing::Test {
 protected:
  void SetUp() override {
    unsub = fanouts[MediaKind::Video]->Subscribe("w", video);
    auto created = factory->NewProducer({"offer", browser.offer(fixture("chromium_publisher.sdp"))}, fanouts,
                                        producer_callbacks(ev));
    ASSERT_TRUE(created.ok()) << created.error().message;
    peer = created.value().peer;
    browser.answer(created.value().answer.sdp);
    ASSERT_TRUE(browser.connect(*peer, ev));
  }
  void TearDown() override {
    if (peer) (void)peer->Close();
    if (unsub) unsub();
  }
  std::unique_ptr<sfu::relay::PeerFactory> factory = rtc::make_peer_factory();
  sfu::relay::Fanouts fanouts = make_fanouts();
  std::shared_ptr<Recorder> video = std::make_shared<Recorder>();
  sfu::relay::Fanout::Unsubscribe unsub;
  Browser browser;
  Events ev;
  std::shared_ptr<sfu::relay::Producer> peer;
};

TEST_F(RtcPublisherLeg, SendsTransportFeedbackAndReceiverReports) {
  // Video packets demultiplexed by MID (an SSRC the offer never named), one transport-wide
  // sequence number lost.
  for (uint16_t i = 0; i < 20; ++i) {
    if (i == 7) continue;
    ASSERT_TRUE(browser.t->send_rtp(rtp_with_tcc(108, 0x5eed, i, uint16_t(100 + i), '1')));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(test::wait_until([&] { return video->count() == 19; }, 3s)) << video->count();
  {
    std::lock_guard<std::mutex> lk(video->mu);
    auto mid = rtc::rtp::find_extension(video->got[0]->data(), rtc::rtp::Ext::kMid);
    ASSERT_TRUE(mid);  // canonical ids in the published packet
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mid->data), mid->size), "1");
  }
  // Feedback for every sequence number, the lost one marked; then a receiver report.
  std::map<uint16_t, bool> seen;
  bool report = false;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lk(browser.mu);
        for (const auto& p : browser.rtcp) {
          rtc::rtp::Compound c;
          EXPECT_TRUE(rtc::rtp::parse_compound(p, c));
          for (const auto& fb : c.feedback)
            for (size_t i = 0; i < fb.arrivals.size(); ++i)
              seen[uint16_t(fb.base_seq + i)] = fb.arrivals[i].has_value();
          for (const auto& rr : c.rrs)
            for (const auto& b : rr.blocks)
              if (b.ssrc == 0x5eed) {
                EXPECT_EQ(b.cumulative_lost, 1);
                EXPECT_EQ(b.highest_seq, 19u);
                report = true;
              }
        }
        return report && seen.size() >= 20;
      },
      3s));
  for (uint16_t i = 0; i < 20; ++i) EXPECT_EQ(seen[uint16_t(100 + i)], i != 7) << i;
  // The key frame request names the SSRC learnt from the MID.
  EXPECT_TRUE(peer->RequestKeyFrame(MediaKind::Video));
  ASSERT_TRUE(peer->Close());
  unsub();
}

// The media and RTX SSRCs of the captured offer's video (its ssrc-group FID), and their
// payload types: 108 H.264, 109 its RTX.
constexpr uint32_t kVideoSsrc = 3565554407u, kRtxSsrc = 672765990u;

// An RTX packet carrying original `osn` (header as rtp_with_tcc, then the OSN, then the payload).
std::vector<uint8_t> rtx_of(uint16_t seq, uint16_t tseq, uint16_t osn) {
  auto p = rtp_with_tcc(109, kRtxSsrc, seq, tseq, '1');
  p.insert(p.begin() + 24, {uint8_t(osn >> 8), uint8_t(osn)});
  return p;
}

TEST_F(RtcPublisherLeg, AsksForLostPacketsAndPublishesTheirRetransmissionsAsTheOriginals) {
  uint16_t tseq = 0;
  for (uint16_t i = 0; i < 20; ++i) {
    if (i == 7 || i == 8) continue;
    ASSERT_TRUE(browser.t->send_rtp(rtp_with_tcc(108, kVideoSsrc, i, tseq++, '1')));
    std::this_thread::sleep_for(2ms);
  }
  auto nacked = [&](uint16_t seq) {
    std::lock_guard<std::mutex> lk(browser.mu);
    int n = 0;
    for (const auto& p : browser.rtcp) {
      rtc::rtp::Compound c;
      EXPECT_TRUE(rtc::rtp::parse_compound(p, c));
      for (const auto& k : c.nacks)
        if (k.media_ssrc == kVideoSsrc) n += int(std::count(k.seqs.begin(), k.seqs.end(), seq));
    }
    return n;
  };
  ASSERT_TRUE(test::wait_until([&] { return nacked(7) > 0 && nacked(8) > 0; }, 2s));
  EXPECT_EQ(nacked(6), 0);
  // Padding only (a probe), a packet already there, then the two asked for: only those two are
  // published, as the originals.
  auto padding = rtp_with_tcc(109, kRtxSsrc, 500, tseq++, '1');
  padding[0] |= 0x20;
  padding.back() = 100;
  ASSERT_TRUE(browser.t->send_rtp(padding));
  ASSERT_TRUE(browser.t->send_rtp(rtx_of(501, tseq++, 3)));
  ASSERT_TRUE(browser.t->send_rtp(rtx_of(502, tseq++, 7)));
  ASSERT_TRUE(browser.t->send_rtp(rtx_of(503, tseq++, 7)));  // a second answer to a repeated request
  ASSERT_TRUE(browser.t->send_rtp(rtx_of(504, tseq++, 8)));
  ASSERT_TRUE(test::wait_until([&] { return video->count() >= 20; }, 3s)) << video->count();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lk(video->mu);
    ASSERT_EQ(video->got.size(), 20u);
    const auto original = rtp_with_tcc(108, kVideoSsrc, 7, 0, '1');
    for (size_t k : {18u, 19u}) {
      const auto& p = *video->got[k];
      EXPECT_EQ(p.sequence_number(), k == 18 ? 7 : 8);
      EXPECT_EQ(p.payload_type(), 108);
      EXPECT_EQ(p.ssrc(), kVideoSsrc);
      EXPECT_EQ(std::vector<uint8_t>(p.payload().begin(), p.payload().end()),
                std::vector<uint8_t>(original.begin() + 24, original.end()));
    }
  }
  // No more requests for them; the receiver report counts nothing lost; the feedback covers the
  // RTX packets too and names an SSRC the sender uses.
  const int asked = nacked(7);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(nacked(7), asked);
  std::map<uint16_t, bool> seen;
  bool report = false;
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lk(browser.mu);
        for (const auto& p : browser.rtcp) {
          rtc::rtp::Compound c;
          EXPECT_TRUE(rtc::rtp::parse_compound(p, c));
          for (const auto& fb : c.feedback) {
            EXPECT_TRUE(fb.media_ssrc == kVideoSsrc || fb.media_ssrc == kRtxSsrc) << fb.media_ssrc;
            for (size_t i = 0; i < fb.arrivals.size(); ++i)
              seen[uint16_t(fb.base_seq + i)] = fb.arrivals[i].has_value();
          }
          for (const auto& rr : c.rrs)
            for (const auto& b : rr.blocks)
              if (b.ssrc == kVideoSsrc && b.highest_seq == 19) report = b.cumulative_lost == 0;
        }
        return report && seen.size() >= tseq;
      },
      3s));
  for (uint16_t i = 0; i < tseq; ++i) EXPECT_TRUE(seen[i]) << i;
  ASSERT_TRUE(peer->Close());
  unsub();
}

TEST(RtcPeers, ViewerLegAnswersNacksAndSendsSenderReports) {
  auto factory = rtc::make_peer_factory();
  auto fanouts = make_fanouts();
  Browser browser(false);
  Events ev;
  auto created = factory->NewConsumer("v1", {"offer", browser.offer(fixture("chromium_viewer.sdp"))}, {}, fanouts,
                                      consumer_callbacks(ev));
  ASSERT_TRUE(created.ok()) << created.error().message;
  auto peer = created.value().peer;
  auto answer = rtc::SdpOffer::parse(created.value().answer.sdp).value();
  const uint32_t video_ssrc = answer.media[0].ssrcs[0];
  browser.answer(created.value().answer.sdp);
  ASSERT_TRUE(browser.connect(*peer, ev));
  ASSERT_TRUE(test::wait_until(
      [&] {
        fanouts[MediaKind::Video]->Publish(sfu::relay::RtpPacket::Parse(rtp(102, 777, 1)).value());
        return browser.count_rtp() > 0;
      },
      3s));
  for (uint16_t s = 2; s <= 6; ++s)
    fanouts[MediaKind::Video]->Publish(sfu::relay::RtpPacket::Parse(rtp(102, 777, s)).value());
  ASSERT_TRUE(test::wait_until([&] { return browser.count_rtp() >= 6; }, 3s));
  // The browser already has the packet asked for, so its SRTP drops the copy as a replay (a
  // real loss would not); the retransmission shows in the transport-wide sequence instead.
  int tcc_id = 0;
  for (const auto& e : answer.media[0].extmaps)
    if (rtc::rtp::ext_from_uri(e.uri) == rtc::rtp::Ext::kTransportCc) tcc_id = e.id;
  ASSERT_NE(tcc_id, 0);
  auto last_tcc = [&](uint16_t& seq) {
    std::lock_guard<std::mutex> lk(browser.mu);
    const auto& p = browser.rtp.back();
    seq = uint16_t(p[2] << 8 | p[3]);
    std::vector<rtc::rtp::ExtElement> els;
    EXPECT_TRUE(
        rtc::rtp::parse_extensions(rtc::rtp::be16(&p[12]), std::span(p).subspan(16, 4u * rtc::rtp::be16(&p[14])), els));
    for (const auto& e : els)
      if (e.id == tcc_id) return rtc::rtp::be16(e.data);
    ADD_FAILURE() << "no transport-wide sequence number";
    return uint16_t(0);
  };
  std::this_thread::sleep_for(100ms);
  uint16_t last_seq = 0;
  const uint16_t tcc_before = last_tcc(last_seq);
  std::vector<uint8_t> nack;
  rtc::rtp::write_nack(nack, {5, video_ssrc, {uint16_t(last_seq - 2), uint16_t(last_seq - 1)}});
  ASSERT_TRUE(browser.t->send_rtcp(nack));
  std::this_thread::sleep_for(200ms);
  const size_t before = browser.count_rtp();
  fanouts[MediaKind::Video]->Publish(sfu::relay::RtpPacket::Parse(rtp(102, 777, 7)).value());
  ASSERT_TRUE(test::wait_until([&] { return browser.count_rtp() == before + 1; }, 3s));
  uint16_t seq_after = 0;
  EXPECT_EQ(uint16_t(last_tcc(seq_after) - tcc_before), 3) << "two retransmissions went out in between";
  EXPECT_EQ(uint16_t(seq_after - last_seq), 1) << "retransmissions keep their sequence numbers";
  // A sender report for the video SSRC, with its CNAME.
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::lock_guard<std::mutex> lk(browser.mu);
        for (const auto& p : browser.rtcp) {
          rtc::rtp::Compound c;
          if (!rtc::rtp::parse_compound(p, c)) continue;
          for (const auto& sr : c.srs)
            if (sr.ssrc == video_ssrc && sr.packets >= 6 && c.sdes == 1) return true;
        }
        return false;
      },
      3s));
  ASSERT_TRUE(peer->Close());
}

}  // namespace

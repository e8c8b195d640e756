// Offers captured from Debian's Chromium and aiortc, and the answers we build for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "rtc/sdp.h"
#include "support/temp_dir.h"

using namespace tv::rtc;

namespace {

// Reads the file afresh on each call, so a test may alter the text it gets back without touching
// another test's input.
std::string fixture(const std::string& name) { return tv::test::read_file(std::string(TV_RTC_FIXTURES) + "/" + name); }

// The search resumes behind the inserted text, so `to` may contain `from`: in_video below replaces
// a mid line with itself plus more lines and still ends. `from` must not be empty, since that
// matches at every position and the loop would not finish. When nothing matches, the text comes
// back unchanged.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

// parse_back compares against the ufrag and the setup role set here, so a change to either has to
// be made in both places.
AnswerParams publisher_params() {
  AnswerParams p;
  p.role = AnswerParams::Role::kPublisher;
  p.ice_ufrag = "uF1x";
  p.ice_pwd = "0123456789abcdefghijkl";
  p.fingerprint_sha256 = "AA:BB";
  p.setup = "active";
  p.session_id = 42;
  return p;
}

// The id ends up in the stream name, so a test can recognise its own answer: "v1" gives the stream
// "sfu-v1". The tracks are bound to sections by kind, not by position, which is why an offer with
// audio alone still works with this list.
AnswerParams viewer_params(const std::string& id) {
  AnswerParams p = publisher_params();
  p.role = AnswerParams::Role::kViewer;
  p.tracks = {{"video", "sfu-" + id, "video", 1111, "cn"}, {"audio", "sfu-" + id, "audio", 2222, "cn"}};
  return p;
}

// For offers that must parse and be answerable. A refused answer is recorded as a failure and
// comes back as an empty SdpAnswer. Tests that expect a refusal call build_answer themselves.
SdpAnswer answer_for(const std::string& offer_text, const AnswerParams& p) {
  auto offer = SdpOffer::parse(offer_text);
  EXPECT_TRUE(offer.ok()) << (offer.ok() ? "" : offer.error().message);
  auto a = build_answer(offer.value(), p);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error().message);
  return a.ok() ? a.value() : SdpAnswer{};
}

// The answer must read back as a well-formed description with the same sections.
SdpOffer parse_back(const SdpAnswer& a, size_t sections) {
  auto back = SdpOffer::parse(a.sdp);
  EXPECT_TRUE(back.ok()) << a.sdp;
  // Leaving here also covers the empty answer that answer_for returns on failure: it does not
  // parse, and the substr below would otherwise start beyond the end of the text.
  if (!back.ok()) return {};
  EXPECT_EQ(back.value().media.size(), sections);
  EXPECT_EQ(a.sdp.find("a=candidate"), std::string::npos) << "answers carry no candidates";
  EXPECT_EQ(a.sdp.find("\n\n"), std::string::npos);
  EXPECT_EQ(a.sdp.substr(a.sdp.size() - 2), "\r\n");
  for (const auto& m : back.value().media) {
    // Port 0 marks a rejected section, which takes no part in the transport, so the checks on ICE,
    // DTLS and rtcp-mux do not apply to it.
    if (m.port == 0) continue;
    EXPECT_EQ(m.setup, "active");
    EXPECT_EQ(m.ice_ufrag, "uF1x");
    EXPECT_EQ(m.fingerprint_alg, "sha-256");
    EXPECT_TRUE(m.rtcp_mux);
    EXPECT_TRUE(m.candidates.empty());
  }
  return back.value();
}

}  // namespace

// The loop checks what answering depends on in all six offers; the two blocks after it pin down
// details of a single client's offer, such as its SSRCs or the candidates it already carries.
TEST(RtcSdp, EveryCapturedOfferParses) {
  for (const char* name : {"chromium_publisher.sdp", "chromium_viewer.sdp", "chromium_viewer_audio_only.sdp",
                           "chromium_viewer_video_only.sdp", "aiortc_viewer.sdp", "aiortc_publisher.sdp"}) {
    auto o = SdpOffer::parse(fixture(name));
    ASSERT_TRUE(o.ok()) << name << ": " << o.error().message;
    EXPECT_FALSE(o.value().bundle.empty()) << name;
    for (const auto& m : o.value().media) {
      EXPECT_FALSE(m.ice_ufrag.empty()) << name;
      EXPECT_EQ(m.fingerprint_alg, "sha-256") << name;
      EXPECT_TRUE(m.rtcp_mux) << name;
      EXPECT_FALSE(m.codecs.empty()) << name;
    }
  }
  auto chromium = SdpOffer::parse(fixture("chromium_publisher.sdp")).value();
  EXPECT_TRUE(chromium.extmap_allow_mixed);
  ASSERT_EQ(chromium.media.size(), 2u);
  EXPECT_EQ(chromium.media[0].kind, "audio");
  EXPECT_EQ(chromium.media[0].mid, "0");
  EXPECT_TRUE(chromium.media[0].rtcp_rsize);
  EXPECT_EQ(chromium.media[0].msids.size(), 1u);
  EXPECT_EQ(chromium.media[1].ssrcs.size(), 2u) << "video SSRC and its RTX";
  EXPECT_EQ(chromium.media[0].setup, "actpass");

  auto aiortc = SdpOffer::parse(fixture("aiortc_viewer.sdp")).value();
  EXPECT_EQ(aiortc.media[0].candidates.size(), 2u);
  // rfind with position 0 is a prefix test: the stored candidate starts at "candidate:", so the
  // leading "a=" has been cut off.
  EXPECT_EQ(aiortc.media[0].candidates[0].rfind("candidate:", 0), 0u);
  EXPECT_TRUE(aiortc.media[0].end_of_candidates);
}

TEST(RtcSdp, PublisherAnswerPrefersH264ConstrainedBaselineAndStereoOpus) {
  for (const char* name : {"chromium_publisher.sdp", "aiortc_publisher.sdp"}) {
    SCOPED_TRACE(name);
    std::string text = fixture(name);
    // The offer is parsed a second time, apart from answer_for, to have its mids and payload types
    // at hand for comparison with the answer.
    auto offer = SdpOffer::parse(text).value();
    SdpAnswer a = answer_for(text, publisher_params());
    SdpOffer back = parse_back(a, offer.media.size());
    EXPECT_EQ(a.transport_mid, offer.bundle.front());
    EXPECT_EQ(a.transport_index, 0);
    // Section i of the answer must belong to section i of the offer, because offer and answer are
    // matched by the order of their m= lines.
    for (size_t i = 0; i < back.media.size(); ++i) {
      const auto& m = back.media[i];
      EXPECT_EQ(m.mid, offer.media[i].mid);
      EXPECT_EQ(m.direction, "recvonly");
      ASSERT_FALSE(m.codecs.empty());
      if (m.kind == "video") {
        // The order of the codecs is the order of preference, so only the first one has to carry
        // this profile.
        EXPECT_EQ(fmtp_value(m.codecs[0].fmtp, "profile-level-id"), "42e01f");
        // Filled while walking the list, so an RTX entry passes only if the H.264 payload type
        // named by its apt stands before it in the m= line.
        std::set<int> h264;
        for (const auto& c : m.codecs) {
          EXPECT_EQ(offer.media[i].codec(c.pt)->name, c.name) << "payload types come from the offer";
          if (c.name == "rtx") {  // only for an accepted codec
            EXPECT_TRUE(h264.count(std::stoi(fmtp_value(c.fmtp, "apt")))) << c.fmtp;
            continue;
          }
          h264.insert(c.pt);
          EXPECT_EQ(c.name, "H264");
          EXPECT_EQ(fmtp_value(c.fmtp, "packetization-mode"), "1");
        }
      } else {
        ASSERT_EQ(m.codecs.size(), 1u);
        EXPECT_EQ(m.codecs[0].name, "opus");
        EXPECT_EQ(m.codecs[0].channels, 2);
        EXPECT_EQ(fmtp_value(m.codecs[0].fmtp, "stereo"), "1");
      }
      // REMB feedback must not be taken over from the offer; the header extension for
      // transport-wide congestion control is what the answer keeps, as checked further down.
      for (const auto& c : m.codecs)
        for (const auto& fb : c.rtcp_fb) EXPECT_NE(fb, "goog-remb");
    }
  }
  // These lines are compared as exact text, so the payload types and extension numbers in them
  // belong to this one capture and change if it is replaced.
  SdpAnswer a = answer_for(fixture("chromium_publisher.sdp"), publisher_params());
  EXPECT_NE(a.sdp.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
  EXPECT_NE(a.sdp.find("a=extmap-allow-mixed\r\n"), std::string::npos);
  EXPECT_NE(a.sdp.find("a=rtcp-rsize\r\n"), std::string::npos);
  // In an answer stereo=1 is a wish of the receiving side: it asks the publisher to send stereo.
  EXPECT_NE(a.sdp.find("a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n"), std::string::npos);
  // H.264 packetization-mode 1 (42e01f first), then the RTX of each.
  EXPECT_NE(a.sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 108 102 116 103 109 117\r\n"), std::string::npos) << a.sdp;
  EXPECT_NE(a.sdp.find("a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
            std::string::npos);
  EXPECT_EQ(a.sdp.find("a=ssrc:"), std::string::npos) << "the publisher's answer sends nothing";
}

TEST(RtcSdp, ViewerAnswerBindsTracksToOfferedPayloadTypes) {
  struct Case {
    const char* file;
    int video_pt, audio_pt;
  };
  // The expected payload types differ per client because the answer has to use the numbers from
  // the offer: H.264 is 108 in one capture and 101 in the other.
  for (const Case& c : {Case{"chromium_viewer.sdp", 108, 111}, Case{"aiortc_viewer.sdp", 101, 96}}) {
    SCOPED_TRACE(c.file);
    SdpAnswer a = answer_for(fixture(c.file), viewer_params("v1"));
    SdpOffer back = parse_back(a, 2);
    ASSERT_EQ(a.media.size(), 2u);
    EXPECT_EQ(a.media[0].kind, "video");
    // Stops the test here, since the next lines dereference both the codec and the track.
    ASSERT_TRUE(a.media[0].codec && a.media[0].track);
    EXPECT_EQ(a.media[0].codec->pt, c.video_pt);
    EXPECT_EQ(a.media[1].codec->pt, c.audio_pt);
    EXPECT_EQ(a.media[0].track->ssrc, 1111u);
    for (const auto& m : back.media) {
      EXPECT_EQ(m.direction, "sendonly");
      ASSERT_EQ(m.msids.size(), 1u);
      EXPECT_EQ(m.msids[0], "sfu-v1 " + m.kind);
      // One SSRC and one codec per section: unlike the publisher's answer, this one announces no
      // RTX stream and no alternatives.
      ASSERT_EQ(m.ssrcs.size(), 1u);
      ASSERT_EQ(m.codecs.size(), 1u);
    }
    EXPECT_NE(a.sdp.find("a=msid-semantic: WMS sfu-v1\r\n"), std::string::npos);
  }
}

TEST(RtcSdp, ViewerEdgeCases) {
  // Audio only: one section, the video track stays unbound.
  SdpAnswer audio = answer_for(fixture("chromium_viewer_audio_only.sdp"), viewer_params("a"));
  ASSERT_EQ(audio.media.size(), 1u);
  EXPECT_EQ(audio.media[0].kind, "audio");
  EXPECT_TRUE(audio.media[0].track);
  EXPECT_EQ(audio.sdp.find("m=video"), std::string::npos);
  parse_back(audio, 1);
  SdpAnswer video = answer_for(fixture("chromium_viewer_video_only.sdp"), viewer_params("b"));
  ASSERT_EQ(video.media.size(), 1u);
  EXPECT_EQ(video.media[0].codec->pt, 108);

  // Offers whose tracks cannot be bound fail.
  struct Bad {
    std::string offer;
    const char* why;
  };
  std::string viewer = fixture("chromium_viewer.sdp");
  // Each change leaves the SDP well formed, so the offer still parses and it is build_answer that
  // refuses it. `why` is the text its message must contain. The third entry shows that Opus counts
  // only with two channels in its rtpmap.
  std::vector<Bad> bad = {
      {replace_all(viewer, "H264/90000", "H265/90000"), "H.264"},
      {replace_all(viewer, "packetization-mode=1", "packetization-mode=0"), "H.264"},
      {replace_all(viewer, "opus/48000/2", "opus/48000/1"), "opus"},
      {replace_all(fixture("aiortc_viewer.sdp"), "opus/48000/2", "G7221/48000/2"), "opus"},
  };
  for (const auto& b : bad) {
    auto offer = SdpOffer::parse(b.offer);
    ASSERT_TRUE(offer.ok());
    // For a viewer, one track that cannot be bound fails the whole answer, while the publisher's
    // answer below only loses the section concerned.
    auto a = build_answer(offer.value(), viewer_params("x"));
    ASSERT_FALSE(a.ok()) << b.why;
    EXPECT_NE(a.error().message.find(b.why), std::string::npos) << a.error().message;
  }
  // A publisher's video section without H.264 is rejected, with the reason; the audio stays.
  SdpAnswer pub =
      answer_for(replace_all(fixture("chromium_publisher.sdp"), "H264/90000", "H265/90000"), publisher_params());
  ASSERT_EQ(pub.media.size(), 2u);
  // The rejected section keeps its index and its m= line with port 0, so the count still matches
  // the offer, but its mid 1 leaves the BUNDLE group.
  EXPECT_TRUE(pub.media[1].rejected);
  EXPECT_NE(pub.sdp.find("a=group:BUNDLE 0\r\n"), std::string::npos);
  EXPECT_NE(pub.sdp.find("m=video 0 "), std::string::npos);
  EXPECT_EQ(pub.rejected, std::vector<std::string>{"video rejected: the offer has no H.264 with packetization-mode=1"});
  // Packetization mode 0 alone is no usable H.264 either; without Opus the audio goes the same way.
  SdpAnswer mode0 = answer_for(
      replace_all(replace_all(fixture("chromium_publisher.sdp"), "packetization-mode=1", "packetization-mode=0"),
                  "opus/48000/2", "G722/8000"),
      publisher_params());
  // The reasons come in the order of the sections, audio first. Even with both sections rejected
  // the answer itself succeeds, or answer_for would have recorded a failure.
  EXPECT_EQ(mode0.rejected,
            (std::vector<std::string>{"audio rejected: the offer has no opus/48000/2",
                                      "video rejected: the offer has no H.264 with packetization-mode=1"}));
  // The counterpart to the cases above: the unaltered capture has nothing rejected.
  EXPECT_TRUE(answer_for(fixture("chromium_publisher.sdp"), publisher_params()).rejected.empty());
}

TEST(RtcSdp, TransportSectionFollowsTheBundleGroup) {
  // A data channel first: rejected, and the transport moves to the first accepted section.
  std::string offer = fixture("chromium_viewer.sdp");
  std::string app =
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:x\r\n"
      "a=ice-pwd:yyyyyyyyyyyyyyyyyyyyyyyy\r\na=fingerprint:sha-256 AA\r\na=setup:actpass\r\na=mid:d\r\n"
      "a=sctp-port:5000\r\n";
  offer = replace_all(offer, "a=group:BUNDLE 0 1", "a=group:BUNDLE d 0 1");
  // The new section goes in front of the first one, so the video moves from index 0 to index 1
  // while its mid stays "0". That is how transport_mid "0" and transport_index 1 come about below.
  offer.insert(offer.find("m=video"), app);
  SdpAnswer a = answer_for(offer, viewer_params("z"));
  ASSERT_EQ(a.media.size(), 3u);
  EXPECT_TRUE(a.media[0].rejected);
  EXPECT_EQ(a.transport_mid, "0");
  EXPECT_EQ(a.transport_index, 1);
  // A rejected section repeats the protocol and format of the offer; only its port becomes 0.
  EXPECT_NE(a.sdp.find("m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(a.sdp.find("a=group:BUNDLE 0 1\r\n"), std::string::npos);
}

TEST(RtcSdp, MalformedOffersFail) {
  std::string good = fixture("chromium_viewer.sdp");
  // In order: no text, text that is not SDP, a session header without any media section, a wrong
  // version and an rtpmap without a number.
  for (const std::string& text :
       {std::string(), std::string("hello"), std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"),
        replace_all(good, "v=0", "v=1"), replace_all(good, "a=rtpmap:111 opus/48000/2", "a=rtpmap:x opus")}) {
    EXPECT_FALSE(SdpOffer::parse(text).ok()) << text.substr(0, 40);
  }
  // Missing fingerprint or rtcp-mux: parses, then cannot be answered.
  std::regex fp("a=fingerprint:[^\r]*\r\n");
  // The pattern stops at the carriage return, so each match is exactly one line, and regex_replace
  // removes every such line in the offer.
  for (const std::string& text : {std::regex_replace(good, fp, ""), replace_all(good, "a=rtcp-mux\r\n", "")}) {
    auto o = SdpOffer::parse(text);
    ASSERT_TRUE(o.ok());
    EXPECT_FALSE(build_answer(o.value(), viewer_params("m")).ok());
  }
}

// What a peer repeats in its offer is bounded, so no part of parsing or answering grows with it.
TEST(RtcSdp, OfferBoundsRefuseWhatAPeerRepeats) {
  const std::string good = fixture("chromium_viewer.sdp");
  const size_t video_at = good.find("m=video"), audio_at = good.find("m=audio");
  // The + 2 includes the line break, so with_formats can replace the line as a whole and has to
  // write its own ending.
  const std::string video_line = good.substr(video_at, good.find("\r\n", video_at) + 2 - video_at);
  const size_t lines = static_cast<size_t>(std::count(good.begin(), good.end(), '\n'));
  size_t video_attributes = 0;
  // Counts the a= lines from m=video up to m=audio. The cases add 1024 or 1025 minus this number,
  // so they hit the limit exactly whatever the capture contains: with 30 present, 994 are added.
  for (size_t p = video_at; (p = good.find("\na=", p + 1)) < audio_at;) ++video_attributes;
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto with_formats = [&](size_t n) {
    std::string pts;
    // The remainder keeps each number within 0 to 127. The 129th entry is therefore 0 again, which
    // shows that the limit counts listings, not distinct payload types.
    for (size_t i = 0; i < n; ++i) pts += " " + std::to_string(i % 128);
    return replace_all(good, video_line, "m=video 9 UDP/TLS/RTP/SAVPF" + pts + "\r\n");
  };
  auto with_sections = [&](size_t n) {  // on top of the offer's two
    std::string extra;
    // The offer has two sections already, so n = 62 makes 64 and n = 63 makes 65.
    for (size_t i = 0; i < n; ++i) extra += "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:x" + std::to_string(i) + "\r\n";
    return good + extra;
  };
  // Adds text behind the video section's mid line. The parameter `lines` is that text and hides
  // the line count of the same name above.
  auto in_video = [&](const std::string& lines) { return replace_all(good, "a=mid:0\r\n", "a=mid:0\r\n" + lines); };
  const std::string candidate = "a=candidate:1 1 udp 1 192.0.2.1 9 typ host\r\n";
  std::string mids;
  // Names that match no section of the offer; the refusal expected for them is about their number.
  for (int i = 0; i < 65; ++i) mids += " m" + std::to_string(i);
  struct Case {
    const char* name;
    std::string offer;
    const char* why;  // empty: accepted
  };
  // Most limits come as a pair, the last accepted count and the first refused one. The candidates
  // are split between the video section and the end of the offer, so 128 + 129 shows that their
  // limit spans all sections. The filler for the line limit is b= lines, because a= lines would
  // reach the attribute limit first.
  const std::vector<Case> cases = {
      {"128 formats", with_formats(128), ""},
      {"129 formats", with_formats(129), "m= line 8 lists more than 128 formats"},
      {"64 sections", with_sections(62), ""},
      {"65 sections", with_sections(63), "more than 64 media sections"},
      {"1024 attributes", in_video(repeat("a=msid:- t\r\n", 1024 - video_attributes)), ""},
      {"1025 attributes", in_video(repeat("a=msid:- t\r\n", 1025 - video_attributes)),
       "more than 1024 attributes in media section 1"},
      {"256 candidates", in_video(repeat(candidate, 128)) + repeat(candidate, 128), ""},
      {"257 candidates", in_video(repeat(candidate, 128)) + repeat(candidate, 129), "more than 256 candidates"},
      {"16384 lines", good + repeat("b=AS:30\r\n", 16384 - lines), ""},
      {"16385 lines", good + repeat("b=AS:30\r\n", 16385 - lines), "more than 16384 lines"},
      {"a BUNDLE group of 65", replace_all(good, "a=group:BUNDLE 0 1", "a=group:BUNDLE" + mids),
       "BUNDLE group names more than 64"},
      {"payload type 128", in_video("a=rtpmap:128 H264/90000\r\n"), "malformed rtpmap"},
      {"payload type -1", in_video("a=fmtp:-1 apt=96\r\n"), "malformed a=fmtp"},
  };
  for (const auto& c : cases) {
    auto o = SdpOffer::parse(c.offer);
    if (*c.why) {
      ASSERT_FALSE(o.ok()) << c.name;
      EXPECT_NE(o.error().message.find(c.why), std::string::npos) << c.name << ": " << o.error().message;
    } else {
      EXPECT_TRUE(o.ok()) << c.name << ": " << (o.ok() ? "" : o.error().message);
    }
  }
}

TEST(RtcSdp, RepeatedFormatsAndFeedbackCountOnce) {
  std::string offer = fixture("chromium_viewer.sdp");
  // Payload types listed over and over, one with a large fmtp: one codec each, not a copy per
  // listing; feedback lines beyond the bound are not kept.
  offer = replace_all(offer, "UDP/TLS/RTP/SAVPF 96 97", "UDP/TLS/RTP/SAVPF 96 96 96 102 102 102 96 97");
  // Payload type 96 is now listed four times at the start of the m= line, so a copy per listing
  // would multiply these 200000 bytes.
  offer = replace_all(offer, "a=rtpmap:96 VP8/90000\r\n",
                      "a=rtpmap:96 VP8/90000\r\na=fmtp:96 x=" + std::string(200000, 'x') + "\r\n");
  std::string fb;
  // Feedback beyond the bound is dropped quietly and the offer still parses, unlike the limits in
  // the test above, which refuse it.
  for (int i = 0; i < 40; ++i) fb += "a=rtcp-fb:111 nack\r\n";
  offer = replace_all(offer, "a=rtpmap:111 opus/48000/2\r\n", "a=rtpmap:111 opus/48000/2\r\n" + fb);
  auto o = SdpOffer::parse(offer);
  ASSERT_TRUE(o.ok()) << o.error().message;
  std::set<int> pts;
  for (const auto& c : o.value().media[0].codecs)
    EXPECT_TRUE(pts.insert(c.pt).second) << "payload type " << c.pt << " twice";
  const auto* opus = o.value().media[1].codec(111);
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->rtcp_fb.size(), kMaxFeedbackPerCodec);
  SdpAnswer a = answer_for(offer, viewer_params("r"));
  parse_back(a, 2);
}

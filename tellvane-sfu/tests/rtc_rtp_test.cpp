// RTP header extensions and compound RTCP: what browsers send us and what we write back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/rtp.h"

namespace tv::rtc::rtp {
namespace {

// A plain RTP packet with a one-byte extension block of (id, bytes) elements.
std::vector<uint8_t> packet_with(const std::vector<std::pair<uint8_t, std::string>>& exts, bool two_byte = false) {
  // First byte 0x90 is version 2 with the extension bit set and no CSRCs, so the block starts at
  // offset 12. The bit is set whatever exts holds, and append_extension_block writes nothing for
  // an empty list, so callers must pass at least one element or the payload would be read as a
  // block.
  std::vector<uint8_t> p = {0x90, 0x66, 0x12, 0x34, 0, 0, 0x10, 0, 0xaa, 0xbb, 0xcc, 0xdd};
  std::vector<ExtElement> els;
  // Elements only point at the caller's strings. Binding v by reference keeps those pointers valid
  // until the block is written; a copy per iteration would leave them dangling.
  for (const auto& [id, v] : exts) els.push_back({id, reinterpret_cast<const uint8_t*>(v.data()), v.size()});
  if (two_byte) els.push_back({200, reinterpret_cast<const uint8_t*>("x"), 1});  // forces the two-byte form
  append_extension_block(p, els);
  // Counting bytes 0 to 19 let a test tell from a byte's value whether the payload has shifted.
  // Tests also subtract this fixed 20 to find where the header ends.
  for (int i = 0; i < 20; ++i) p.push_back(uint8_t(i));
  return p;
}

std::string value(const std::optional<ExtElement>& e) {
  return e ? std::string(reinterpret_cast<const char*>(e->data), e->size) : std::string("<none>");
}

TEST(RtcRtp, ExtensionsBecomeCanonicalInPlaceAndUnknownOnesPadding) {
  ExtMap map;  // the publisher's ids, as Chromium numbered them
  map.add(9, "urn:ietf:params:rtp-hdrext:sdes:mid");
  map.add(3, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  map.add(1, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  map.add(7, "urn:example:not-ours");  // ignored: not an extension we know
  for (bool two_byte : {false, true}) {
    SCOPED_TRACE(two_byte ? "two-byte" : "one-byte");
    auto p = packet_with({{9, "1"}, {3, "\x01\x02"}, {1, "\x85"}, {7, "secret"}}, two_byte);
    const auto size = p.size();
    const std::vector<uint8_t> payload(p.end() - 20, p.end());
    ASSERT_TRUE(canonicalize_extensions(p, map));
    // The rewrite may not move the payload, so dropped elements have to leave padding of the same
    // length behind.
    EXPECT_EQ(p.size(), size);
    EXPECT_EQ(value(find_extension(p, Ext::kMid)), "1");
    EXPECT_EQ(value(find_extension(p, Ext::kTransportCc)), std::string("\x01\x02"));
    EXPECT_EQ(value(find_extension(p, Ext::kAudioLevel)), std::string("\x85"));
    EXPECT_EQ(std::string(p.begin(), p.end()).find("secret"), std::string::npos);
    EXPECT_EQ(std::vector<uint8_t>(p.end() - 20, p.end()), payload);
    std::vector<ExtElement> els;
    // With no CSRCs the profile is at offset 12, the length in 32-bit words at 14 and the elements
    // from 16 on.
    ASSERT_TRUE(parse_extensions(be16(&p[12]), std::span(p).subspan(16, 4u * be16(&p[14])), els));
    // Mid, transport-cc and audio level remain. Id 7 is gone, and so is the filler id 200 in the
    // two-byte pass.
    EXPECT_EQ(els.size(), 3u);
  }
}

TEST(RtcRtp, RtxUnwrapGivesTheOriginalPacket) {
  // RTX of pt 0x66 -> original 96 (marker set), with its extension block, OSN 0xbeef, padding.
  auto rtx = packet_with({{1, "1"}});
  rtx[1] = 0x80 | 0x67;
  // Here the header is 20 bytes: 12 fixed, 4 of block header and one word of elements. The
  // original sequence number is inserted right there, ahead of the payload.
  const size_t header = rtx.size() - 20;
  rtx.insert(rtx.begin() + std::ptrdiff_t(header), {0xbe, 0xef});
  std::vector<uint8_t> padded = rtx;
  padded[0] |= 0x20;
  // The last padding byte counts itself, so 3 covers all three bytes.
  padded.insert(padded.end(), {0, 0, 3});
  for (auto* p : {&rtx, &padded}) {
    const size_t before = p->size();
    ASSERT_TRUE(rtx_unwrap(*p, 96, 0x01020304));
    // Only the two sequence number bytes go; in the padded packet the padding stays.
    EXPECT_EQ(p->size(), before - 2);
    EXPECT_EQ((*p)[1], 0x80 | 96);
    EXPECT_EQ(be16(&(*p)[2]), 0xbeef);
    EXPECT_EQ(be32(&(*p)[8]), 0x01020304u);
    EXPECT_EQ(be32(&(*p)[4]), 0x00001000u);  // timestamp kept
    EXPECT_EQ(value(find_extension(*p, Ext(1))), "1");
    EXPECT_EQ((*p)[header], 0);  // the payload follows the header directly
    EXPECT_EQ((*p)[header + 19], 19);
  }
  // Nothing to unwrap: padding only (the page's probes), one byte, or a malformed header.
  std::vector<uint8_t> probe = {0xa0, 0x67, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 8};
  std::vector<uint8_t> one = {0x80, 0x67, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xbe};
  // The padding count of 40 is larger than the whole 16-byte packet.
  std::vector<uint8_t> bad_padding = {0xa0, 0x67, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xbe, 0xef, 0, 40};
  // The block claims 9 words, 36 bytes, but the packet ends right after the block header.
  std::vector<uint8_t> bad_ext = {0x90, 0x67, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0xbe, 0xde, 0, 9};
  for (auto* p : {&probe, &one, &bad_padding, &bad_ext}) {
    // A refused packet must come back byte for byte unchanged, so the checks have to precede any
    // edit.
    const auto copy = *p;
    EXPECT_FALSE(rtx_unwrap(*p, 96, 7));
    EXPECT_EQ(*p, copy);
  }
}

TEST(RtcRtp, H264KeyFrameStarts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    bool key;
  };
  // The low five bits of the first byte give the type: 0x65 is 5 (IDR), 0x67 is 7 (SPS), 0x78 is
  // 24 (STAP-A) and 0x7c is 28 (FU-A). In an FU-A the second byte holds the start bit and the real
  // type, so 0x85 is the start of type 5 and 0x05 a later piece of it.
  const Case cases[] = {
      {"IDR slice", {0x65, 0x88}, true},
      {"SPS", {0x67, 0x42}, true},
      {"PPS alone", {0x68, 0xce}, false},
      {"non-IDR slice", {0x41, 0x9a}, false},
      {"STAP-A with SPS and PPS", {0x78, 0, 2, 0x67, 0x42, 0, 2, 0x68, 0xce}, true},
      {"STAP-A of SEI and slice", {0x78, 0, 1, 0x06, 0, 2, 0x41, 0x9a}, false},
      {"STAP-A running past the payload", {0x78, 0, 9, 0x67}, false},
      {"FU-A start of an IDR", {0x7c, 0x85, 0x88}, true},
      {"FU-A middle of an IDR", {0x7c, 0x05, 0x88}, false},
      {"FU-A start of a slice", {0x5c, 0x81, 0x9a}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(h264_starts_key_frame(c.payload), c.key) << c.name;
}

TEST(RtcRtp, MalformedExtensionBlocksAreRefused) {
  ExtMap map;
  map.add(1, "urn:ietf:params:rtp-hdrext:sdes:mid");
  auto p = packet_with({{1, "abc"}});
  // The length was one word; setting its high byte makes it 0x4001, or 65,540 bytes.
  p[14] = 0x40;  // length runs past the packet
  EXPECT_FALSE(canonicalize_extensions(p, map));
  std::vector<uint8_t> short_packet = {0x80, 0x66, 0, 1};
  EXPECT_FALSE(canonicalize_extensions(short_packet, map));
  // An element whose length runs past its block.
  std::vector<uint8_t> q = {0x90, 0x66, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 0x1f, 0, 0, 0};
  // 0x1f means id 1 with 15 + 1 = 16 bytes of data, while the one-word block has 3 left.
  EXPECT_FALSE(canonicalize_extensions(q, map));
}

TEST(RtcRtp, ExtensionBlockFormAndPadding) {
  std::vector<uint8_t> out;
  const std::string mid = "0";
  append_extension_block(out, {{1, reinterpret_cast<const uint8_t*>(mid.data()), 1}});
  // The one-byte form stores length minus one, so 0x10 is id 1 with one byte. Two zeros then fill
  // the word.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xbe, 0xde, 0, 1, 0x10, '0', 0, 0}));
  out.clear();
  // Twenty bytes exceed the 16 that a one-byte element can hold, which forces the 0x1000 form.
  const std::string long_mid(20, 'm');
  append_extension_block(out, {{1, reinterpret_cast<const uint8_t*>(long_mid.data()), long_mid.size()}});
  EXPECT_EQ(be16(&out[0]), 0x1000);
  EXPECT_EQ(out.size() % 4, 0u);
  std::vector<ExtElement> els;
  ASSERT_TRUE(parse_extensions(0x1000, std::span(out).subspan(4), els));
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(els[0].data), els[0].size), long_mid);
  out.clear();
  append_extension_block(out, {});
  EXPECT_TRUE(out.empty());
}

TEST(RtcRtp, CompoundFromAViewerHoldsEveryPacket) {
  std::vector<uint8_t> c;
  // Cumulative loss is a signed 24-bit field, so -3 checks sign extension. 70000 is one sequence
  // cycle plus 4464.
  write_rr(c, {0x11, {{0x22, 5, -3, 70000, 12, 0x1234, 0x10}}});
  write_sdes(c, {{0x11, "cname-of-viewer"}});
  write_pli(c, {0x11, 0x22});
  // One NACK entry is a sequence number plus a mask for the next 16. From 65534 it reaches 65535,
  // 0 and 3 across the wrap, but 40 needs a second entry.
  write_nack(c, {0x11, 0x22, {65534, 65535, 0, 3, 40}});
  write_pli(c, {0x11, 0x33});
  std::vector<uint8_t> fir = {0x84, 206, 0, 4, 0, 0, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0x22, 1, 0, 0, 0};
  c.insert(c.end(), fir.begin(), fir.end());
  Compound got;
  ASSERT_TRUE(parse_compound(c, got));
  ASSERT_EQ(got.rrs.size(), 1u);
  ASSERT_EQ(got.rrs[0].blocks.size(), 1u);
  EXPECT_EQ(got.rrs[0].blocks[0].cumulative_lost, -3);
  EXPECT_EQ(got.rrs[0].blocks[0].highest_seq, 70000u);
  EXPECT_EQ(got.rrs[0].blocks[0].lsr, 0x1234u);
  EXPECT_EQ(got.sdes, 1);
  ASSERT_EQ(got.plis.size(), 2u);
  EXPECT_EQ(got.plis[0].media_ssrc, 0x22u);
  EXPECT_EQ(got.plis[1].media_ssrc, 0x33u);
  ASSERT_EQ(got.nacks.size(), 1u);
  EXPECT_EQ(got.nacks[0].seqs, (std::vector<uint16_t>{65534, 65535, 0, 3, 40}));
  EXPECT_EQ(got.fir, 1);

  // A truncated tail fails, but what came before it is kept.
  std::vector<uint8_t> cut(c.begin(), c.end() - 6);
  Compound part;
  EXPECT_FALSE(parse_compound(cut, part));
  EXPECT_EQ(part.plis.size(), 2u);
}

TEST(RtcRtp, SenderReportAndSdesLayout) {
  std::vector<uint8_t> c;
  const uint64_t ntp = ntp_from_unix_us(1'700'000'000'500'000ull);
  EXPECT_EQ(ntp >> 32, 1'700'000'000ull + 2208988800ull);
  EXPECT_NEAR(double(uint32_t(ntp)) / 4294967296.0, 0.5, 1e-6);
  write_sr(c, {0xabc, ntp, 90000, 10, 12000, {}});
  // 8 bytes of header and SSRC plus 20 of sender info, with no report blocks.
  EXPECT_EQ(c.size(), 28u);
  // Each chunk ends in zeros up to a word boundary: 10 bytes become 12 and 14 become 16.
  write_sdes(c, {{0xabc, "abcd"}, {0xdef, "abcdefgh"}});
  EXPECT_EQ(c.size() % 4, 0u);
  Compound got;
  ASSERT_TRUE(parse_compound(c, got));
  ASSERT_EQ(got.srs.size(), 1u);
  EXPECT_EQ(got.srs[0].ntp, ntp);
  EXPECT_EQ(got.srs[0].rtp_ts, 90000u);
  EXPECT_EQ(got.srs[0].octets, 12000u);
  // This counts SDES packets, not chunks; the one packet here carries two.
  EXPECT_EQ(got.sdes, 1);
}

TEST(RtcRtp, TransportFeedbackRoundTrip) {
  TransportFeedback fb;
  fb.sender_ssrc = 1;
  fb.media_ssrc = 2;
  fb.base_seq = 65530;  // runs across the wrap
  fb.fb_count = 7;
  fb.reference_time = 1234;
  // received, lost, small steps, a large jump, a step back (reordering), more lost at the end.
  fb.arrivals = {0, std::nullopt, 250, 1000, 200000, 150000, 150250, std::nullopt, 151000};
  // Steps are sent in 250 us ticks. The jump of 199,000 us is 796 ticks, too many for a one-byte
  // delta, and the step back is -200 ticks, so both need the signed two-byte form.
  std::vector<uint8_t> out;
  write_transport_feedback(out, fb);
  EXPECT_EQ(out.size() % 4, 0u);
  EXPECT_EQ((out[0] & 0x1f), 15);
  EXPECT_EQ(out[1], kRTPFB);
  EXPECT_EQ(size_t(be16(&out[2]) + 1) * 4, out.size());
  Compound got;
  ASSERT_TRUE(parse_compound(out, got));
  ASSERT_EQ(got.feedback.size(), 1u);
  const auto& g = got.feedback[0];
  EXPECT_EQ(g.base_seq, 65530);
  EXPECT_EQ(g.fb_count, 7);
  EXPECT_EQ(g.reference_time, 1234);
  ASSERT_EQ(g.arrivals.size(), fb.arrivals.size());
  for (size_t i = 0; i < fb.arrivals.size(); ++i) {
    ASSERT_EQ(g.arrivals[i].has_value(), fb.arrivals[i].has_value()) << i;
    if (fb.arrivals[i]) {
      // Times come back rounded down to a whole tick; the values above are already multiples of
      // 250.
      EXPECT_EQ(*g.arrivals[i], *fb.arrivals[i] / 250 * 250) << i;
    }
  }
}

TEST(RtcRtp, AbsSendTimeIsSixEighteenFixedPoint) {
  EXPECT_EQ(abs_send_time(1'000'000), 1u << 18);
  // 64.5 s modulo 64 leaves half a second, half of 1 << 18.
  EXPECT_EQ(abs_send_time(64'500'000), (1u << 18) / 2);  // wraps every 64 s
}

// What one datagram holds is not multiplied: a bounded number of packets, bounded feedback,
// and NACKs that ask again for the same packets count once.
TEST(RtcRtp, CompoundBoundsAndRepeatedNacks) {
  std::vector<uint8_t> plis;
  // Distinct media SSRCs make each PLI a separate request, and one packet more than the limit
  // makes the parse fail while the earlier ones are kept.
  for (size_t i = 0; i < kMaxCompoundPackets + 1; ++i) write_pli(plis, {1, uint32_t(i)});
  Compound c;
  EXPECT_FALSE(parse_compound(plis, c));
  EXPECT_EQ(c.plis.size(), kMaxCompoundPackets);

  // Tests both sides of the limit: the largest allowed count parses, and one more is refused
  // without leaving a feedback entry.
  for (size_t count : {kMaxFeedbackStatus, kMaxFeedbackStatus + 1}) {
    TransportFeedback fb;
    fb.arrivals.assign(count, std::nullopt);
    fb.arrivals.back() = 250;
    std::vector<uint8_t> out;
    write_transport_feedback(out, fb);
    Compound got;
    EXPECT_EQ(parse_compound(out, got), count == kMaxFeedbackStatus) << count;
    EXPECT_EQ(got.feedback.size(), count == kMaxFeedbackStatus ? 1u : 0u);
  }
  // 40 bytes that claim 65,535 statuses in a few run-length chunks, 1,500 times in 60 KB: this
  // once made 98 million arrivals (1.5 GB) out of one datagram.
  std::vector<uint8_t> one = {0x8f, kRTPFB, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  // 0x1fff is a run of 8,191 lost packets. Eight of them give 65,528, and the final run of 7 makes
  // up the claimed 65,535.
  for (int i = 0; i < 8; ++i) one.insert(one.end(), {0x1f, 0xff});
  one.insert(one.end(), {0x00, 0x07, 0, 0});
  ASSERT_EQ(one.size(), 40u);
  std::vector<uint8_t> flood;
  for (int i = 0; i < 1500; ++i) flood.insert(flood.end(), one.begin(), one.end());
  Compound none;
  EXPECT_FALSE(parse_compound(flood, none));
  EXPECT_TRUE(none.feedback.empty());

  std::vector<uint8_t> nacks;
  write_nack(nacks, {1, 0x22, {10, 11, 12}});
  write_nack(nacks, {1, 0x33, {5}});
  write_nack(nacks, {1, 0x22, {12, 9, 10, 30}});
  for (int i = 0; i < 20; ++i) write_nack(nacks, {1, 0x22, {11}});
  Compound got;
  // All 23 NACK packets must fit under kMaxCompoundPackets for this to succeed.
  ASSERT_TRUE(parse_compound(nacks, got));
  ASSERT_EQ(got.nacks.size(), 2u);
  EXPECT_EQ(got.nacks[0].media_ssrc, 0x22u);
  // Requests for one media SSRC merge in order of first appearance: 12 and 10 are already listed,
  // so the third packet adds just 9 and 30.
  EXPECT_EQ(got.nacks[0].seqs, (std::vector<uint16_t>{10, 11, 12, 9, 30}));
  EXPECT_EQ(got.nacks[1].seqs, (std::vector<uint16_t>{5}));
}

}  // namespace
}  // namespace tv::rtc::rtp

// A publisher's RTP packet on its way to a viewer: the extension ids rewritten in place to the
// canonical numbering, an RTX packet (payload type 97) unwrapped into the original it carries,
// the header parsed, its payload looked at for a key frame, and the viewer's packet built from it.
//
// Input: 6 bytes of the publisher's ids and 6 of the viewer's (one per extension we know, 0 for
// none), one byte of mid length (mod 32) and the mid, then the packet.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "relay/rtp_packet.h"
#include "rtc/media.h"
#include "rtc/rtp.h"

using namespace tv::rtc;

namespace {

constexpr uint8_t kRtxPt = 97, kMediaPt = 96;
constexpr uint32_t kMediaSsrc = 0x1234;

const char* const kUris[rtp::kExtCount] = {
    "urn:ietf:params:rtp-hdrext:sdes:mid",
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time",
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
    "urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "urn:ietf:params:rtp-hdrext:toffset",
    "urn:3gpp:video-orientation",
};

// One id names one extension, as in every negotiated map.
rtp::ExtMap map_of(const uint8_t* ids) {
  rtp::ExtMap m;
  for (int i = 0; i < rtp::kExtCount; ++i)
    if (ids[i] && m.by_id[ids[i]] == rtp::Ext::kNone) m.add(ids[i], kUris[i]);
  return m;
}

// Every element the walk sees in the packet's extension block.
bool elements(std::span<const uint8_t> p, std::vector<rtp::ExtElement>& out) {
  if (p.size() < 12) return false;
  size_t at = 12 + 4u * (p[0] & 0x0f);
  if (!(p[0] & 0x10)) return at <= p.size();
  if (at + 4 > p.size()) return false;
  const size_t len = 4u * rtp::be16(&p[at + 2]);
  if (at + 4 + len > p.size()) return false;
  return rtp::parse_extensions(rtp::be16(&p[at]), p.subspan(at + 4, len), out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const rtp::ExtMap publisher = map_of(data), viewer = map_of(data + 6);
  const size_t mid_len = std::min<size_t>(data[12] % 32, size - 13);
  const std::string mid(reinterpret_cast<const char*>(data + 13), mid_len);
  std::vector<uint8_t> bytes(data + 13 + mid_len, data + size);

  const size_t before = bytes.size();
  if (!rtp::canonicalize_extensions(bytes, publisher)) return 0;
  FUZZ_CHECK(bytes.size() == before);
  // Only canonical ids (or padding) are left.
  std::vector<rtp::ExtElement> els;
  if (elements(bytes, els)) {
    for (const auto& e : els) FUZZ_CHECK(e.id >= 1 && e.id <= rtp::kExtCount);
  }
  for (int e = 1; e <= rtp::kExtCount; ++e) {
    if (auto found = rtp::find_extension(bytes, rtp::Ext(e))) {
      FUZZ_CHECK(found->data >= bytes.data() && found->data + found->size <= bytes.data() + bytes.size());
    }
  }

  std::vector<uint8_t> rtx;
  if ((bytes[1] & 0x7f) == kRtxPt) {
    rtx = bytes;
    if (!rtp::rtx_unwrap(bytes, kMediaPt, kMediaSsrc)) {
      FUZZ_CHECK(bytes == rtx);
      return 0;
    }
    // The original: its sequence number from the RTX payload's first two bytes, the media
    // payload type and SSRC, the marker, timestamp, extensions and padding as they were.
    auto r = tv::sfu::relay::RtpPacket::Parse(rtx);
    FUZZ_CHECK(r.ok() && r.value()->payload().size() >= 2);
    FUZZ_CHECK(bytes.size() + 2 == rtx.size());
    FUZZ_CHECK((bytes[1] & 0x7f) == kMediaPt && (bytes[1] & 0x80) == (rtx[1] & 0x80));
    FUZZ_CHECK(rtp::be16(&bytes[2]) == rtp::be16(r.value()->payload().data()));
    FUZZ_CHECK(rtp::be32(&bytes[8]) == kMediaSsrc);
    FUZZ_CHECK(std::equal(bytes.begin() + 4, bytes.begin() + 8, rtx.begin() + 4));
  }

  auto parsed = tv::sfu::relay::RtpPacket::Parse(bytes);
  if (!parsed) return 0;
  const auto& pkt = *parsed.value();
  FUZZ_CHECK(pkt.header_size() + pkt.payload().size() <= bytes.size());
  (void)rtp::h264_starts_key_frame(pkt.payload());
  if (!rtx.empty()) {
    const auto r = tv::sfu::relay::RtpPacket::Parse(rtx).value();
    FUZZ_CHECK(pkt.header_size() == r->header_size());
    FUZZ_CHECK(std::equal(pkt.payload().begin(), pkt.payload().end(), r->payload().begin() + 2, r->payload().end()));
  }

  ViewerTrack track({2222, 90000, "cn"}, [](bool) {});
  track.bind(nullptr, 111, mid, viewer);
  const std::vector<uint8_t> out = track.build(pkt, 4242, 90000, 17, 1'700'000'000'000'000ull);
  auto again = tv::sfu::relay::RtpPacket::Parse(out);
  FUZZ_CHECK(again.ok());
  const auto& v = *again.value();
  FUZZ_CHECK(v.ssrc() == 2222 && v.payload_type() == 111 && v.sequence_number() == 4242);
  FUZZ_CHECK(std::equal(v.payload().begin(), v.payload().end(), pkt.payload().begin(), pkt.payload().end()));
  els.clear();
  FUZZ_CHECK(elements(out, els));
  for (const auto& e : els) FUZZ_CHECK(viewer.by_id[e.id] != rtp::Ext::kNone);
  return 0;
}

/*
 * Reads, rewrites and builds RTP header extensions and RTCP packets in plain byte buffers. On the
 * RTP side, layout finds the header's parts and walk steps through the extension elements;
 * canonicalize_extensions uses both to replace negotiated ids with Ext values, which
 * find_extension then looks for. On the RTCP side, parse_compound sorts a datagram into a
 * Compound, and the write_ functions append packets to a vector the caller may already have
 * filled. Parsers check lengths before they read and return false on malformed input, though
 * output gathered up to that point stays in place.
 */
#include "rtc/rtp.h"

#include <algorithm>
#include <cstring>

namespace tv::rtc::rtp {

Ext ext_from_uri(const std::string& uri) {
  if (uri == "urn:ietf:params:rtp-hdrext:sdes:mid") return Ext::kMid;
  if (uri == "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time") return Ext::kAbsSendTime;
  if (uri == "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01") return Ext::kTransportCc;
  if (uri == "urn:ietf:params:rtp-hdrext:ssrc-audio-level") return Ext::kAudioLevel;
  if (uri == "urn:ietf:params:rtp-hdrext:toffset") return Ext::kToffset;
  if (uri == "urn:3gpp:video-orientation") return Ext::kVideoOrientation;
  return Ext::kNone;
}

// Ids outside 1 to 255 and URIs that ext_from_uri doesn't know are dropped, so their by_id entry
// is left alone and canonicalize_extensions blanks such elements. Since id 0 is refused, a zero in
// id_of can mean "not negotiated", which empty() relies on.
void ExtMap::add(int id, const std::string& uri) {
  Ext e = ext_from_uri(uri);
  if (id < 1 || id > 255 || e == Ext::kNone) return;
  by_id[id] = e;
  id_of[static_cast<int>(e)] = static_cast<uint8_t>(id);
}

bool ExtMap::empty() const {
  for (int i = 1; i <= kExtCount; ++i)
    if (id_of[i]) return false;
  return true;
}

namespace {

// Walks a block, calling fn(id, header_offset, header_len, data_offset, size) for every element.
template <class Fn>
bool walk(uint16_t profile, std::span<const uint8_t> b, Fn&& fn) {
  const bool one_byte = profile == 0xBEDE;
  const bool two_byte = (profile & 0xFFF0) == 0x1000;
  if (!one_byte && !two_byte) return true;  // unknown profile: no elements we know
  size_t at = 0;
  while (at < b.size()) {
    if (b[at] == 0) {  // padding
      ++at;
      continue;
    }
    size_t hdr, len;
    uint8_t id;
    if (one_byte) {
      id = b[at] >> 4;
      if (id == 15) return true;  // reserved: stop
      len = (b[at] & 0x0f) + 1u;
      hdr = 1;
    } else {
      if (at + 2 > b.size()) return false;
      id = b[at];
      len = b[at + 1];
      hdr = 2;
    }
    if (at + hdr + len > b.size()) return false;
    // Id, header size and length are already in locals here, so fn may overwrite the element's
    // bytes without derailing the walk.
    fn(id, at, hdr, at + hdr, len);
    at += hdr + len;
  }
  return true;
}

struct HeaderLayout {
  size_t ext_at = 0;  // offset of the profile word, 0 without an extension
  size_t body_at = 0, body_len = 0;
};

// Checks version and bounds and locates the extension. A first byte of 0x92 means version 2, an
// extension and two CSRCs, so the profile word is at 12 + 8 = 20 and the body at 24. Offsets are
// at least 12, which frees 0 to mean "no extension".
bool layout(std::span<const uint8_t> p, HeaderLayout& l) {
  if (p.size() < 12 || (p[0] >> 6) != 2) return false;
  size_t at = 12 + 4u * (p[0] & 0x0f);
  if (at > p.size()) return false;
  if (p[0] & 0x10) {
    if (at + 4 > p.size()) return false;
    l.ext_at = at;
    l.body_at = at + 4;
    l.body_len = 4u * be16(&p[at + 2]);
    if (l.body_at + l.body_len > p.size()) return false;
  }
  return true;
}

// The RTCP length field counts 32-bit words after the first one. Writers that can't know it yet
// pass 0 and patch bytes 2 and 3 once the packet is complete. The low five bits of the first byte
// hold either a block count or a feedback format.
void header(std::vector<uint8_t>& out, uint8_t count, uint8_t pt, size_t words_after) {
  out.push_back(uint8_t(0x80 | (count & 0x1f)));
  out.push_back(pt);
  out.push_back(uint8_t(words_after >> 8));
  out.push_back(uint8_t(words_after));
}

void push32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void push16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

void push_block(std::vector<uint8_t>& out, const ReportBlock& b) {
  push32(out, b.ssrc);
  // The loss count is a signed 24-bit field sharing a word with the fraction. Clamping first keeps
  // a large value from wrapping into the opposite sign; -1 becomes 0xffffff.
  uint32_t lost = static_cast<uint32_t>(std::clamp<int32_t>(b.cumulative_lost, -0x800000, 0x7fffff)) & 0xffffff;
  push32(out, uint32_t(b.fraction_lost) << 24 | lost);
  push32(out, b.highest_seq);
  push32(out, b.jitter);
  push32(out, b.lsr);
  push32(out, b.dlsr);
}

ReportBlock read_block(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = be32(p);
  b.fraction_lost = p[4];
  uint32_t lost = be32(p + 4) & 0xffffff;
  // Bit 23 is the sign, so it is extended by hand: 0xffffff reads back as -1.
  b.cumulative_lost = (lost & 0x800000) ? int32_t(lost | 0xff000000u) : int32_t(lost);
  b.highest_seq = be32(p + 8);
  b.jitter = be32(p + 12);
  b.lsr = be32(p + 16);
  b.dlsr = be32(p + 20);
  return b;
}

// Works in two passes, because the deltas come after all the status chunks: first one symbol per
// packet is expanded, then the symbols tell how many delta bytes each packet has. Arrivals end up
// in microseconds relative to the reference time, with nullopt for packets not received.
bool parse_feedback(const uint8_t* p, size_t len, TransportFeedback& fb) {
  // p points at the sender SSRC; len counts bytes from there.
  if (len < 16) return false;
  fb.sender_ssrc = be32(p);
  fb.media_ssrc = be32(p + 4);
  fb.base_seq = be16(p + 8);
  const size_t count = be16(p + 10);
  uint32_t ref = uint32_t(p[12]) << 16 | uint32_t(p[13]) << 8 | p[14];
  fb.reference_time = (ref & 0x800000) ? int32_t(ref | 0xff000000u) : int32_t(ref);
  fb.fb_count = p[15];
  if (count > kMaxFeedbackStatus) return false;
  size_t at = 16;
  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  while (symbols.size() < count) {
    if (at + 2 > len) return false;
    uint16_t c = be16(p + at);
    at += 2;
    // Run-length chunk: 0x2005 is symbol 1 repeated 5 times. The run is cut at count, so a long
    // one can't grow the list beyond the announced packets.
    if ((c & 0x8000) == 0) {
      uint8_t s = (c >> 13) & 3;
      size_t run = c & 0x1fff;
      for (size_t i = 0; i < run && symbols.size() < count; ++i) symbols.push_back(s);
    } else if ((c & 0x4000) == 0) {
      // One-bit vector of 14 symbols, highest bit first; the last chunk may carry unused ones,
      // which the count check skips.
      for (int i = 13; i >= 0 && symbols.size() < count; --i) symbols.push_back((c >> i) & 1);
    } else {
      for (int i = 6; i >= 0 && symbols.size() < count; --i) symbols.push_back((c >> (2 * i)) & 3);
    }
  }
  int64_t t = 0;
  fb.arrivals.clear();
  for (uint8_t s : symbols) {
    if (s == 0) {
      fb.arrivals.push_back(std::nullopt);
      continue;
    }
    if (s == 1) {
      if (at + 1 > len) return false;
      // Small deltas are one unsigned byte, the others two signed bytes, so t can move backwards
      // when packets arrived out of order.
      t += int64_t(p[at]) * 250;
      at += 1;
    } else {
      if (at + 2 > len) return false;
      t += int64_t(int16_t(be16(p + at))) * 250;
      at += 2;
    }
    fb.arrivals.push_back(t);
  }
  return true;
}

}  // namespace

// Elements are appended to out and point into body, so they are valid only as long as that buffer
// is.
bool parse_extensions(uint16_t profile, std::span<const uint8_t> body, std::vector<ExtElement>& out) {
  return walk(profile, body, [&](uint8_t id, size_t, size_t, size_t data, size_t len) {
    out.push_back({id, body.data() + data, len});
  });
}

// Rewrites ids in place and keeps the packet's size. Unknown elements are zeroed whole, header
// included, which turns them into padding that walk skips.
bool canonicalize_extensions(std::vector<uint8_t>& p, const ExtMap& from) {
  HeaderLayout l;
  if (!layout(p, l)) return false;
  if (!l.ext_at) return true;
  const uint16_t profile = be16(&p[l.ext_at]);
  const bool one_byte = profile == 0xBEDE;
  std::span<uint8_t> body(p.data() + l.body_at, l.body_len);
  return walk(profile, body, [&](uint8_t id, size_t h, size_t hl, size_t, size_t len) {
    Ext e = from.by_id[id];
    if (e == Ext::kNone) {
      std::fill(body.begin() + h, body.begin() + h + hl + len, 0);
      return;
    }
    const auto canon = static_cast<uint8_t>(e);
    // The one-byte header keeps its length in the low four bits, so only the upper half changes.
    if (one_byte) body[h] = uint8_t(canon << 4 | (body[h] & 0x0f));
    else body[h] = canon;
  });
}

// Compares against Ext values, not negotiated ids, so the packet must have gone through
// canonicalize_extensions first. The first match wins, and the result points into p.
std::optional<ExtElement> find_extension(std::span<const uint8_t> p, Ext which) {
  HeaderLayout l;
  if (!layout(p, l) || !l.ext_at) return std::nullopt;
  std::optional<ExtElement> found;
  walk(be16(&p[l.ext_at]), p.subspan(l.body_at, l.body_len), [&](uint8_t id, size_t, size_t, size_t data, size_t len) {
    if (!found && id == static_cast<uint8_t>(which)) found = ExtElement{id, p.data() + l.body_at + data, len};
  });
  return found;
}

namespace {
// The profile word covers the whole block, so a single element with an id above 14, or with no
// data or over 16 bytes, moves all of them to the two-byte form.
bool one_byte_form(const ExtElement* els, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (els[i].id < 1 || els[i].id > 14 || els[i].size < 1 || els[i].size > 16) return false;
  return true;
}
}  // namespace

// Includes the 4-byte block header and rounds up to whole words: with one-byte headers, elements
// of 3 and 1 bytes take 4 + 4 + 2 = 10, rounded to 12.
size_t extension_block_size(const ExtElement* els, size_t n) {
  if (n == 0) return 0;
  const bool one_byte = one_byte_form(els, n);
  size_t size = 4;
  for (size_t i = 0; i < n; ++i) size += (one_byte ? 1 : 2) + std::min<size_t>(els[i].size, 255);
  return (size + 3) / 4 * 4;
}

// out must have room for extension_block_size bytes. Both functions choose the form and cap
// lengths at 255 the same way; change them together or the block no longer fits its buffer.
size_t write_extension_block(uint8_t* out, const ExtElement* els, size_t n) {
  if (n == 0) return 0;
  const bool one_byte = one_byte_form(els, n);
  const size_t total = extension_block_size(els, n);
  put16(out, one_byte ? 0xBEDE : 0x1000);
  put16(out + 2, uint16_t((total - 4) / 4));
  size_t at = 4;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = std::min<size_t>(els[i].size, 255);
    if (one_byte) {
      out[at++] = uint8_t(els[i].id << 4 | (len - 1));
    } else {
      out[at++] = els[i].id;
      out[at++] = uint8_t(len);
    }
    std::memcpy(out + at, els[i].data, len);
    at += len;
  }
  std::memset(out + at, 0, total - at);
  return total;
}

// The elements' data must not point into out, because the resize can move its storage.
void append_extension_block(std::vector<uint8_t>& out, const std::vector<ExtElement>& els) {
  const size_t start = out.size();
  out.resize(start + extension_block_size(els.data(), els.size()));
  write_extension_block(out.data() + start, els.data(), els.size());
}

// Turns a retransmission back into the media packet: the first two payload bytes are the original
// sequence number, which goes into the header before payload type and SSRC are restored. The
// marker bit is kept.
bool rtx_unwrap(std::vector<uint8_t>& p, uint8_t media_pt, uint32_t media_ssrc) {
  HeaderLayout l;
  if (!layout(p, l)) return false;
  const size_t header = l.ext_at ? l.body_at + l.body_len : 12 + 4u * (p[0] & 0x0f);
  size_t padding = 0;
  if (p[0] & 0x20) {
    // The last byte counts itself as padding, so 0 is invalid. The padding stays on the packet but
    // must not be mistaken for the two sequence bytes.
    padding = p.back();
    if (padding == 0 || header + padding > p.size()) return false;
  }
  if (p.size() - header - padding < 2) return false;
  const uint16_t original = be16(&p[header]);
  p.erase(p.begin() + std::ptrdiff_t(header), p.begin() + std::ptrdiff_t(header + 2));
  put16(&p[2], original);
  p[1] = uint8_t((p[1] & 0x80) | (media_pt & 0x7f));
  put32(&p[8], media_ssrc);
  return true;
}

// An SPS counts as a start as well as an IDR slice. Aggregates are searched unit by unit, and a
// fragment counts only if it carries the start bit: 0x7C 0x85 is a fragment starting an IDR slice,
// 0x7C 0x05 a later piece.
bool h264_starts_key_frame(std::span<const uint8_t> p) {
  constexpr uint8_t kIdr = 5, kSps = 7, kStapA = 24, kFuA = 28;
  if (p.empty()) return false;
  const uint8_t type = p[0] & 0x1f;
  if (type == kIdr || type == kSps) return true;
  if (type == kStapA) {
    for (size_t at = 1; at + 3 <= p.size();) {
      const size_t len = be16(&p[at]);
      if (len == 0 || at + 2 + len > p.size()) return false;
      const uint8_t nal = p[at + 2] & 0x1f;
      if (nal == kIdr || nal == kSps) return true;
      at += 2 + len;
    }
    return false;
  }
  return type == kFuA && p.size() >= 2 && (p[1] & 0x80) && (p[1] & 0x1f) == kIdr;
}

// Seconds in 24-bit fixed point with 18 fraction bits, wrapping every 64 s: 1500000 µs gives
// 0x60000. The shift fits 64 bits for us below 2^46.
uint32_t abs_send_time(uint64_t us) { return uint32_t(((us << 18) / 1000000) & 0xffffff); }

// 2208988800 is the number of seconds from 1900 to 1970. The remainder is scaled to 2^32, so half
// a second gives 0x80000000.
uint64_t ntp_from_unix_us(uint64_t us) {
  const uint64_t secs = us / 1000000 + 2208988800ull;
  const uint64_t frac = ((us % 1000000) << 32) / 1000000;
  return secs << 32 | frac;
}

namespace {

bool parse_packets(std::span<const uint8_t> p, Compound& out) {
  size_t at = 0, packets = 0;
  while (at < p.size()) {
    if (++packets > kMaxCompoundPackets) return false;
    if (at + 4 > p.size() || (p[at] >> 6) != 2) return false;
    // The field is words minus one, so 7 means 32 bytes. It also makes len at least 4, so the loop
    // always moves forward.
    const size_t len = (size_t(be16(&p[at + 2])) + 1) * 4;
    if (at + len > p.size()) return false;
    const uint8_t count = p[at] & 0x1f;
    const uint8_t pt = p[at + 1];
    const uint8_t* d = p.data() + at;
    switch (pt) {
      case kSR: {
        // Block counts come from the wire, so the length must cover them before any is read: one
        // block needs 28 + 24 = 52 bytes.
        if (len < 28 + 24u * count) return false;
        SenderReport sr;
        sr.ssrc = be32(d + 4);
        sr.ntp = uint64_t(be32(d + 8)) << 32 | be32(d + 12);
        sr.rtp_ts = be32(d + 16);
        sr.packets = be32(d + 20);
        sr.octets = be32(d + 24);
        for (int i = 0; i < count; ++i) sr.blocks.push_back(read_block(d + 28 + 24 * i));
        out.srs.push_back(std::move(sr));
        break;
      }
      case kRR: {
        if (len < 8 + 24u * count) return false;
        ReceiverReport rr;
        rr.ssrc = be32(d + 4);
        for (int i = 0; i < count; ++i) rr.blocks.push_back(read_block(d + 8 + 24 * i));
        out.rrs.push_back(std::move(rr));
        break;
      }
      case kSDES:
        ++out.sdes;
        break;
      case kRTPFB:
        if (len < 12) return false;
        if (count == 1) {
          // Requests for one media SSRC are merged into a single Nack, which keeps the sender SSRC
          // of the first.
          auto same = std::find_if(out.nacks.begin(), out.nacks.end(),
                                   [&](const Nack& n) { return n.media_ssrc == be32(d + 8); });
          Nack& n = same != out.nacks.end() ? *same : out.nacks.emplace_back(Nack{be32(d + 4), be32(d + 8), {}});
          for (size_t f = 12; f + 4 <= len; f += 4) {
            uint16_t pid = be16(d + f), blp = be16(d + f + 2);
            n.seqs.push_back(pid);
            // Bit b stands for pid + b + 1, modulo 2^16: pid 65535 with blp 1 asks for 65535 and
            // 0.
            for (int b = 0; b < 16; ++b)
              if (blp & (1u << b)) n.seqs.push_back(uint16_t(pid + b + 1));
          }
        } else if (count == 15) {
          TransportFeedback fb;
          if (!parse_feedback(d + 4, len - 4, fb)) return false;
          out.feedback.push_back(std::move(fb));
        } else {
          ++out.other;
        }
        break;
      case kPSFB:
        if (len < 12) return false;
        if (count == 1) out.plis.push_back({be32(d + 4), be32(d + 8)});
        else if (count == 4) ++out.fir;
        else ++out.other;
        break;
      default:
        ++out.other;
        break;
    }
    at += len;
  }
  return true;
}

// Each sequence number once per Nack, where it was first asked for.
void dedupe(std::vector<Nack>& nacks) {
  if (nacks.empty()) return;
  std::vector<bool> seen(65536);
  for (auto& n : nacks) {
    // Sequence numbers belong to their own media stream, so the bitmap is cleared between Nacks.
    std::fill(seen.begin(), seen.end(), false);
    std::erase_if(n.seqs, [&](uint16_t s) {
      if (seen[s]) return true;
      seen[s] = true;
      return false;
    });
  }
}

}  // namespace

// Adds to whatever out already holds. Duplicates are removed after parsing because merged requests
// can overlap across packets, and this happens even when parsing fails.
bool parse_compound(std::span<const uint8_t> p, Compound& out) {
  const bool ok = parse_packets(p, out);
  dedupe(out.nacks);
  return ok;
}

void write_sr(std::vector<uint8_t>& out, const SenderReport& sr) {
  // The count field has five bits, so blocks past 31 are left out.
  const size_t n = std::min<size_t>(sr.blocks.size(), 31);
  header(out, uint8_t(n), kSR, 6 + 6 * n);
  push32(out, sr.ssrc);
  push32(out, uint32_t(sr.ntp >> 32));
  push32(out, uint32_t(sr.ntp));
  push32(out, sr.rtp_ts);
  push32(out, sr.packets);
  push32(out, sr.octets);
  for (size_t i = 0; i < n; ++i) push_block(out, sr.blocks[i]);
}

void write_rr(std::vector<uint8_t>& out, const ReceiverReport& rr) {
  const size_t n = std::min<size_t>(rr.blocks.size(), 31);
  header(out, uint8_t(n), kRR, 1 + 6 * n);
  push32(out, rr.ssrc);
  for (size_t i = 0; i < n; ++i) push_block(out, rr.blocks[i]);
}

void write_sdes(std::vector<uint8_t>& out, const std::vector<std::pair<uint32_t, std::string>>& cnames) {
  const size_t start = out.size();
  header(out, uint8_t(std::min<size_t>(cnames.size(), 31)), kSDES, 0);
  for (size_t i = 0; i < cnames.size() && i < 31; ++i) {
    const size_t chunk = out.size();
    push32(out, cnames[i].first);
    const std::string& c = cnames[i].second;
    const size_t len = std::min<size_t>(c.size(), 255);
    out.push_back(1);
    out.push_back(uint8_t(len));
    out.insert(out.end(), c.begin(), c.begin() + len);
    // Each chunk needs at least one zero and must end on a word boundary counted from its own
    // start: a two-character name makes 4 + 2 + 2 + 1 = 9 bytes, padded to 12.
    out.push_back(0);  // end of items
    while ((out.size() - chunk) % 4) out.push_back(0);
  }
  put16(&out[start + 2], uint16_t((out.size() - start) / 4 - 1));
}

void write_pli(std::vector<uint8_t>& out, const Pli& pli) {
  header(out, 1, kPSFB, 2);
  push32(out, pli.sender_ssrc);
  push32(out, pli.media_ssrc);
}

// Packs numbers in the order given, so ascending input is the most compact. From 10, 11, 26, 27
// comes pid 10 with blp 0x8001, then pid 27 on its own.
void write_nack(std::vector<uint8_t>& out, const Nack& nack) {
  std::vector<uint16_t> seqs = nack.seqs;
  std::vector<std::pair<uint16_t, uint16_t>> fci;
  for (size_t i = 0; i < seqs.size();) {
    uint16_t pid = seqs[i++], blp = 0;
    while (i < seqs.size()) {
      // The 16-bit difference survives wraparound, and a number behind pid comes out large and
      // starts a new entry.
      uint16_t d = uint16_t(seqs[i] - pid);
      if (d == 0) {
        ++i;
        continue;
      }
      if (d > 16) break;
      blp |= uint16_t(1u << (d - 1));
      ++i;
    }
    fci.push_back({pid, blp});
  }
  header(out, 1, kRTPFB, 2 + fci.size());
  push32(out, nack.sender_ssrc);
  push32(out, nack.media_ssrc);
  for (auto [pid, blp] : fci) {
    push16(out, pid);
    push16(out, blp);
  }
}

void write_transport_feedback(std::vector<uint8_t>& out, const TransportFeedback& fb) {
  const size_t start = out.size();
  const size_t count = std::min<size_t>(fb.arrivals.size(), 0xffff);
  header(out, 15, kRTPFB, 0);
  push32(out, fb.sender_ssrc);
  push32(out, fb.media_ssrc);
  push16(out, fb.base_seq);
  push16(out, uint16_t(count));
  const uint32_t ref = uint32_t(fb.reference_time) & 0xffffff;
  out.push_back(uint8_t(ref >> 16));
  out.push_back(uint8_t(ref >> 8));
  out.push_back(uint8_t(ref));
  out.push_back(fb.fb_count);
  // Symbols and deltas (250 µs ticks, each relative to the previous received packet).
  std::vector<uint8_t> symbols(count);
  std::vector<int32_t> deltas;
  int64_t prev = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!fb.arrivals[i]) continue;
    // Rounds down for negative times too, where plain division would round toward zero: -1 µs
    // becomes tick -1.
    const int64_t ticks = *fb.arrivals[i] >= 0 ? *fb.arrivals[i] / 250 : -((-*fb.arrivals[i] + 249) / 250);
    int64_t d = std::clamp<int64_t>(ticks - prev, -32768, 32767);
    // Advances by the clamped delta, the value a receiver will add up, so later packets make up
    // for what the clamp cut off.
    prev += d;
    symbols[i] = (d >= 0 && d <= 255) ? 1 : 2;
    deltas.push_back(int32_t(d));
  }
  // Two-bit status vector chunks, seven symbols each.
  for (size_t i = 0; i < count; i += 7) {
    uint16_t c = 0xC000;
    // The first symbol takes the highest pair of bits: symbols 1, 0, 2 give 0xC000 + 0x1000 +
    // 0x0200 = 0xD200. Unused places stay 0.
    for (size_t k = 0; k < 7 && i + k < count; ++k) c |= uint16_t(symbols[i + k] << (2 * (6 - k)));
    push16(out, c);
  }
  size_t di = 0;
  for (size_t i = 0; i < count; ++i) {
    if (symbols[i] == 1) out.push_back(uint8_t(deltas[di++]));
    else if (symbols[i] == 2) push16(out, uint16_t(int16_t(deltas[di++])));
  }
  // RTCP padding (P bit, last byte the padding length), as receivers of this format expect.
  const size_t pad = (4 - (out.size() - start) % 4) % 4;
  if (pad) {
    for (size_t i = 1; i < pad; ++i) out.push_back(0);
    out.push_back(uint8_t(pad));
    out[start] |= 0x20;
  }
  // Patched last so that the length includes the padding.
  put16(&out[start + 2], uint16_t((out.size() - start) / 4 - 1));
}

}  // namespace tv::rtc::rtp

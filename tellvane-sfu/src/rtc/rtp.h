#pragma once
// RTP header extensions and compound RTCP (SR, RR, SDES, PLI, generic NACK, transport-wide
// congestion-control feedback): parsing and writing, no state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tv::rtc::rtp {

// The header extensions we understand, by URI; index into the canonical id space (1..kExtCount).
enum class Ext : uint8_t { kNone = 0, kMid = 1, kAbsSendTime, kTransportCc, kAudioLevel, kToffset, kVideoOrientation };
inline constexpr int kExtCount = 6;
Ext ext_from_uri(const std::string& uri);

// id -> Ext for one negotiated map (ids 1..255).
struct ExtMap {
  Ext by_id[256] = {};
  uint8_t id_of[kExtCount + 1] = {};  // 0: not negotiated
  void add(int id, const std::string& uri);
  bool empty() const;
};

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

struct ExtElement {
  uint8_t id = 0;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Elements of a one-byte (0xBEDE) or two-byte (0x100x) extension block; false if malformed.
bool parse_extensions(uint16_t profile, std::span<const uint8_t> body, std::vector<ExtElement>& out);

// Rewrites a plain RTP packet's extension ids in place from `from` to canonical ids (Ext values);
// elements that `from` does not name become padding. Returns false when the header is malformed.
bool canonicalize_extensions(std::vector<uint8_t>& packet, const ExtMap& from);

// Finds an element by canonical id in a canonicalized packet.
std::optional<ExtElement> find_extension(std::span<const uint8_t> packet, Ext which);

// Appends an extension block (profile, length, elements, padding); one-byte form when every id
// is 1..14 and every element 1..16 bytes, else two-byte form. Nothing when `elements` is empty.
void append_extension_block(std::vector<uint8_t>& out, const std::vector<ExtElement>& elements);
// The same block written at `out`: its size, which extension_block_size gives beforehand.
size_t extension_block_size(const ExtElement* elements, size_t n);
size_t write_extension_block(uint8_t* out, const ExtElement* elements, size_t n);

// Turns a plain RTX packet (RFC 4588) into the packet it carries, in place: the original
// sequence number from the payload's first two bytes, `media_pt` (the marker bit kept) and
// `media_ssrc`; extensions and padding stay. False, with the packet unchanged, when it carries
// no original (padding only) or is malformed.
bool rtx_unwrap(std::vector<uint8_t>& packet, uint8_t media_pt, uint32_t media_ssrc);

// True when an H.264 RTP payload (RFC 6184, packetization mode 1) begins a key frame: an IDR
// slice or a sequence parameter set, alone, inside a STAP-A, or as the first fragment of an FU-A.
bool h264_starts_key_frame(std::span<const uint8_t> payload);

// 24-bit abs-send-time (6.18 fixed-point seconds) of a time in microseconds.
uint32_t abs_send_time(uint64_t us);

// ---- RTCP ----

inline constexpr uint8_t kSR = 200, kRR = 201, kSDES = 202, kBYE = 203, kRTPFB = 205, kPSFB = 206;

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24-bit signed
  uint32_t highest_seq = 0;     // extended
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;
  uint32_t rtp_ts = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
  std::vector<ReportBlock> blocks;
};

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;
};

struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> seqs;  // every sequence number asked for
};

struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
};

// One transport-wide feedback: received packets by transport sequence number.
struct TransportFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_seq = 0;
  uint8_t fb_count = 0;
  int32_t reference_time = 0;  // multiples of 64 ms, 24-bit signed
  // For base_seq + i: arrival in microseconds relative to reference_time*64ms, or nullopt when lost.
  std::vector<std::optional<int64_t>> arrivals;
};

struct Compound {
  std::vector<SenderReport> srs;
  std::vector<ReceiverReport> rrs;
  std::vector<Nack> nacks;
  std::vector<Pli> plis;
  std::vector<TransportFeedback> feedback;
  int fir = 0, sdes = 0, other = 0;
};

// What one compound packet may hold, so what a peer puts in one datagram is never multiplied
// into more work or memory: packets in the compound, and packet statuses in one transport-wide
// feedback (ours report at most 0x2000).
inline constexpr size_t kMaxCompoundPackets = 32;
inline constexpr size_t kMaxFeedbackStatus = 0x2000;

// Every packet of a compound RTCP packet; stops at the first malformed one, or at the first
// beyond kMaxCompoundPackets (returns false). NACKs for one media SSRC come out as one Nack
// that asks for each sequence number once, in the order first asked.
bool parse_compound(std::span<const uint8_t> packet, Compound& out);

void write_sr(std::vector<uint8_t>& out, const SenderReport& sr);
void write_rr(std::vector<uint8_t>& out, const ReceiverReport& rr);
// One chunk per (ssrc, cname) with a CNAME item.
void write_sdes(std::vector<uint8_t>& out, const std::vector<std::pair<uint32_t, std::string>>& cnames);
void write_pli(std::vector<uint8_t>& out, const Pli& pli);
void write_nack(std::vector<uint8_t>& out, const Nack& nack);
// Deltas that do not fit 16 bits (250 µs units) are clamped.
void write_transport_feedback(std::vector<uint8_t>& out, const TransportFeedback& fb);

// NTP time (seconds since 1900 in 32.32 fixed point) of a system-clock time in microseconds.
uint64_t ntp_from_unix_us(uint64_t us);

}  // namespace tv::rtc::rtp

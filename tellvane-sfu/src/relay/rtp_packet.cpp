/*
 * Checks a packet's lengths from front to back before sharing it, because the accessors index the
 * bytes without checks of their own.
 */
#include "relay/rtp_packet.h"

#include <string>

namespace tv::sfu::relay {

Result<RtpPacketRef> RtpPacket::Parse(std::vector<std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 12) return MakeError("rtp: packet of " + std::to_string(n) + " bytes is shorter than its header");
  if ((bytes[0] >> 6) != 2) return MakeError("rtp: unsupported version " + std::to_string(bytes[0] >> 6));
  auto p = std::make_shared<RtpPacket>(Token{}, std::move(bytes));
  const auto& b = p->bytes_;
  // With b[0] = 0x92 there are two CSRCs, so at = 20; an extension of one word then has its body
  // at 24 and ends at 28.
  std::size_t at = 12 + 4 * p->csrc_count();
  if (at > n) return MakeError("rtp: CSRC list runs past the packet");
  if (p->has_extension()) {
    if (at + 4 > n) return MakeError("rtp: header extension runs past the packet");
    p->ext_profile_ = static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
    std::size_t words = static_cast<std::size_t>(b[at + 2] << 8 | b[at + 3]);
    p->ext_offset_ = at + 4;
    p->ext_size_ = 4 * words;
    at = p->ext_offset_ + p->ext_size_;
    if (at > n) return MakeError("rtp: header extension runs past the packet");
  }
  std::size_t padding = 0;
  if ((b[0] & 0x20) != 0) {
    padding = b[n - 1];
    // The count includes its own byte, so zero is invalid. Padding may fill everything after the
    // header, leaving an empty payload.
    if (padding == 0 || at + padding > n) return MakeError("rtp: invalid padding");
  }
  p->header_size_ = at;
  p->payload_size_ = n - at - padding;
  return RtpPacketRef(std::move(p));
}

}  // namespace tv::sfu::relay

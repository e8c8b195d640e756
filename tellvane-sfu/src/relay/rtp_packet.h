#pragma once
// One received RTP packet, shared by reference between the publisher's read loop and every
// viewer's queue. It is never changed after it was made: a viewer writes its own header (its
// SSRC and payload type) in front of the same payload bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "control/error.h"

namespace tv::sfu::relay {

class RtpPacket;
using RtpPacketRef = std::shared_ptr<const RtpPacket>;

class RtpPacket {
 public:
  // Takes the bytes of one plain (already unprotected) RTP packet and parses its header in
  // place: fixed header, CSRC list, header extension, padding. Fails on a malformed packet.
  static Result<RtpPacketRef> Parse(std::vector<std::uint8_t> bytes);

  std::span<const std::uint8_t> data() const { return bytes_; }
  // Fixed header, CSRCs and extension.
  std::span<const std::uint8_t> header() const { return data().first(header_size_); }
  // Payload without padding.
  std::span<const std::uint8_t> payload() const { return data().subspan(header_size_, payload_size_); }
  std::size_t header_size() const { return header_size_; }

  bool marker() const { return (bytes_[1] & 0x80) != 0; }
  std::uint8_t payload_type() const { return bytes_[1] & 0x7f; }
  std::uint16_t sequence_number() const { return static_cast<std::uint16_t>(bytes_[2] << 8 | bytes_[3]); }
  std::uint32_t timestamp() const { return be32(4); }
  std::uint32_t ssrc() const { return be32(8); }
  std::size_t csrc_count() const { return bytes_[0] & 0x0f; }
  bool has_extension() const { return (bytes_[0] & 0x10) != 0; }
  // Profile and body of the header extension (empty without one).
  std::uint16_t extension_profile() const { return ext_profile_; }
  std::span<const std::uint8_t> extension() const { return data().subspan(ext_offset_, ext_size_); }

  // Use Parse.
  struct Token {};
  RtpPacket(Token, std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

 private:
  std::uint32_t be32(std::size_t at) const {
    return std::uint32_t(bytes_[at]) << 24 | std::uint32_t(bytes_[at + 1]) << 16 | std::uint32_t(bytes_[at + 2]) << 8 |
           std::uint32_t(bytes_[at + 3]);
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t header_size_ = 12;
  std::size_t payload_size_ = 0;
  std::size_t ext_offset_ = 0;
  std::size_t ext_size_ = 0;
  std::uint16_t ext_profile_ = 0;
};

}  // namespace tv::sfu::relay

#pragma once
// SRTP/SRTCP protection for one direction of a transport, keyed from DTLS-SRTP.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "control/error.h"

struct srtp_ctx_t_;

namespace tv::rtc {

enum class SrtpProfile { kAeadAes128Gcm, kAes128CmSha1_80 };

// Master key and salt lengths of a profile.
size_t srtp_key_len(SrtpProfile p);
size_t srtp_salt_len(SrtpProfile p);

class SrtpSession {
 public:
  enum class Direction { kInbound, kOutbound };

  // key_salt is the master key followed by the master salt.
  static sfu::Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, const std::vector<uint8_t>& key_salt,
                                                          Direction dir);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // In place; the buffer grows by the authentication tag. Thread-safe.
  sfu::Status protect_rtp(std::vector<uint8_t>& packet);
  sfu::Status protect_rtcp(std::vector<uint8_t>& packet);
  // In place; the buffer shrinks to the plain packet.
  sfu::Status unprotect_rtp(std::vector<uint8_t>& packet);
  sfu::Status unprotect_rtcp(std::vector<uint8_t>& packet);

 private:
  SrtpSession() = default;
  std::mutex mu_;
  srtp_ctx_t_* ctx_ = nullptr;
};

}  // namespace tv::rtc

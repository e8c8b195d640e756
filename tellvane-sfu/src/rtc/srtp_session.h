#pragma once
// SRTP/SRTCP protection for one direction of a transport, keyed from DTLS-SRTP.
#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "control/error.h"

struct srtp_ctx_t_;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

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
  // In place in a buffer of `capacity` bytes (at least kMaxTrailer more than the packet);
  // returns the protected length.
  sfu::Result<size_t> protect_rtp(uint8_t* packet, size_t len, size_t capacity);
  static constexpr size_t kMaxTrailer = 16;  // the longest tag (no MKI is used)
  sfu::Status protect_rtcp(std::vector<uint8_t>& packet);
  // In place; the buffer shrinks to the plain packet.
  sfu::Status unprotect_rtp(std::vector<uint8_t>& packet);
  sfu::Status unprotect_rtcp(std::vector<uint8_t>& packet);

 private:
  SrtpSession() = default;
  // AEAD AES-128-GCM for RTP (RFC 7714) on OpenSSL, the hot path both ways: the session key and
  // salt, and each SSRC's rollover counter (and, receiving, its replay window).
  static constexpr size_t kReplayWindow = 1024;
  struct Gcm {
    EVP_CIPHER_CTX* ctx = nullptr;
    uint8_t salt[12] = {};
    struct Stream {
      uint32_t ssrc = 0, roc = 0;
      uint16_t highest = 0;
      std::bitset<kReplayWindow> window;  // bit i: highest index - i was received (receiving only)
    };
    std::vector<Stream> streams;  // a viewer's two SSRCs, a publisher's few
    ~Gcm();
    Stream& stream(uint32_t ssrc, uint16_t seq, bool& fresh);
    // RFC 3711 3.3.1: the rollover counter of `seq`, relative to the highest seen.
    static uint32_t guess_roc(const Stream& st, uint16_t seq);
    void iv(const uint8_t* packet, uint32_t roc, uint8_t out[12]) const;
  };
  std::mutex mu_;
  srtp_ctx_t_* ctx_ = nullptr;
  std::unique_ptr<Gcm> gcm_;  // AES-GCM sessions only
  Direction dir_ = Direction::kOutbound;
};

}  // namespace tv::rtc

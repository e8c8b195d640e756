/*
 * Encrypts or decrypts RTP and RTCP for one direction of a session. Creation sets up a libsrtp
 * context for every profile, and for AES-GCM also derives the RTP session key and salt for an
 * OpenSSL context of our own. RTP in the session's direction then takes the OpenSSL path, with
 * rollover counters and replay windows kept per SSRC here; RTCP and the other profiles go through
 * libsrtp. The mutex is held around each of these operations, since the contexts and stream list
 * are shared and change with every packet.
 */
#include "rtc/srtp_session.h"

#include <openssl/evp.h>
#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace tv::rtc {
namespace {

constexpr size_t kMaxSrtcpTrailer = SRTP_MAX_TRAILER_LEN + 4;  // tag plus the SRTCP index

sfu::Error srtp_error(const char* what, srtp_err_status_t st) {
  return sfu::MakeError(std::string(what) + " failed (srtp status " + std::to_string(static_cast<int>(st)) + ")");
}

// The status is static as well, so a failed srtp_init is not tried again and later sessions get
// the same error.
sfu::Status init_once() {
  static std::once_flag once;
  static srtp_err_status_t st = srtp_err_status_ok;
  std::call_once(once, [] { st = srtp_init(); });
  if (st != srtp_err_status_ok) return srtp_error("srtp_init", st);
  return {};
}

// One libsrtp transform in place: `room` spare bytes for what it appends, then the packet cut
// to the length it reports; on failure the spare bytes go again.
sfu::Status transform(srtp_t ctx, std::mutex& mu, std::vector<uint8_t>& p, size_t room,
                      srtp_err_status_t (*fn)(srtp_t, void*, int*), const char* what) {
  // `len` goes in as the packet's length and comes back as the new one. The data pointer is taken
  // after the resize, which may move the buffer. Unprotecting passes room 0, as it only shortens
  // the packet.
  int len = static_cast<int>(p.size());
  p.resize(p.size() + room);
  std::lock_guard<std::mutex> lk(mu);
  auto st = fn(ctx, p.data(), &len);
  if (st != srtp_err_status_ok) {
    p.resize(p.size() - room);
    return srtp_error(what, st);
  }
  p.resize(static_cast<size_t>(len));
  return {};
}

// The SRTP key derivation (RFC 3711 4.3.1, AES-CM PRF with a key derivation rate of 0): the
// keystream of AES-128 under the master key from the block salt XOR label at octet 7, the
// last two octets counting. A 96-bit master salt is padded with zeros to 112 bits.
bool derive(const uint8_t* master_key, const uint8_t* master_salt, size_t salt_len, uint8_t label, uint8_t* out,
            size_t len) {
  // Encrypting zeros in counter mode yields the bare keystream, which is the derived key. Octets
  // 14 and 15 start at zero as the block counter; with a 12-byte salt, octets 12 and 13 stay zero
  // too.
  uint8_t iv[16] = {};
  std::memcpy(iv, master_salt, std::min<size_t>(salt_len, 14));
  iv[7] ^= label;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  std::vector<uint8_t> zeros(len, 0);
  int n = 0;
  const bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, master_key, iv) == 1 &&
                  EVP_EncryptUpdate(c, out, &n, zeros.data(), int(len)) == 1 && size_t(n) == len;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Offset of the payload of a plain RTP packet, or 0 when the header is malformed.
size_t rtp_header_len(const uint8_t* p, size_t len) {
  // The extension length counts 32-bit words after its own 4-byte header. With first byte 0x92
  // (two CSRCs, extension) and length 1, the payload starts at 12 + 8 + 4 + 4 = 28. A valid offset
  // is at least 12, so 0 can mean failure; an empty payload is allowed.
  if (len < 12 || (p[0] >> 6) != 2) return 0;
  size_t at = 12 + 4u * (p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (at + 4 > len) return 0;
    at += 4 + 4u * (size_t(p[at + 2]) << 8 | p[at + 3]);
  }
  return at <= len ? at : 0;
}

}  // namespace

SrtpSession::Gcm::~Gcm() {
  if (ctx) EVP_CIPHER_CTX_free(ctx);
}

// Picks the rollover count that puts seq nearest to the highest one seen. Highest 65530 with roc 0
// and seq 5 gives 1, as 65530 - 32768 is above 5; highest 5 with roc 1 and seq 65530 gives 0. At
// roc 0 there is no earlier cycle, so it stays 0.
uint32_t SrtpSession::Gcm::guess_roc(const Stream& st, uint16_t seq) {
  if (st.highest < 32768) {
    if (int(seq) - int(st.highest) > 32768 && st.roc > 0) return st.roc - 1;
  } else if (int(st.highest) - 32768 > int(seq)) {
    return st.roc + 1;
  }
  return st.roc;
}

// Call with mu_ held; the reference is valid until the next stream is added. A new stream is
// appended last with `seq` as its highest, and `fresh` tells the caller that nothing has been
// recorded for it yet.
SrtpSession::Gcm::Stream& SrtpSession::Gcm::stream(uint32_t ssrc, uint16_t seq, bool& fresh) {
  fresh = false;
  for (auto& s : streams)
    if (s.ssrc == ssrc) return s;
  fresh = true;
  streams.push_back({ssrc, 0, seq, {}});
  return streams.back();
}

// IV (RFC 7714 8.1): 00 00 || SSRC || ROC || SEQ, XOR the session salt.
void SrtpSession::Gcm::iv(const uint8_t* p, uint32_t roc, uint8_t out[12]) const {
  // Reads SSRC and sequence number straight from the packet. GCM requires that an IV is not used
  // for different contents under one key, which is why the rollover count must be right.
  const uint8_t v[12] = {
      0,    0,   p[8], p[9], p[10], p[11], uint8_t(roc >> 24), uint8_t(roc >> 16), uint8_t(roc >> 8), uint8_t(roc),
      p[2], p[3]};
  for (int i = 0; i < 12; ++i) out[i] = v[i] ^ salt[i];
}

size_t srtp_key_len(SrtpProfile) { return 16; }
size_t srtp_salt_len(SrtpProfile p) { return p == SrtpProfile::kAeadAes128Gcm ? 12 : 14; }

sfu::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, const std::vector<uint8_t>& key_salt,
                                                              Direction dir) {
  if (auto st = init_once(); !st) return st.error();
  // The key comes first and the salt directly after it: 16 + 12 = 28 bytes for AES-GCM, 16 + 14 =
  // 30 otherwise.
  if (key_salt.size() != srtp_key_len(profile) + srtp_salt_len(profile))
    return sfu::MakeError("srtp: wrong key length");
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof(policy));
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  }
  // One wildcard policy covers all SSRCs of this direction, so streams need not be announced
  // beforehand.
  policy.ssrc.type = dir == Direction::kInbound ? ssrc_any_inbound : ssrc_any_outbound;
  std::vector<uint8_t> key = key_salt;
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // retransmissions resend the same sequence number
  policy.next = nullptr;
  // From here on the session owns what is created, so the early error returns below release the
  // libsrtp context through its destructor.
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  srtp_t ctx = nullptr;
  if (auto st = srtp_create(&ctx, &policy); st != srtp_err_status_ok) return srtp_error("srtp_create", st);
  s->ctx_ = ctx;
  s->dir_ = dir;
  if (profile == SrtpProfile::kAeadAes128Gcm) {
    auto g = std::make_unique<Gcm>();
    // Label 0x00 derives the encryption key and 0x02 the salt. No authentication key is derived,
    // because GCM's tag comes from the encryption key.
    uint8_t session_key[16];
    const uint8_t* master_salt = key_salt.data() + 16;
    if (!derive(key_salt.data(), master_salt, 12, 0x00, session_key, 16) ||
        !derive(key_salt.data(), master_salt, 12, 0x02, g->salt, 12))
      return sfu::MakeError("srtp: key derivation failed");
    g->ctx = EVP_CIPHER_CTX_new();
    // Key and direction are set once; the per-packet calls pass nulls for them and change the IV
    // alone.
    if (!g->ctx || EVP_CipherInit_ex(g->ctx, EVP_aes_128_gcm(), nullptr, session_key, nullptr,
                                     dir == Direction::kOutbound ? 1 : 0) != 1)
      return sfu::MakeError("srtp: cannot set up AES-GCM");
    s->gcm_ = std::move(g);
  }
  return s;
}

SrtpSession::~SrtpSession() {
  if (ctx_) srtp_dealloc(ctx_);
}

// Makes room for the tag, then calls the buffer overload without holding mu_, which that overload
// locks itself. On failure the packet gets its old length back.
sfu::Status SrtpSession::protect_rtp(std::vector<uint8_t>& p) {
  if (!gcm_ || dir_ != Direction::kOutbound)
    return transform(ctx_, mu_, p, SRTP_MAX_TRAILER_LEN, srtp_protect, "srtp_protect");
  const size_t len = p.size();
  p.resize(len + kMaxTrailer);
  auto n = protect_rtp(p.data(), len, p.size());
  if (!n) {
    p.resize(len);
    return n.error();
  }
  p.resize(n.value());
  return {};
}

// `capacity` is the whole buffer, which must leave kMaxTrailer bytes after the packet. Returns the
// length with the tag. mu_ is already held in here, so libsrtp is called directly and not through
// transform, which would lock it again.
sfu::Result<size_t> SrtpSession::protect_rtp(uint8_t* p, size_t len, size_t capacity) {
  static_assert(kMaxTrailer == SRTP_MAX_TAG_LEN);  // no MKI
  if (capacity < len + kMaxTrailer) return sfu::MakeError("srtp_protect: no room for the tag");
  std::lock_guard<std::mutex> lk(mu_);
  if (!gcm_ || dir_ != Direction::kOutbound) {
    int n = int(len);
    if (auto st = srtp_protect(ctx_, p, &n); st != srtp_err_status_ok) return srtp_error("srtp_protect", st);
    return size_t(n);
  }
  const size_t header = rtp_header_len(p, len);
  if (header == 0) return sfu::MakeError("srtp_protect: malformed RTP header");
  // The header is the AAD. A resend of a packet from before a wrap keeps its index.
  const uint32_t ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
  bool fresh = false;
  auto& st = gcm_->stream(ssrc, seq, fresh);
  const uint32_t roc = fresh ? 0 : Gcm::guess_roc(st, seq);
  // State only moves forward. After a wrap to roc 1, highest 5, a resend of 65530 is encrypted
  // with roc 0 and leaves roc and highest as they are.
  if (roc == st.roc + 1 || (roc == st.roc && seq > st.highest)) {
    st.roc = roc;
    st.highest = seq;
  }
  uint8_t iv[12];
  gcm_->iv(p, roc, iv);
  EVP_CIPHER_CTX* c = gcm_->ctx;
  int n = 0;
  // GCM fixes this order: IV, header as AAD (null output), payload in place, final, and then the
  // tag, written right behind the payload.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, p, int(header)) != 1 ||
      EVP_EncryptUpdate(c, p + header, &n, p + header, int(len - header)) != 1 ||
      EVP_EncryptFinal_ex(c, p + len, &n) != 1 || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, p + len) != 1)
    return sfu::MakeError("srtp_protect: AES-GCM failed");
  return len + 16;
}

sfu::Status SrtpSession::protect_rtcp(std::vector<uint8_t>& p) {
  return transform(ctx_, mu_, p, kMaxSrtcpTrailer, srtp_protect_rtcp, "srtp_protect_rtcp");
}

sfu::Status SrtpSession::unprotect_rtp(std::vector<uint8_t>& p) {
  if (!gcm_ || dir_ != Direction::kInbound) return transform(ctx_, mu_, p, 0, srtp_unprotect, "srtp_unprotect");
  std::lock_guard<std::mutex> lk(mu_);
  const size_t header = rtp_header_len(p.data(), p.size());
  if (header == 0 || p.size() < header + 16) return sfu::MakeError("srtp_unprotect: malformed packet");
  const uint32_t ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  const uint16_t seq = uint16_t(p[2] << 8 | p[3]);
  bool fresh = false;
  auto& st = gcm_->stream(ssrc, seq, fresh);
  const uint32_t roc = fresh ? 0 : Gcm::guess_roc(st, seq);
  // Replay window of kReplayWindow packets below the highest index.
  const int64_t index = int64_t(roc) << 16 | seq;
  const int64_t highest = int64_t(st.roc) << 16 | st.highest;
  // With the highest at roc 1, seq 5 (65541), a packet with roc 0, seq 65530 is 11 behind.
  // Negative means newer than anything seen; for a fresh stream it is 0.
  int64_t behind = highest - index;
  if (!fresh && behind >= 0 && (behind >= int64_t(kReplayWindow) || st.window.test(size_t(behind))))
    return sfu::MakeError("srtp_unprotect: replayed or too old packet");
  uint8_t iv[12];
  gcm_->iv(p.data(), roc, iv);
  EVP_CIPHER_CTX* c = gcm_->ctx;
  const size_t body = p.size() - header - 16;
  int n = 0;
  // The payload is decrypted in place before the final call checks the tag, so after a failure the
  // contents of `p` must not be used.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, p.data(), int(header)) != 1 ||
      EVP_DecryptUpdate(c, p.data() + header, &n, p.data() + header, int(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, p.data() + header + body) != 1 ||
      EVP_DecryptFinal_ex(c, p.data() + header + body, &n) != 1) {
    // A packet that fails leaves no stream behind. The new one is still the last entry, because
    // the lock has been held since it was added.
    if (fresh) gcm_->streams.pop_back();
    return sfu::MakeError("srtp_unprotect: authentication failed");
  }
  // Roc, highest and window change only after the tag has been verified. Bit k stands for the
  // packet k below the highest: going from 100 to 103 shifts the window by 3 and sets bit 0, while
  // a late 98 with highest 100 sets bit 2.
  if (behind < 0) {
    if (-behind >= int64_t(kReplayWindow)) st.window.reset();
    else st.window <<= size_t(-behind);
    st.roc = roc;
    st.highest = seq;
    behind = 0;
  }
  st.window.set(size_t(fresh ? 0 : behind));
  p.resize(header + body);
  return {};
}

sfu::Status SrtpSession::unprotect_rtcp(std::vector<uint8_t>& p) {
  return transform(ctx_, mu_, p, 0, srtp_unprotect_rtcp, "srtp_unprotect_rtcp");
}

}  // namespace tv::rtc

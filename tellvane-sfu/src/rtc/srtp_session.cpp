#include "rtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <string>

namespace tv::rtc {
namespace {

constexpr size_t kMaxSrtcpTrailer = SRTP_MAX_TRAILER_LEN + 4;  // tag plus the SRTCP index

sfu::Error srtp_error(const char* what, srtp_err_status_t st) {
  return sfu::MakeError(std::string(what) + " failed (srtp status " + std::to_string(static_cast<int>(st)) + ")");
}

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

}  // namespace

size_t srtp_key_len(SrtpProfile) { return 16; }
size_t srtp_salt_len(SrtpProfile p) { return p == SrtpProfile::kAeadAes128Gcm ? 12 : 14; }

sfu::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, const std::vector<uint8_t>& key_salt,
                                                              Direction dir) {
  if (auto st = init_once(); !st) return st.error();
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
  policy.ssrc.type = dir == Direction::kInbound ? ssrc_any_inbound : ssrc_any_outbound;
  std::vector<uint8_t> key = key_salt;
  policy.key = key.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // retransmissions resend the same sequence number
  policy.next = nullptr;
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  srtp_t ctx = nullptr;
  if (auto st = srtp_create(&ctx, &policy); st != srtp_err_status_ok) return srtp_error("srtp_create", st);
  s->ctx_ = ctx;
  return s;
}

SrtpSession::~SrtpSession() {
  if (ctx_) srtp_dealloc(ctx_);
}

sfu::Status SrtpSession::protect_rtp(std::vector<uint8_t>& p) {
  return transform(ctx_, mu_, p, SRTP_MAX_TRAILER_LEN, srtp_protect, "srtp_protect");
}

sfu::Status SrtpSession::protect_rtcp(std::vector<uint8_t>& p) {
  return transform(ctx_, mu_, p, kMaxSrtcpTrailer, srtp_protect_rtcp, "srtp_protect_rtcp");
}

sfu::Status SrtpSession::unprotect_rtp(std::vector<uint8_t>& p) {
  return transform(ctx_, mu_, p, 0, srtp_unprotect, "srtp_unprotect");
}

sfu::Status SrtpSession::unprotect_rtcp(std::vector<uint8_t>& p) {
  return transform(ctx_, mu_, p, 0, srtp_unprotect_rtcp, "srtp_unprotect_rtcp");
}

}  // namespace tv::rtc

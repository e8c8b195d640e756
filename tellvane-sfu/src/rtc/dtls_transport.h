#pragma once
// DTLS 1.2 with use_srtp over datagrams handed in and out by the caller (no sockets here).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/error.h"
#include "rtc/srtp_session.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tv::rtc {

// A self-signed ECDSA P-256 certificate; one per process.
class DtlsCertificate {
 public:
  static sfu::Result<std::shared_ptr<const DtlsCertificate>> generate();
  // The process-wide certificate, made on first use.
  static std::shared_ptr<const DtlsCertificate> process();
  ~DtlsCertificate();

  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }
  // "sha-256" fingerprint as upper-case hex pairs joined by ':'.
  const std::string& fingerprint_sha256() const { return fingerprint_; }

 private:
  DtlsCertificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

// Hex fingerprint of a certificate with the named digest ("sha-256", "sha-1", ...); empty if unknown.
std::string certificate_fingerprint(X509* cert, const std::string& algorithm);

struct SrtpKeys {
  SrtpProfile profile;
  std::vector<uint8_t> local;   // master key + salt we protect with
  std::vector<uint8_t> remote;  // master key + salt the peer protects with
};

class DtlsTransport {
 public:
  enum class Role { kClient, kServer };
  enum class State { kNew, kConnecting, kConnected, kFailed, kClosed };
  struct Callbacks {
    std::function<void(const uint8_t*, size_t)> send;  // one datagram
    std::function<void(const SrtpKeys&)> on_connected;
    std::function<void(const std::string&)> on_failed;
    std::function<void()> on_closed;  // the peer sent close_notify
  };

  // The peer's certificate must match `remote_fingerprint` under `remote_algorithm`.
  static sfu::Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<const DtlsCertificate> cert, Role role,
                                                            std::string remote_algorithm,
                                                            std::string remote_fingerprint, Callbacks cb);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Client: sends the first flight. Server: waits for it.
  void start();
  void on_datagram(const uint8_t* data, size_t len);
  // Retransmission: when to call on_timeout next (nullopt: no timer wanted).
  std::optional<std::chrono::milliseconds> next_timeout() const;
  void on_timeout();
  // Sends close_notify.
  void close();
  State state() const { return state_; }
  Role role() const { return role_; }

 private:
  DtlsTransport() = default;
  void step();
  void fail(const std::string& why);
  void finish_handshake();

  std::shared_ptr<const DtlsCertificate> cert_;
  Role role_ = Role::kClient;
  std::string remote_alg_, remote_fp_;
  Callbacks cb_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  State state_ = State::kNew;
};

// True when the first byte marks a DTLS record (RFC 7983).
inline bool is_dtls_packet(const uint8_t* d, size_t n) { return n > 0 && d[0] >= 20 && d[0] <= 63; }

}  // namespace tv::rtc

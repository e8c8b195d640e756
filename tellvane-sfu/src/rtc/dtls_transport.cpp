/*
 * Runs a DTLS 1.2 handshake with OpenSSL over datagrams that the caller moves, and turns the
 * result into SRTP master keys. Incoming datagrams go through on_datagram into a memory BIO, and
 * what OpenSSL writes leaves through a custom BIO that calls cb_.send. While state_ is
 * kConnecting, start (client only), on_datagram and on_timeout push the handshake on;
 * finish_handshake then compares the peer certificate with the given fingerprint before it exports
 * keys. After kFailed or kClosed, datagrams are ignored. The caller has to ask next_timeout and
 * call on_timeout, since there is no timer here.
 */
#include "rtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tv::rtc {
namespace {

constexpr int kMtu = 1200;
// In order of preference. finish_handshake maps each of the two to an SrtpProfile, so a profile
// added here needs a branch there too.
constexpr const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";

// Empties this thread's OpenSSL error queue, oldest entry first. The queue outlives single calls,
// so create, step and on_datagram clear it first to keep older errors out of their text.
std::string openssl_error_text() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A write-only BIO that hands every write to the transport as one datagram.
struct DatagramSink {
  // Points into the owning transport's cb_. The transport's destructor frees the SSL, and with it
  // this sink, before its members go.
  std::function<void(const uint8_t*, size_t)>* send;
};

// Reports the full length even when no callback is set, so OpenSSL sees no short or blocked write;
// a lost datagram is left to DTLS retransmission.
int sink_write(BIO* b, const char* data, int len) {
  auto* sink = static_cast<DatagramSink*>(BIO_get_data(b));
  if (sink && sink->send && *sink->send && len > 0) (*sink->send)(reinterpret_cast<const uint8_t*>(data), len);
  return len;
}

long sink_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // OpenSSL flushes the BIO after a flight and takes 0 or less as a failure.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 28;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int sink_create(BIO* b) {
  // OpenSSL refuses to read or write a BIO whose init flag is not set.
  BIO_set_init(b, 1);
  return 1;
}

int sink_destroy(BIO* b) {
  delete static_cast<DatagramSink*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* sink_method() {
  // Built once, on first use, and shared by all transports until the process ends.
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tv-dtls-sink");
    BIO_meth_set_write(meth, sink_write);
    BIO_meth_set_ctrl(meth, sink_ctrl);
    BIO_meth_set_create(meth, sink_create);
    BIO_meth_set_destroy(meth, sink_destroy);
    return meth;
  }();
  return m;
}

// Returning 1 overrides OpenSSL's verdict on the chain, which would reject a self-signed peer
// certificate.
int accept_any_cert(int, X509_STORE_CTX*) { return 1; }  // checked against the fingerprint after the handshake

}  // namespace

// Each digest byte becomes two hex digits, so SHA-256 gives 32 pairs and 31 colons, 95 characters.
// The algorithm name is matched in any case. An unknown name, a null certificate or a failed
// digest gives an empty string, which create and finish_handshake treat as failure.
std::string certificate_fingerprint(X509* cert, const std::string& algorithm) {
  std::string alg = lower(algorithm);
  const EVP_MD* md = nullptr;
  if (alg == "sha-256") md = EVP_sha256();
  else if (alg == "sha-1") md = EVP_sha1();
  else if (alg == "sha-384") md = EVP_sha384();
  else if (alg == "sha-512") md = EVP_sha512();
  else if (alg == "sha-224") md = EVP_sha224();
  if (!md || !cert) return {};
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, md, buf, &n) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[buf[i] >> 4];
    out += hex[buf[i] & 15];
  }
  return out;
}

sfu::Result<std::shared_ptr<const DtlsCertificate>> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return sfu::MakeError("generate certificate key: " + openssl_error_text());
  c->x509_ = X509_new();
  if (!c->x509_) return sfu::MakeError("generate certificate: " + openssl_error_text());
  // X.509 counts versions from zero: 2 means v3.
  X509_set_version(c->x509_, 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift leaves 63 bits, so the serial stays positive even when read as a signed 64-bit
  // number.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c->x509_), serial >> 1);
  // Valid from a day ago, so a peer whose clock runs behind by less than that still accepts the
  // dates, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c->x509_), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c->x509_), 30L * 86400);
  X509_set_pubkey(c->x509_, c->key_);
  X509_NAME* name = X509_get_subject_name(c->x509_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tellvane-sfu"), -1, -1,
                             0);
  X509_set_issuer_name(c->x509_, name);
  // The signature covers the fields set above, and the fingerprint covers the signature, so this
  // order has to stay.
  if (X509_sign(c->x509_, c->key_, EVP_sha256()) == 0)
    return sfu::MakeError("sign certificate: " + openssl_error_text());
  c->fingerprint_ = certificate_fingerprint(c->x509_, "sha-256");
  return std::shared_ptr<const DtlsCertificate>(std::move(c));
}

std::shared_ptr<const DtlsCertificate> DtlsCertificate::process() {
  static std::once_flag once;
  static std::shared_ptr<const DtlsCertificate> cert;
  // If generate() returns an error, it is not tried again: cert stays null for good, and
  // DtlsTransport::create reports that.
  std::call_once(once, [] {
    auto r = generate();
    if (r) cert = r.value();
  });
  return cert;
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

sfu::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<const DtlsCertificate> cert,
                                                                  Role role, std::string remote_algorithm,
                                                                  std::string remote_fingerprint, Callbacks cb) {
  if (!cert) return sfu::MakeError("no DTLS certificate");
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->cert_ = std::move(cert);
  t->role_ = role;
  t->remote_alg_ = lower(remote_algorithm);
  t->remote_fp_ = remote_fingerprint;
  std::transform(t->remote_fp_.begin(), t->remote_fp_.end(), t->remote_fp_.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  t->cb_ = std::move(cb);
  // A trial digest of our own certificate shows whether the algorithm is known, so an unsupported
  // one is refused here and not after a whole handshake.
  if (certificate_fingerprint(t->cert_->x509(), t->remote_alg_).empty())
    return sfu::MakeError("unsupported fingerprint algorithm " + remote_algorithm);

  ERR_clear_error();
  t->ctx_ = SSL_CTX_new(DTLS_method());
  if (!t->ctx_) return sfu::MakeError("SSL_CTX_new: " + openssl_error_text());
  SSL_CTX_set_min_proto_version(t->ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(t->ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(t->ctx_, t->cert_->x509()) != 1 || SSL_CTX_use_PrivateKey(t->ctx_, t->cert_->key()) != 1)
    return sfu::MakeError("DTLS certificate: " + openssl_error_text());
  // As server, the first flag asks the client for its certificate and the second ends the
  // handshake if none comes, since without one there is nothing to compare with the fingerprint.
  SSL_CTX_set_verify(t->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_cert);
  SSL_CTX_set_cipher_list(t->ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
  // Note: OpenSSL returns 0 on success here.
  if (SSL_CTX_set_tlsext_use_srtp(t->ctx_, kSrtpProfiles) != 0)
    return sfu::MakeError("use_srtp: " + openssl_error_text());
  SSL_CTX_set_read_ahead(t->ctx_, 1);

  t->ssl_ = SSL_new(t->ctx_);
  if (!t->ssl_) return sfu::MakeError("SSL_new: " + openssl_error_text());
  BIO* rbio = BIO_new(BIO_s_mem());
  // An empty memory BIO then means "try again" and not end of file, so a handshake that waits for
  // a datagram gets SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(sink_method());
  // The pointer stays valid because the transport is never copied or moved; only the unique_ptr to
  // it is.
  BIO_set_data(wbio, new DatagramSink{&t->cb_.send});
  // The SSL owns both BIOs from here on and frees them.
  SSL_set_bio(t->ssl_, rbio, wbio);
  SSL_set_options(t->ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(t->ssl_, kMtu);
  DTLS_set_link_mtu(t->ssl_, kMtu);
  if (role == Role::kClient) SSL_set_connect_state(t->ssl_);
  else SSL_set_accept_state(t->ssl_);
  return t;
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Has an effect only in kNew. For a server it merely changes the state; on_datagram does the same
// if the client's first flight comes earlier.
void DtlsTransport::start() {
  if (state_ != State::kNew) return;
  state_ = State::kConnecting;
  if (role_ == Role::kClient) step();
}

// The first failure wins: on_failed runs at most once, and not after a close. The state changes
// before the callback, so the callback already sees kFailed.
void DtlsTransport::fail(const std::string& why) {
  if (state_ == State::kFailed || state_ == State::kClosed) return;
  state_ = State::kFailed;
  if (cb_.on_failed) cb_.on_failed(why);
}

void DtlsTransport::step() {
  // SSL_get_error also looks at the error queue; a leftover entry would make a plain wait for data
  // look like a failure.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    finish_handshake();
    return;
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  fail("DTLS handshake failed: " + openssl_error_text());
}

// Each check that misses ends in fail(), so on_connected runs only after certificate, fingerprint,
// profile and key export have all passed.
void DtlsTransport::finish_handshake() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    fail("DTLS peer sent no certificate");
    return;
  }
  std::string fp = certificate_fingerprint(peer, remote_alg_);
  X509_free(peer);
  // An empty fp is a failed digest and must not match an empty remote_fp_.
  if (fp.empty() || fp != remote_fp_) {
    fail("DTLS peer certificate does not match the fingerprint");
    return;
  }
  SRTP_PROTECTION_PROFILE* prof = SSL_get_selected_srtp_profile(ssl_);
  if (!prof) {
    fail("DTLS peer negotiated no SRTP profile");
    return;
  }
  SrtpProfile profile;
  if (prof->id == SRTP_AEAD_AES_128_GCM) profile = SrtpProfile::kAeadAes128Gcm;
  else if (prof->id == SRTP_AES128_CM_SHA1_80) profile = SrtpProfile::kAes128CmSha1_80;
  else {
    fail("DTLS peer negotiated an unsupported SRTP profile");
    return;
  }
  const size_t kl = srtp_key_len(profile), sl = srtp_salt_len(profile);
  // With a 16-byte key and a 14-byte salt, as in AES128_CM_SHA1_80, this is 2 * (16 + 14) = 60
  // bytes.
  std::vector<uint8_t> km(2 * (kl + sl));
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  // The length leaves out the label's closing NUL; with it, the two sides would derive different
  // keys.
  if (SSL_export_keying_material(ssl_, km.data(), km.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    fail("export SRTP keys: " + openssl_error_text());
    return;
  }
  // client key | server key | client salt | server salt
  std::vector<uint8_t> client(km.begin(), km.begin() + kl), server(km.begin() + kl, km.begin() + 2 * kl);
  // In the 60-byte case the client gets bytes 0-15 and 32-45, the server 16-31 and 46-59.
  client.insert(client.end(), km.begin() + 2 * kl, km.begin() + 2 * kl + sl);
  server.insert(server.end(), km.begin() + 2 * kl + sl, km.end());
  SrtpKeys keys{profile, role_ == Role::kClient ? client : server, role_ == Role::kClient ? server : client};
  state_ = State::kConnected;
  if (cb_.on_connected) cb_.on_connected(keys);
}

void DtlsTransport::on_datagram(const uint8_t* data, size_t len) {
  if (state_ == State::kFailed || state_ == State::kClosed) return;
  if (state_ == State::kNew) state_ = State::kConnecting;  // server: first flight from the client
  BIO_write(SSL_get_rbio(ssl_), data, static_cast<int>(len));
  if (state_ == State::kConnecting) {
    step();
    return;
  }
  // After the handshake: alerts, retransmitted finished flights; no application data is expected.
  ERR_clear_error();
  char buf[2048];
  // Reading is what makes OpenSSL handle alerts and repeated flights. Any application data is
  // thrown away, until the BIO is empty or the connection ends.
  for (;;) {
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) continue;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      state_ = State::kClosed;
      if (cb_.on_closed) cb_.on_closed();
    } else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      fail("DTLS read failed: " + openssl_error_text());
    }
    return;
  }
}

std::optional<std::chrono::milliseconds> DtlsTransport::next_timeout() const {
  if (state_ != State::kConnecting) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  // Rounded down to whole milliseconds: 0 s and 999,900 us give 999 ms. If on_timeout then comes a
  // little early, OpenSSL does nothing and the caller asks again.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsTransport::on_timeout() {
  if (state_ != State::kConnecting) return;
  // Sends the last flight again. A result of 0 means the timer had not run out yet; a negative
  // one, that OpenSSL gave up or failed.
  if (DTLSv1_handle_timeout(ssl_) < 0) fail("DTLS handshake timed out: " + openssl_error_text());
}

// Does not call on_closed, which stands for a close by the peer. A failed transport stays kFailed,
// and before the handshake is done nothing is sent.
void DtlsTransport::close() {
  if (state_ == State::kConnected) SSL_shutdown(ssl_);
  if (state_ != State::kFailed) state_ = State::kClosed;
}

}  // namespace tv::rtc

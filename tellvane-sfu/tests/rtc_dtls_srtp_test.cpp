// DTLS 1.2 handshakes between two of our transports in memory, and SRTP with the exported keys.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rtc/dtls_transport.h"
#include "rtc/srtp_session.h"

using namespace tv::rtc;

namespace {

struct Side {
  std::unique_ptr<DtlsTransport> t;
  std::deque<std::vector<uint8_t>> outbox;
  std::optional<SrtpKeys> keys;
  std::string failure;
};

// Two transports wired back to back; `drop_first` loses the client's first flight.
struct Pair {
  Side client, server;
  int dropped = 0;
  int drop_first = 0;

  Pair(std::shared_ptr<const DtlsCertificate> cc, std::shared_ptr<const DtlsCertificate> sc, std::string client_expects,
       std::string server_expects) {
    client.t = make(cc, DtlsTransport::Role::kClient, client_expects, client);
    server.t = make(sc, DtlsTransport::Role::kServer, server_expects, server);
  }
  std::unique_ptr<DtlsTransport> make(std::shared_ptr<const DtlsCertificate> cert, DtlsTransport::Role role,
                                      std::string fp, Side& side) {
    DtlsTransport::Callbacks cb;
    cb.send = [&side](const uint8_t* d, size_t n) { side.outbox.emplace_back(d, d + n); };
    cb.on_connected = [&side](const SrtpKeys& k) { side.keys = k; };
    cb.on_failed = [&side](const std::string& why) { side.failure = why; };
    auto r = DtlsTransport::create(cert, role, "sha-256", fp, cb);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return std::move(r).value();
  }
  void pump() {
    client.t->start();
    server.t->start();
    for (int round = 0; round < 50; ++round) {
      bool moved = false;
      while (!client.outbox.empty()) {
        auto p = std::move(client.outbox.front());
        client.outbox.pop_front();
        EXPECT_LE(p.size(), 1200u);
        if (dropped < drop_first) {
          ++dropped;
          continue;
        }
        server.t->on_datagram(p.data(), p.size());
        moved = true;
      }
      while (!server.outbox.empty()) {
        auto p = std::move(server.outbox.front());
        server.outbox.pop_front();
        EXPECT_LE(p.size(), 1200u);
        client.t->on_datagram(p.data(), p.size());
        moved = true;
      }
      if (!moved) {
        if (client.t->state() == DtlsTransport::State::kConnecting && client.t->next_timeout()) {
          // The retransmission timer is real time (1 s at first).
          std::this_thread::sleep_for(*client.t->next_timeout() + std::chrono::milliseconds(20));
          client.t->on_timeout();
        } else if (client.outbox.empty() && server.outbox.empty()) break;
      }
    }
  }
};

std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t ssrc, size_t payload) {
  std::vector<uint8_t> p = {0x80,
                            96,
                            uint8_t(seq >> 8),
                            uint8_t(seq),
                            0,
                            0,
                            0,
                            1,
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(i));
  return p;
}

}  // namespace

TEST(RtcDtls, CertificateIsEcdsaWithSha256Fingerprint) {
  auto c = DtlsCertificate::process();
  ASSERT_TRUE(c);
  EXPECT_EQ(c, DtlsCertificate::process()) << "one certificate per process";
  EXPECT_EQ(c->fingerprint_sha256().size(), 32u * 3 - 1);
  EXPECT_EQ(certificate_fingerprint(c->x509(), "SHA-256"), c->fingerprint_sha256());
  EXPECT_TRUE(certificate_fingerprint(c->x509(), "md5").empty());
}

TEST(RtcDtls, HandshakeExportsMatchingSrtpKeysAndRetransmits) {
  auto a = DtlsCertificate::generate().value();
  auto b = DtlsCertificate::generate().value();
  for (int drop : {0, 1}) {
    Pair p(a, b, b->fingerprint_sha256(), a->fingerprint_sha256());
    p.drop_first = drop;
    p.pump();
    ASSERT_TRUE(p.client.keys && p.server.keys) << "drop=" << drop << " " << p.client.failure << p.server.failure;
    EXPECT_EQ(p.client.keys->profile, SrtpProfile::kAeadAes128Gcm);
    EXPECT_EQ(p.client.keys->local, p.server.keys->remote);
    EXPECT_EQ(p.client.keys->remote, p.server.keys->local);
    EXPECT_NE(p.client.keys->local, p.client.keys->remote);
    EXPECT_EQ(p.client.keys->local.size(), 28u);
    if (drop) {
      EXPECT_EQ(p.dropped, 1);
    }
  }
}

TEST(RtcDtls, FingerprintMismatchFailsBothWays) {
  auto a = DtlsCertificate::generate().value();
  auto b = DtlsCertificate::generate().value();
  auto other = DtlsCertificate::generate().value();
  {
    Pair p(a, b, other->fingerprint_sha256(), a->fingerprint_sha256());
    p.pump();
    EXPECT_FALSE(p.client.keys);
    EXPECT_EQ(p.client.t->state(), DtlsTransport::State::kFailed);
    EXPECT_NE(p.client.failure.find("fingerprint"), std::string::npos);
  }
  {
    Pair p(a, b, b->fingerprint_sha256(), other->fingerprint_sha256());
    p.pump();
    EXPECT_FALSE(p.server.keys);
    EXPECT_EQ(p.server.t->state(), DtlsTransport::State::kFailed);
  }
}

TEST(RtcSrtp, ProtectUnprotectBothProfiles) {
  for (auto profile : {SrtpProfile::kAeadAes128Gcm, SrtpProfile::kAes128CmSha1_80}) {
    std::vector<uint8_t> key(srtp_key_len(profile) + srtp_salt_len(profile));
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 1);
    auto out = SrtpSession::create(profile, key, SrtpSession::Direction::kOutbound);
    auto in = SrtpSession::create(profile, key, SrtpSession::Direction::kInbound);
    ASSERT_TRUE(out.ok() && in.ok());
    auto plain = rtp_packet(1, 0x11223344, 1000);
    auto p = plain;
    ASSERT_TRUE(out.value()->protect_rtp(p));
    EXPECT_GT(p.size(), plain.size());
    auto tampered = p;
    tampered[20] ^= 1;
    EXPECT_FALSE(in.value()->unprotect_rtp(tampered));
    ASSERT_TRUE(in.value()->unprotect_rtp(p));
    EXPECT_EQ(p, plain);
    // A replay is refused; a resend of the same packet by the sender is allowed (retransmission).
    auto again = plain;
    ASSERT_TRUE(out.value()->protect_rtp(again));
    EXPECT_FALSE(in.value()->unprotect_rtp(again));

    std::vector<uint8_t> rtcp = {0x81, 206, 0, 2, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};  // PLI
    auto r = rtcp;
    ASSERT_TRUE(out.value()->protect_rtcp(r));
    ASSERT_TRUE(in.value()->unprotect_rtcp(r));
    EXPECT_EQ(r, rtcp);
  }
  std::vector<uint8_t> short_key(5);
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::kAeadAes128Gcm, short_key, SrtpSession::Direction::kInbound).ok());
}

// Our own AES-GCM sending path against libsrtp's receiving one: the rollover counter across a
// wrap and for a resend from before it, CSRCs, an extension block and padding in the header.
TEST(RtcSrtp, GcmSendingInteroperatesAcrossTheWrap) {
  std::vector<uint8_t> key(28);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(255 - i * 3);
  auto out = SrtpSession::create(SrtpProfile::kAeadAes128Gcm, key, SrtpSession::Direction::kOutbound).value();
  auto in = SrtpSession::create(SrtpProfile::kAeadAes128Gcm, key, SrtpSession::Direction::kInbound).value();
  auto with_header = [](uint16_t seq) {
    auto p = rtp_packet(seq, 0x5eed, 300);
    p[0] = 0x80 | 0x20 | 0x10 | 1;  // padding, extension, one CSRC
    p.insert(p.begin() + 12, {0, 0, 0, 9, 0xbe, 0xde, 0, 1, 0x10, 0x42, 0, 0});
    p.insert(p.end(), {0, 0, 3});
    return p;
  };
  std::map<uint16_t, std::vector<uint8_t>> sent;
  for (uint16_t seq : {uint16_t(65534), uint16_t(65535), uint16_t(0), uint16_t(1), uint16_t(65535), uint16_t(2)}) {
    const auto plain = with_header(seq);
    std::vector<uint8_t> buf(plain.size() + SrtpSession::kMaxTrailer);
    std::copy(plain.begin(), plain.end(), buf.begin());
    auto n = out->protect_rtp(buf.data(), plain.size(), buf.size());
    ASSERT_TRUE(n.ok()) << n.error().message;
    ASSERT_EQ(n.value(), plain.size() + 16);
    buf.resize(n.value());
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 24, buf.begin())) << "the header stays in the clear";
    if (sent.count(seq)) {
      EXPECT_EQ(buf, sent[seq]) << "a resend after the wrap keeps its index";
      continue;
    }
    sent[seq] = buf;
    ASSERT_TRUE(in->unprotect_rtp(buf)) << seq;
    EXPECT_EQ(buf, plain) << seq;
  }
  std::vector<uint8_t> tight = rtp_packet(3, 0x5eed, 10);
  EXPECT_FALSE(out->protect_rtp(tight.data(), tight.size(), tight.size() + 4).ok());
}

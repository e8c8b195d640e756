// DTLS 1.2 handshakes between two of our transports in memory, and SRTP with the exported keys.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rtc/dtls_transport.h"
#include "rtc/srtp_session.h"

#include <srtp2/srtp.h>

using namespace tv::rtc;

namespace {

// One endpoint and what its callbacks recorded. Datagrams it wants to send wait in the outbox
// until Pair::pump carries them across; keys stays empty unless on_connected runs, and failure
// stays empty unless on_failed gives a reason.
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
  // Counted in datagrams, not handshakes: the first drop_first datagrams leaving the client are
  // discarded, and dropped tells how many really were.
  int drop_first = 0;

  // Each expected fingerprint is the one that side demands of the other's certificate, so a
  // handshake that should succeed passes them crosswise: the client gets sc's, the server cc's.
  Pair(std::shared_ptr<const DtlsCertificate> cc, std::shared_ptr<const DtlsCertificate> sc, std::string client_expects,
       std::string server_expects) {
    client.t = make(cc, DtlsTransport::Role::kClient, client_expects, client);
    server.t = make(sc, DtlsTransport::Role::kServer, server_expects, server);
  }
  // The callbacks hold a reference to the Side, which therefore has to stay at its address for as
  // long as the transport may call back. Pair builds both transports in its constructor body, when
  // both Sides already exist.
  std::unique_ptr<DtlsTransport> make(std::shared_ptr<const DtlsCertificate> cert, DtlsTransport::Role role,
                                      std::string fp, Side& side) {
    DtlsTransport::Callbacks cb;
    // Queues a copy instead of calling the peer directly, so neither transport is entered from
    // inside the other's send.
    cb.send = [&side](const uint8_t* d, size_t n) { side.outbox.emplace_back(d, d + n); };
    cb.on_connected = [&side](const SrtpKeys& k) { side.keys = k; };
    cb.on_failed = [&side](const std::string& why) { side.failure = why; };
    auto r = DtlsTransport::create(cert, role, "sha-256", fp, cb);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return std::move(r).value();
  }
  // Starts both ends and carries datagrams until nothing moves and the client has no timer to wait
  // for. A finished or failed handshake ends the loop early; the limit of 50 rounds ends one that
  // never settles.
  void pump() {
    client.t->start();
    server.t->start();
    for (int round = 0; round < 50; ++round) {
      bool moved = false;
      while (!client.outbox.empty()) {
        auto p = std::move(client.outbox.front());
        client.outbox.pop_front();
        // Large handshake messages such as certificates have to be split to stay within this size,
        // in both directions.
        EXPECT_LE(p.size(), 1200u);
        // A dropped datagram does not set moved. When the only one in flight is lost, the round
        // counts as idle, which is what leads to the timer branch below.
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
          // The 20 ms on top puts the call past the deadline. What it resends lands in the
          // client's outbox and is delivered in the next round.
          client.t->on_timeout();
        } else if (client.outbox.empty() && server.outbox.empty()) break;
      }
    }
  }
};

// Fixed 12-byte header (version 2, payload type 96, timestamp 1) followed by a counting payload.
// The same arguments give the same bytes, so tests can rebuild a plaintext to compare with.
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
  // 32 bytes of two hex digits each, with 31 separators between them: 95 characters.
  EXPECT_EQ(c->fingerprint_sha256().size(), 32u * 3 - 1);
  EXPECT_EQ(certificate_fingerprint(c->x509(), "SHA-256"), c->fingerprint_sha256());
  // A hash that is not supported gives an empty string, not an error.
  EXPECT_TRUE(certificate_fingerprint(c->x509(), "md5").empty());
}

// With drop=1 the client's first datagram is lost, so the handshake can only complete through
// on_timeout, and that run takes as long as the real timer.
TEST(RtcDtls, HandshakeExportsMatchingSrtpKeysAndRetransmits) {
  auto a = DtlsCertificate::generate().value();
  auto b = DtlsCertificate::generate().value();
  for (int drop : {0, 1}) {
    Pair p(a, b, b->fingerprint_sha256(), a->fingerprint_sha256());
    p.drop_first = drop;
    p.pump();
    ASSERT_TRUE(p.client.keys && p.server.keys) << "drop=" << drop << " " << p.client.failure << p.server.failure;
    EXPECT_EQ(p.client.keys->profile, SrtpProfile::kAeadAes128Gcm);
    // Keys are split by direction: what one end calls local the other calls remote, and the two
    // directions must differ.
    EXPECT_EQ(p.client.keys->local, p.server.keys->remote);
    EXPECT_EQ(p.client.keys->remote, p.server.keys->local);
    EXPECT_NE(p.client.keys->local, p.client.keys->remote);
    // A 16-byte AES-128 key followed by a 12-byte salt.
    EXPECT_EQ(p.client.keys->local.size(), 28u);
    if (drop) {
      EXPECT_EQ(p.dropped, 1);
    }
  }
}

// Only the side given the wrong fingerprint is checked: first the client, which is shown b but
// expects other, then the server, which is shown a.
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
    // Byte 20 lies behind the 12-byte header, in the encrypted payload. The altered copy goes in
    // first on purpose: if a failed check marked sequence number 1 as received, the genuine packet
    // after it would be refused as a replay.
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
  // Far short of the 28 bytes this profile needs, so create has to report an error.
  std::vector<uint8_t> short_key(5);
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::kAeadAes128Gcm, short_key, SrtpSession::Direction::kInbound).ok());
}

// libsrtp itself as the other end of our own AES-GCM: a context of the profile's policy.
struct LibSrtp {
  srtp_t ctx = nullptr;
  // The policy only points into key, which is a by-value copy that lives until the constructor
  // returns; srtp_create has derived its session keys by then.
  LibSrtp(std::vector<uint8_t> key, bool inbound) {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = key.data();
    policy.window_size = 1024;
    policy.allow_repeat_tx = 1;
    EXPECT_EQ(srtp_create(&ctx, &policy), srtp_err_status_ok);
  }
  ~LibSrtp() { srtp_dealloc(ctx); }
};

// Our own AES-GCM for RTP against libsrtp, both ways: the rollover counter across a wrap and for
// a resend from before it, CSRCs, an extension block and padding in the header; our receiving
// side refuses replays, tampering and packets too old, and takes late ones within its window.
TEST(RtcSrtp, GcmInteroperatesWithLibsrtpAcrossTheWrap) {
  std::vector<uint8_t> key(28);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(255 - i * 3);
  auto out = SrtpSession::create(SrtpProfile::kAeadAes128Gcm, key, SrtpSession::Direction::kOutbound).value();
  auto in = SrtpSession::create(SrtpProfile::kAeadAes128Gcm, key, SrtpSession::Direction::kInbound).value();
  LibSrtp their_in(key, true), their_out(key, false);
  // Inserts 12 bytes after the fixed header: one CSRC, the extension header and one extension
  // word, which makes the header 24 bytes. The last of the 3 padding bytes holds their count. With
  // 300 bytes of payload the packet is 327 bytes long.
  auto with_header = [](uint16_t seq) {
    auto p = rtp_packet(seq, 0x5eed, 300);
    p[0] = 0x80 | 0x20 | 0x10 | 1;  // padding, extension, one CSRC
    p.insert(p.begin() + 12, {0, 0, 0, 9, 0xbe, 0xde, 0, 1, 0x10, 0x42, 0, 0});
    p.insert(p.end(), {0, 0, 3});
    return p;
  };
  std::map<uint16_t, std::vector<uint8_t>> sent;
  // The rollover counter goes up at 0. The second 65535 belongs before the wrap and has to be
  // protected with the old count; the 2 after it shows that the resend did not set the counter
  // back.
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
      // Not handed to libsrtp, which has already accepted this index and would refuse it as a
      // replay.
      continue;
    }
    // Stored before srtp_unprotect, which decrypts buf in place.
    sent[seq] = buf;
    int len = int(buf.size());
    ASSERT_EQ(srtp_unprotect(their_in.ctx, buf.data(), &len), srtp_err_status_ok) << seq;
    buf.resize(size_t(len));
    EXPECT_EQ(buf, plain) << seq;
  }
  // libsrtp sends, we receive: in order across the wrap, one late packet, a replay, a tampered
  // one, one too old for the window.
  std::map<uint16_t, std::vector<uint8_t>> theirs;
  // Sequence numbers start at 65500 and wrap to 0 at i = 36; the last, i = 1100, is 1064. No
  // number repeats, so each packet has its own map entry.
  for (uint32_t i = 0; i <= 1100; ++i) {
    const uint16_t seq = uint16_t(65500 + i);
    auto p = with_header(seq);
    const size_t plain_len = p.size();
    // srtp_protect writes its 16-byte tag behind the packet, so the room has to be there before
    // the call.
    p.resize(plain_len + 16);
    int len = int(plain_len);
    ASSERT_EQ(srtp_protect(their_out.ctx, p.data(), &len), srtp_err_status_ok);
    p.resize(size_t(len));
    theirs[seq] = p;
  }
  // Works on a copy, since unprotect_rtp changes the packet in place and the stored one may be
  // delivered again.
  auto receive = [&](uint16_t seq) {
    auto p = theirs[seq];
    const bool ok = in->unprotect_rtp(p).ok();
    if (ok) {
      EXPECT_EQ(p, with_header(seq)) << seq;
    }
    return ok;
  };
  // Holds back 10 and 900, and stops before 1100. The newest index received is then 1099, so 900
  // is 199 behind and still fits the window, while 10 is 1089 behind and does not.
  for (uint32_t i = 0; i < 1100; ++i) {
    if (i != 10 && i != 900) {
      EXPECT_TRUE(receive(uint16_t(65500 + i))) << i;
    }
  }
  EXPECT_TRUE(receive(uint16_t(65500 + 900)));   // late, within the window
  EXPECT_FALSE(receive(uint16_t(65500 + 900)));  // a replay
  EXPECT_FALSE(receive(uint16_t(65500 + 10)));   // more than the window of 1024 packets late
  // The newest packet, not yet delivered, is altered in its encrypted part. Its failure must leave
  // the replay window and rollover state untouched, or the genuine copy would not pass.
  auto tampered = theirs[uint16_t(65500 + 1100)];
  tampered[40] ^= 1;
  EXPECT_FALSE(in->unprotect_rtp(tampered).ok());
  EXPECT_TRUE(receive(uint16_t(65500 + 1100)));  // the genuine one still passes
  // 22 bytes of packet with room for 26, where the tag needs 38: protect_rtp must report an error.
  std::vector<uint8_t> tight = rtp_packet(3, 0x5eed, 10);
  EXPECT_FALSE(out->protect_rtp(tight.data(), tight.size(), tight.size() + 4).ok());
}

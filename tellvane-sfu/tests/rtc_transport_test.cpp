// Two of our transports connected over 127.0.0.1: ICE through libnice, DTLS, SRTP both ways.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_transport.h"
#include "rtc_transport_recorder.h"
#include "udp_relay.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tv::rtc;
using namespace std::chrono_literals;

namespace {

// Describes t as its peer has to see it, taking the ICE credentials and the fingerprint straight
// from the transport, with no SDP text in between. `setup` is the DTLS role t declares: "passive"
// makes the receiver of this description the client, "actpass" leaves the choice to it.
SdpMedia remote_of(const PeerTransport& t, const std::string& setup) {
  SdpMedia m;
  m.kind = "video";
  m.mid = "0";
  m.ice_ufrag = t.ice_ufrag();
  m.ice_pwd = t.ice_pwd();
  m.fingerprint_alg = "sha-256";
  m.fingerprint = t.fingerprint();
  m.setup = setup;
  m.rtcp_mux = true;
  return m;
}

// The sequence number is what tells these packets apart; the rest is the same in each. It stands
// big-endian in bytes 2 and 3, so 200 becomes 0, 200. The result is 400 bytes long, the header
// included.
std::vector<uint8_t> rtp(uint16_t seq) {
  const uint8_t header[12] = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 9, 0xde, 0xad, 0xbe, 0xef};
  std::vector<uint8_t> p(400, 0x5a);
  std::copy(std::begin(header), std::end(header), p.begin());
  return p;
}

// The sidecar's side (loopback, controlled, DTLS client) and a test peer (controlling, DTLS server).
struct Link {
  // Declared before the transports and therefore destroyed after them, since the callbacks point
  // into these recorders.
  TransportRecorder ra, rb;
  std::shared_ptr<PeerTransport> a, b;

  // Exactly one side may control the ICE session, here b. The mid "0" has to match the one
  // remote_of puts into the descriptions.
  explicit Link(PeerTransport::Options opts = {}) {
    IceConfig ca;
    ca.loopback_only = true;
    IceConfig cb;
    cb.loopback_only = true;
    cb.controlling = true;
    auto ta = PeerTransport::create(ca, ra.callbacks(), opts);
    auto tb = PeerTransport::create(cb, rb.callbacks(), opts);
    // A fatal assertion cannot be used in a constructor, so this one only records the failure.
    EXPECT_TRUE(ta.ok() && tb.ok());
    a = ta.value();
    b = tb.value();
    a->set_candidate_section("0", 0);
    b->set_candidate_section("0", 0);
  }
  // No callback may reach the recorders once they are gone.
  ~Link() {
    a->close();
    b->close();
  }
  // The parameters are named after the receiver: for_a describes b, and for_b describes a. Both
  // descriptions are set before either side starts, so neither begins without the other's
  // credentials. Candidates are exchanged afterwards.
  void wire(const SdpMedia& for_a, const SdpMedia& for_b) {
    ASSERT_TRUE(a->set_remote(for_a));
    ASSERT_TRUE(b->set_remote(for_b));
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
  }
  // Hands each side's released candidates to the other until `until` holds.
  bool trickle_until(const std::function<bool()>& until, std::chrono::milliseconds timeout) {
    // Both lists are drained at every poll, so candidates gathered late are passed on as well, and
    // none is passed twice because taking them empties the recorder. `until` is asked after the
    // exchange.
    return tv::test::wait_until(
        [&] {
          for (auto& c : ra.take_candidates()) EXPECT_TRUE(b->add_remote_candidate(c.candidate));
          for (auto& c : rb.take_candidates()) EXPECT_TRUE(a->add_remote_candidate(c.candidate));
          return until();
        },
        timeout);
  }
};

// Our side (a) reached by the test peer (b) only through a relay: a's candidates reach b
// rewritten to the relay's port, b's never reach a (a learns the relay from b's checks).
struct RelayedLink : Link {
  tv::rtc::test::UdpRelay relay;
  explicit RelayedLink(PeerTransport::Options opts) : Link(opts) {}
  bool connect() {
    // b declares itself "passive", so a becomes the DTLS client; a declares "actpass", and b takes
    // the server's side. The two descriptions have to fit together like this or both ends would
    // wait for the same role.
    wire(remote_of(*b, "passive"), remote_of(*a, "actpass"));
    a->release_candidates();
    b->release_candidates();
    return tv::test::wait_until(
        [&] {
          for (auto& c : ra.take_candidates()) {
            // An empty result means there is nothing to pass on for this candidate.
            auto m = relay.map(c.candidate);
            if (!m.empty()) {
              EXPECT_TRUE(b->add_remote_candidate(m));
            }
          }
          (void)rb.take_candidates();
          // state() is the present state. The recorders' has_state() would also be true for a
          // state that has been left since.
          return a->state() == PeerState::kConnected && b->state() == PeerState::kConnected;
        },
        10000ms);
  }
  // Counts how often a has reported s over the whole life of the link, so a test can demand
  // exactly one or none. b's states are not looked at.
  size_t count(PeerState s) {
    std::lock_guard<std::mutex> lk(ra.mu);
    return size_t(std::count(ra.states.begin(), ra.states.end(), s));
  }
};

// Consent at about a fifth of its real pace (still well above a loaded machine's scheduling delays).
PeerTransport::Options fast_consent() {
  PeerTransport::Options o;
  o.consent.interval = 500ms;
  o.consent.quiet = 200ms;
  o.consent.rto = 100ms;
  // The consent test relies on the gap between these two: a cut that ends as soon as the state
  // turns to disconnected, after about 1 s, leaves about 3 s to recover before consent expires.
  o.consent.disconnect = 1000ms;
  o.consent.expire = 4000ms;
  return o;
}

}  // namespace

TEST(RtcTransport, StateNames) {
  // These are the words a browser uses for the state of a peer connection.
  EXPECT_STREQ(peer_state_name(PeerState::kNew), "new");
  EXPECT_STREQ(peer_state_name(PeerState::kConnecting), "connecting");
  EXPECT_STREQ(peer_state_name(PeerState::kConnected), "connected");
  EXPECT_STREQ(peer_state_name(PeerState::kDisconnected), "disconnected");
  EXPECT_STREQ(peer_state_name(PeerState::kFailed), "failed");
  EXPECT_STREQ(peer_state_name(PeerState::kClosed), "closed");
  // We take the DTLS server's side where the offer leaves it open, so we pick the SRTP profile.
  EXPECT_EQ(PeerTransport::answer_setup("actpass"), "passive");
  // Where the offer has fixed its role, the answer must take the opposite one.
  EXPECT_EQ(PeerTransport::answer_setup("passive"), "active");
  EXPECT_EQ(PeerTransport::answer_setup("active"), "passive");
}

TEST(RtcTransport, LoopbackPairConnectsAndCarriesSrtpBothWays) {
  PeerTransport::Options opts;
  // Short enough for two answered checks on each side within the wait near the end of the test.
  opts.consent.interval = 300ms;
  Link l(opts);
  l.wire(remote_of(*l.b, "passive"), remote_of(*l.a, "actpass"));

  // Candidates wait for release_candidates(), then come out in gathering order.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(l.ra.take_candidates().empty());
  l.a->release_candidates();
  l.b->release_candidates();
  std::vector<LocalCandidate> first;
  ASSERT_TRUE(tv::test::wait_until([&] { return !(first = l.ra.take_candidates()).empty(); }, 2000ms));
  // The fixed 1 is the ICE component. There is only one, because RTP and RTCP share it through
  // rtcp-mux.
  std::regex loopback_udp(R"(^candidate:\S+ 1 (udp|UDP) \d+ 127\.0\.0\.1 \d+ typ host.*$)");
  for (const auto& c : first) {
    EXPECT_TRUE(std::regex_match(c.candidate, loopback_udp)) << c.candidate;
    EXPECT_EQ(c.mid, "0");
    // take_candidates has emptied the recorder, so trickle_until will not see these candidates;
    // they have to be handed to b here.
    EXPECT_TRUE(l.b->add_remote_candidate(c.candidate));
  }

  // After the first batch, trickle_until passes on b's candidates and whatever a gathers later. It
  // looks at the recorded states, so both callbacks must have reported the connection.
  ASSERT_TRUE(l.trickle_until(
      [&] { return l.ra.has_state(PeerState::kConnected) && l.rb.has_state(PeerState::kConnected); }, 10000ms))
      << "a connected=" << l.ra.has_state(PeerState::kConnected) << " b=" << l.rb.has_state(PeerState::kConnected);
  EXPECT_EQ(l.a->state(), PeerState::kConnected);

  for (uint16_t i = 0; i < 20; ++i) ASSERT_TRUE(l.a->send_rtp(rtp(i)));
  std::vector<uint8_t> pli = {0x81, 206, 0, 2, 0, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef};
  // RTCP goes from b to a, against the direction of the RTP above, so protection and its removal
  // are exercised on both ends.
  ASSERT_TRUE(l.b->send_rtcp(pli));
  ASSERT_TRUE(tv::test::wait_until([&] { return l.rb.count(l.rb.rtp) == 20 && l.ra.count(l.ra.rtcp) == 1; }, 3000ms));
  {
    // Held only for this block. count() takes the same lock, and mu is not recursive, so keeping
    // it over the next wait_until would block the test.
    std::lock_guard<std::mutex> lk(l.rb.mu);
    EXPECT_EQ(l.rb.rtp[7], rtp(7));
  }
  {
    std::lock_guard<std::mutex> lk(l.ra.mu);
    EXPECT_EQ(l.ra.rtcp[0], pli);
  }

  // Packets sent together arrive as they were, in order: runs of one size (sent as one
  // segmented message) broken by other sizes, a run ending on a shorter packet, a single one.
  {
    std::vector<size_t> sizes;
    // The list comes to 20 + 1 + 5 + 1 + 1 + 1 + 70 = 99 packets. Both 300 and 1099 end a run of
    // 1100 with a shorter packet, while 1200 is larger than its predecessor and cannot belong to
    // that run.
    for (int k = 0; k < 20; ++k) sizes.push_back(1100);
    sizes.push_back(300);
    for (int k = 0; k < 5; ++k) sizes.push_back(1100);
    sizes.push_back(1099);
    sizes.push_back(1200);
    sizes.push_back(120);
    for (int k = 0; k < 70; ++k) sizes.push_back(500);  // more than one system call takes
    std::vector<std::vector<uint8_t>> plain;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<Datagram> batch;
    for (size_t k = 0; k < sizes.size(); ++k) {
      auto p = rtp(uint16_t(200 + k));
      // Cuts the 400-byte packet down or fills it up with the packet's index, so two long packets
      // differ in their filling and not just in their sequence number.
      p.resize(sizes[k], uint8_t(k));
      plain.push_back(p);
      // SRTP adds its trailer behind the packet, so each buffer needs that much room to spare.
      // `plain` keeps the bytes from before encryption for the comparison at the end.
      p.resize(p.size() + SrtpSession::kMaxTrailer);
      bufs.push_back(std::move(p));
    }
    // An entry holds the data, the packet's length and the size of the whole buffer: for a packet
    // of 1100 bytes, 1100 and 1100 + kMaxTrailer.
    for (size_t k = 0; k < sizes.size(); ++k) batch.push_back({bufs[k].data(), sizes[k], bufs[k].size()});
    std::vector<tv::sfu::Status> failed;
    l.a->send_rtp(batch, failed);
    EXPECT_TRUE(failed.empty());
    // The 20 single packets from before are still in the list, so the wait is for 20 + 99 = 119,
    // and packet k of the batch is found at index 20 + k.
    ASSERT_TRUE(tv::test::wait_until([&] { return l.rb.count(l.rb.rtp) == 20 + plain.size(); }, 3000ms));
    // Taken only after the wait, which needs the lock itself.
    std::lock_guard<std::mutex> lk(l.rb.mu);
    for (size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(l.rb.rtp[20 + k], plain[k]) << k;
  }

  // Both sides check consent, and each answers the other's checks.
  ASSERT_TRUE(tv::test::wait_until(
      [&] { return l.a->consent_figures().answered >= 2 && l.b->consent_figures().answered >= 2; }, 3000ms));

  l.a->close();
  // There is no waiting here: when close() returns, the state has changed and the callback has
  // already run.
  EXPECT_EQ(l.a->state(), PeerState::kClosed);
  EXPECT_TRUE(l.ra.has_state(PeerState::kClosed));
  EXPECT_FALSE(l.a->send_rtp(rtp(1)));
  l.a->close();  // twice is harmless
  std::lock_guard<std::mutex> lk(l.ra.mu);
  // The second close() must not report the state again.
  EXPECT_EQ(std::count(l.ra.states.begin(), l.ra.states.end(), PeerState::kClosed), 1);
}

TEST(RtcTransport, WrongFingerprintFails) {
  Link l;
  SdpMedia for_a = remote_of(*l.b, "passive");
  // Keeps the length and the colon after every two digits ("AA:AA:..."), so the value is well
  // formed and set_remote accepts it in wire(). The mismatch shows up only when the certificate is
  // compared.
  for_a.fingerprint = std::string(for_a.fingerprint.size(), 'A');
  for (size_t i = 2; i < for_a.fingerprint.size(); i += 3) for_a.fingerprint[i] = ':';
  l.wire(for_a, remote_of(*l.a, "actpass"));
  l.a->release_candidates();
  l.b->release_candidates();
  // Only a was given the wrong fingerprint, so a is the side that has to fail.
  ASSERT_TRUE(l.trickle_until([&] { return l.ra.has_state(PeerState::kFailed); }, 10000ms));
  // The recorder keeps the history, so this also rules out a short connected phase before the
  // failure.
  EXPECT_FALSE(l.ra.has_state(PeerState::kConnected));
}

TEST(RtcTransport, NoPeerTimesOut) {
  PeerTransport::Options opts;
  // Well below the 5000 ms waited for below, so the failure has time to come.
  opts.connect_timeout = 1500ms;
  IceConfig cfg;
  cfg.loopback_only = true;
  TransportRecorder r;
  auto t = PeerTransport::create(cfg, r.callbacks(), opts).value();
  SdpMedia m = remote_of(*t, "actpass");
  // The transport's own description with another ufrag serves as a peer that does not exist. No
  // candidate is ever added, so there is nothing to connect to.
  m.ice_ufrag = "nobo";
  ASSERT_TRUE(t->set_remote(m));
  ASSERT_TRUE(t->start());
  EXPECT_TRUE(tv::test::wait_until([&] { return r.has_state(PeerState::kFailed); }, 5000ms));
  t->close();
  // Closing works from the failed state too and ends in closed.
  EXPECT_EQ(t->state(), PeerState::kClosed);
}

TEST(RtcTransport, RemoteCandidateForms) {
  IceConfig cfg;
  cfg.loopback_only = true;
  TransportRecorder r;
  auto t = PeerTransport::create(cfg, r.callbacks()).value();
  ASSERT_TRUE(t->set_remote(remote_of(*t, "actpass")));
  // mDNS names and unknown transports are dropped quietly; the end marker is accepted.
  for (const char* ok :
       {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0",
        "a=candidate:2 1 UDP 2122260223 127.0.0.1 50001 typ host",
        "candidate:3 1 udp 2122260223 0f1e2d3c-aaaa-bbbb-cccc-123456789abc.local 50002 typ host",
        "candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", "candidate:5 1 sctp 1 127.0.0.1 9 typ host",
        "candidate:6 2 udp 2122260222 127.0.0.1 50003 typ host", "candidate:", ""}) {
    // True means accepted or ignored, without saying which. RemoteCandidateReading and
    // AgentKeepsOnlyCandidatesItCanUse below tell the two apart.
    EXPECT_TRUE(t->add_remote_candidate(ok)) << ok;
  }
  // In order: a line that breaks off, text without the prefix and an address that is not valid.
  for (const char* bad : {"candidate:1 1 udp", "hello", "candidate:1 1 udp 1 999.1.1.1 5 typ host"}) {
    EXPECT_FALSE(t->add_remote_candidate(bad)) << bad;
  }
  t->close();
}

TEST(RtcTransport, IceServerUrls) {
  IceConfig cfg;
  cfg.servers = {{{"stun:127.0.0.1:3478", "stun:127.0.0.2"}, "", ""},
                 {{"turn:localhost:3479?transport=tcp", "turns:127.0.0.1", "turn:[::1]:3480"}, "u", "p"}};
  // The first STUN URL becomes `stun`, and the three TURN URLs of the second entry become three
  // relays in the order listed. Where a URL names no port, the scheme decides: the turns: one gets
  // 5349.
  auto r = resolve_ice_config(cfg);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r.value().stun);
  EXPECT_EQ(r.value().stun->ip, "127.0.0.1");
  EXPECT_EQ(r.value().stun->port, 3478);
  ASSERT_EQ(r.value().relays.size(), 3u);
  EXPECT_EQ(r.value().relays[0].kind, ResolvedIceConfig::RelayKind::kTcp);
  EXPECT_EQ(r.value().relays[0].port, 3479);
  EXPECT_EQ(r.value().relays[1].kind, ResolvedIceConfig::RelayKind::kTls);
  EXPECT_EQ(r.value().relays[1].port, 5349);
  EXPECT_EQ(r.value().relays[2].ip, "::1");

  // In order: an unknown scheme, TURN without credentials, a port above 65535 and a transport that
  // is not supported.
  for (std::vector<IceServer> bad :
       std::vector<std::vector<IceServer>>{{{{"http://x"}, "", ""}},
                                           {{{"turn:127.0.0.1"}, "", ""}},
                                           {{{"stun:127.0.0.1:99999"}, "", ""}},
                                           {{{"turn:127.0.0.1?transport=sctp"}, "u", "p"}}}) {
    IceConfig c;
    c.servers = bad;
    EXPECT_FALSE(resolve_ice_config(c).ok()) << bad[0].urls[0];
  }
  // The loopback instance takes no servers at all.
  IceConfig lb = cfg;
  lb.loopback_only = true;
  EXPECT_FALSE(resolve_ice_config(lb).value().stun);
}

TEST(RtcTransport, IceServerUrlParts) {
  struct Case {
    const char* url;
    IceUrl parts;
    // The normal form of the URL: scheme and transport in lower case, the port always written out
    // and without leading zeros (00080 becomes 80). The host keeps its spelling.
    const char* again;
  };
  for (const auto& c : std::vector<Case>{
           {"stun:127.0.0.1", {"stun", "127.0.0.1", 3478, ""}, "stun:127.0.0.1:3478"},
           {"STUN:Stun.Example.org:19302", {"stun", "Stun.Example.org", 19302, ""}, "stun:Stun.Example.org:19302"},
           {"turns:t.example", {"turns", "t.example", 5349, ""}, "turns:t.example:5349"},
           {"turn:[::1]:3480?TRANSPORT=TCP", {"turn", "::1", 3480, "tcp"}, "turn:[::1]:3480?transport=tcp"},
           {"turn:[fe80::1%25eth0]", {"turn", "fe80::1%25eth0", 3478, ""}, "turn:[fe80::1%25eth0]:3478"},
           {"turn:h:00080?transport=udp", {"turn", "h", 80, "udp"}, "turn:h:80?transport=udp"},
       }) {
    auto u = parse_ice_url(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message;
    EXPECT_EQ(u.value(), c.parts) << c.url;
    EXPECT_EQ(format_ice_url(u.value()), c.again);
    // Parsing the written form must give the same parts, so a URL can be stored or passed on
    // without changing its meaning.
    EXPECT_EQ(parse_ice_url(c.again).value(), c.parts);
  }
  // A host a browser would refuse too, or one that could not be written back the same: an
  // unbracketed IPv6 address, brackets or user info in a name, spaces and line breaks (which
  // would also reach the log line of a name that does not resolve), a bracketed name.
  for (const char* bad : {"stun:",
                          "stun::3478",
                          "stun:::1",
                          "stun:a]:b",
                          "stun:[a]:b]:1",
                          "turn:[example.com]",
                          "turn:u@h",
                          "turn:h/x",
                          "turn:a b",
                          "turn:h\nrtc: forged line",
                          "turn:[::1",
                          "turn:[::1]x",
                          "turn:h:0",
                          "turn:h:65536",
                          "turn:h:+1",
                          "turn:h:\xd9\xa3",
                          "turn:h?transport=udp&x=1",
                          "turn:h?x",
                          "stun:h?transport=udp",
                          "stunx:h"}) {
    EXPECT_FALSE(parse_ice_url(bad).ok()) << bad;
  }
  // The length is given because the literal would otherwise end at the NUL and read as the valid
  // "stun:h". The 8 characters are "stun:h", the NUL and the x.
  EXPECT_FALSE(parse_ice_url(std::string_view("stun:h\0x", 8)).ok());
}

TEST(RtcTransport, RemoteCandidateReading) {
  using Kind = RemoteCandidate::Kind;
  struct Case {
    std::string text;
    Kind kind;
  };
  const std::string host = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
  for (const auto& c : std::vector<Case>{
           {host, Kind::kAdd},
           {"a=" + host + "\r\n", Kind::kAdd},
           {host + " generation 0 ufrag fzUf", Kind::kAdd},
           {host + " generation 0 ufrag old", Kind::kDrop},  // another negotiation's
           {"candidate:1 2 udp 2122260223 127.0.0.1 50000 typ host", Kind::kDrop},
           {"candidate:1 1 udp 2122260223 x.LOCAL 50000 typ host", Kind::kDrop},
           {"candidate:", Kind::kEnd},
           {"a=\r\n", Kind::kEnd},
       }) {
    // The second argument is the ufrag of the current negotiation. A candidate that names another
    // one is dropped, while one that names none is kept.
    auto r = read_remote_candidate(c.text, "fzUf");
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r.value().kind, c.kind) << c.text;
    if (c.kind == Kind::kAdd) {
      // The text handed on starts with "a=" whether or not the input had it.
      EXPECT_EQ(r.value().sdp.rfind("a=" + host, 0), 0u) << r.value().sdp;
    }
  }
  EXPECT_EQ(read_remote_candidate(host + " generation 0 ufrag fzUf", "fzUf").value().sdp,
            "a=" + host + " generation 0 ufrag fzUf");
  // A NUL would cut the text libnice reads short of what was checked; a line break would end up
  // in a log line of its own.
  for (const std::string& bad :
       std::vector<std::string>{"candidate:1 1 udp", "hello", host.substr(0, 40),
                                "candidate:1 1 udp 1 1.2.3.4 5 host typ", host + std::string("\0 ufrag old", 11),
                                host + "\nforged", "candidate:1 1 udp 2122260223\t127.0.0.1 50000 typ host"}) {
    // The cut after 40 characters ends inside the port, before "typ". The string with the NUL is
    // built with its length, 11, so the part behind the NUL is really there and has to be noticed.
    EXPECT_FALSE(read_remote_candidate(bad, "fzUf").ok()) << bad;
  }
}

namespace {

// The first non-loopback IPv4 address (the viewer instance gathers on those), else 127.0.0.1.
std::string outward_ipv4() {
  ifaddrs* ifs = nullptr;
  std::string out = "127.0.0.1";
  // Without a list of interfaces the loopback address stands in.
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is tested before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP))
      continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out = buf;
    // Leaves the loop rather than the function, because the list still has to be freed.
    break;
  }
  freeifaddrs(ifs);
  return out;
}

// Binding to port 0 lets the kernel choose a port, and getsockname tells which. The socket is
// closed again so that the TURN server can listen there.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace

TEST(RtcTransport, ViewerInstanceGathersRelayCandidatesFromTurnOverUdpTcpAndTls) {
  std::string turnserver = tv::test::find_program("turnserver");
  if (turnserver.empty()) GTEST_SKIP() << "coturn is not installed";
  tv::test::TempDir dir("rtc-turn");
  // A throwaway certificate for the TLS listener.
  auto cert = DtlsCertificate::generate().value();
  {
    // Both files are closed before the server starts, so it finds them completely written.
    FILE* f = fopen((dir / "cert.pem").c_str(), "w");
    PEM_write_X509(f, cert->x509());
    fclose(f);
    f = fopen((dir / "key.pem").c_str(), "w");
    PEM_write_PrivateKey(f, cert->key(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
  }
  std::string ip = outward_ipv4();
  std::string port = std::to_string(free_port());
  std::string tls_port = std::to_string(free_port());
  tv::test::Process turn({turnserver,
                          "-n",
                          "--listening-ip=" + ip,
                          "--listening-port=" + port,
                          "--tls-listening-port=" + tls_port,
                          "--relay-ip=" + ip,
                          "--lt-cred-mech",
                          "--user=tv:secret",
                          "--realm=tellvane.test",
                          "--cert=" + (dir / "cert.pem").string(),
                          "--pkey=" + (dir / "key.pem").string(),
                          "--no-dtls",
                          "--no-cli",
                          "--log-file=stdout",
                          "--simple-log",
                          "--userdb=" + (dir / "turndb").string(),
                          "--pidfile=" + (dir / "turn.pid").string(),
                          "-m",
                          "1",
                          "--min-port=49200",
                          "--max-port=49400"});
  // Ready once it has opened its listeners.
  bool ready = tv::test::wait_until(
      [&] {
        // The server's log can be read here because of --log-file=stdout. Each read waits at most
        // 50 ms, so the 5 s limit holds even if nothing is printed.
        auto line = turn.read_stdout_line(50ms);
        return line && line->find("SQLite DB connection success") != std::string::npos;
      },
      5000ms);
  ASSERT_TRUE(ready) << turn.drain_stderr();
  std::this_thread::sleep_for(200ms);

  for (std::string url : {"turn:" + ip + ":" + port + "?transport=udp", "turn:" + ip + ":" + port + "?transport=tcp",
                          "turns:" + ip + ":" + tls_port + "?transport=tcp"}) {
    SCOPED_TRACE(url);
    IceConfig cfg;
    // Each round uses a new transport with just one TURN URL, so a relay candidate proves that
    // this very transport kind works.
    cfg.servers = {{{"stun:" + ip + ":" + port}, "", ""}, {{url}, "tv", "secret"}};
    TransportRecorder r;
    auto t = PeerTransport::create(cfg, r.callbacks()).value();
    // Only gathering is tested, so the transport's own description is enough as the remote side;
    // no peer takes part.
    SdpMedia m = remote_of(*t, "actpass");
    ASSERT_TRUE(t->set_remote(m));
    ASSERT_TRUE(t->start());
    t->release_candidates();
    std::vector<LocalCandidate> all;
    bool relay = tv::test::wait_until(
        [&] {
          // Taking empties the recorder, so the candidates are collected over all polls for the
          // checks after the wait.
          for (auto& c : r.take_candidates()) all.push_back(c);
          return std::any_of(all.begin(), all.end(), [](const LocalCandidate& c) {
            return c.candidate.find(" typ relay") != std::string::npos;
          });
        },
        5000ms);
    std::string seen;
    for (const auto& c : all) seen += c.candidate + "\n";
    EXPECT_TRUE(relay) << seen;
    // Host candidates are UDP only (no ICE-TCP), none on loopback or an IPv6 link-local address.
    for (const auto& c : all) {
      // The checks below concern host candidates alone; relay and reflexive ones are passed over.
      if (c.candidate.find(" typ host") == std::string::npos) continue;
      EXPECT_NE(c.candidate.find(" UDP "), std::string::npos) << c.candidate;
      EXPECT_EQ(c.candidate.find(" fe80:"), std::string::npos) << c.candidate;
      EXPECT_EQ(c.candidate.find(" 127.0.0.1 "), std::string::npos) << c.candidate;
    }
    t->close();
  }
}

TEST(RtcTransport, ClosedTransportsReleaseTheirSockets) {
  auto open_fds = [] {
    size_t n = 0;
    // The iterator opens a descriptor of its own and counts it. That happens in every measurement,
    // so the comparison is not affected.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  // Warm up the loop and the certificate, then open and close many connected pairs.
  { Link warm; }
  std::this_thread::sleep_for(200ms);
  // Measured after the warm-up pair is gone, so descriptors that are opened once and then shared
  // are not taken for leaks.
  size_t before = open_fds();
  for (int i = 0; i < 10; ++i) {
    Link l;
    l.wire(remote_of(*l.b, "passive"), remote_of(*l.a, "actpass"));
    l.a->release_candidates();
    l.b->release_candidates();
    ASSERT_TRUE(l.trickle_until([&] { return l.ra.has_state(PeerState::kConnected); }, 10000ms));
    l.a->close();
    l.b->close();
  }
  // Polled, because sockets may be released a little after close() returns. Fewer than before is
  // fine; ten pairs that kept theirs would show clearly.
  EXPECT_TRUE(tv::test::wait_until([&] { return open_fds() <= before; }, 3000ms)) << open_fds() << " > " << before;
}

TEST(RtcTransport, AgentKeepsOnlyCandidatesItCanUse) {
  EventLoop& loop = EventLoop::shared();
  // Runs on the loop's thread and returns when the work is done, which makes the captured
  // references valid. The agent is created, used and destroyed in there.
  loop.run_sync([&] {
    ResolvedIceConfig cfg;
    cfg.loopback_only = true;
    auto agent = IceAgent::create(loop, cfg, {});
    ASSERT_TRUE(agent.ok());
    auto& a = *agent.value();
    ASSERT_TRUE(a.set_remote_credentials("Ab12", "0123456789abcdefghijkl"));
    struct Case {
      const char* candidate;
      bool kept;
    };
    for (const Case& c : {Case{"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0 ufrag Ab12", true},
                          Case{"candidate:2 1 udp 2122260223 127.0.0.1 50001 typ host generation 0 ufrag Old9", false},
                          Case{"candidate:3 1 udp 2122260223 abcd.local 50002 typ host", false},
                          Case{"candidate:4 1 udp 2122260222 127.0.0.1 50003 typ srflx raddr 0.0.0.0 rport 0", true},
                          Case{"candidate:5 2 udp 2122260222 127.0.0.1 50004 typ host", false}}) {
      size_t before = a.remote_candidate_count();
      EXPECT_TRUE(a.add_remote_candidate(c.candidate)) << c.candidate;
      // Dropped candidates return true as well, so only the count shows what was kept. The second
      // names a ufrag other than Ab12, the third is an mDNS name and the fifth belongs to
      // component 2, which is not used.
      EXPECT_EQ(a.remote_candidate_count(), before + (c.kept ? 1 : 0)) << c.candidate;
    }
  });
}

// With no media at all, answered consent checks keep a lossy link up; a link that carries
// nothing goes "disconnected", comes back when it carries again, and once consent has expired
// "failed" follows and nothing more is sent.
TEST(RtcTransport, ConsentKeepsALossyLinkUpAndEndsAGoneOne) {
  RelayedLink l(fast_consent());
  ASSERT_TRUE(l.connect());
  l.relay.lose(0.1, 0.1);
  // Three times `disconnect`, with no media sent, so it can only be the answered checks that keep
  // the state from falling.
  std::this_thread::sleep_for(3000ms);
  EXPECT_EQ(l.count(PeerState::kDisconnected), 0u);
  EXPECT_GT(l.a->consent_figures().answered, 5u);

  // Cut for longer than `disconnect`, shorter than `expire`: down, then up again.
  l.relay.block(true);
  // The block is lifted right after this wait, so the cut lasts not much longer than the 1 s of
  // `disconnect` and stays well short of the 4 s of `expire`.
  ASSERT_TRUE(tv::test::wait_until([&] { return l.a->state() == PeerState::kDisconnected; }, 2500ms));
  l.relay.block(false);
  // The link must recover by itself: the test neither exchanges new descriptions nor adds
  // candidates.
  ASSERT_TRUE(tv::test::wait_until([&] { return l.a->state() == PeerState::kConnected; }, 2000ms));

  // Cut for good.
  l.relay.block(true);
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_TRUE(tv::test::wait_until([&] { return l.a->state() == PeerState::kDisconnected; }, 2500ms));
  ASSERT_TRUE(tv::test::wait_until([&] { return l.a->state() == PeerState::kFailed; }, 5000ms));
  // The bound is `expire` less one interval, 4000 - 500 = 3500 ms, because the last answer before
  // the cut may already be that old.
  EXPECT_GE(std::chrono::steady_clock::now() - cut, 3500ms);
  std::this_thread::sleep_for(100ms);  // what was on its way
  const auto sent = l.relay.from_transport();
  EXPECT_FALSE(l.a->send_rtp(rtp(1)));
  // Two consent intervals long, so checks that were still running would raise the count.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(l.relay.from_transport(), sent) << "our side went on sending after consent expired";
  EXPECT_EQ(l.count(PeerState::kFailed), 1u);
}

// The peer's close_notify closes our side at once, and nothing more goes to the peer.
TEST(RtcTransport, ThePeersCloseNotifyClosesOurSide) {
  // Uses the normal consent times. The closing has to arrive within 1 s and without a failed
  // state, so it comes from the peer's message and not from consent running out.
  RelayedLink l(PeerTransport::Options{});
  ASSERT_TRUE(l.connect());
  // Shows that the link carries packets before b closes it.
  for (uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(l.a->send_rtp(rtp(i)));
  l.b->close();
  ASSERT_TRUE(tv::test::wait_until([&] { return l.a->state() == PeerState::kClosed; }, 1000ms));
  EXPECT_EQ(l.count(PeerState::kClosed), 1u);
  EXPECT_EQ(l.count(PeerState::kFailed), 0u);
  EXPECT_FALSE(l.a->send_rtp(rtp(9)));
  // Taken once our side has closed, so anything sent in the next half second would change it.
  const auto sent = l.relay.from_transport();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(l.relay.from_transport(), sent);
}

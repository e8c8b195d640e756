/*
 * Connects to a peer through libnice and, once a direct UDP pair is selected, moves packets over
 * that pair's socket itself. resolve_ice_config parses the server URLs and looks up their names,
 * and create builds the agent from the result. on_pair_cb then sets the route: send writes to it
 * with sendmmsg, while drain_selected reads the socket with recvmmsg and answers the peer's
 * connectivity checks. Without such a route, as with a local TURN relay, data goes through
 * nice_agent_send and on_recv. route_mu_ guards the route between send and the callbacks that
 * change it.
 */
#include "rtc/ice_agent.h"

#include <glib-unix.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "control/log.h"

namespace tv::rtc {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Blocks during the name lookup, so a loop thread that ran it would hold up all its peers. Gives
// the first IPv4 address in numeric form, or the first IPv6 one if there is no IPv4.
std::optional<std::string> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (a->ai_family == AF_INET && !v4) v4 = buf;
    if (a->ai_family == AF_INET6 && !v6) v6 = buf;
  }
  freeaddrinfo(res);
  return v4 ? v4 : v6;
}

const char* type_name(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "?";
}

std::string describe(const NiceCandidate* c) {
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&c->addr, ip);
  std::string s = std::string(type_name(c->type)) + " " + ip + ":" + std::to_string(nice_address_get_port(&c->addr));
  s += c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "/udp" : "/tcp";
  return s;
}

// Lets create skip a property that this libnice was built without; setting an unknown one makes
// GObject log a warning.
bool has_property(NiceAgent* agent, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(agent), name) != nullptr;
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host name or IPv4 address: the characters of a URI's reg-name.
bool name_char(char c) {
  return ascii_alnum(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}
// Inside brackets: an IPv6 address, perhaps with a zone.
bool literal_char(char c) { return ascii_alnum(c) || std::string_view(":.%-_~").find(c) != std::string_view::npos; }

bool control_char(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Compares family, port and address only. A memcmp of the whole storage would also see padding
// and, for IPv6, the flow label and scope. Other families never match.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

std::string address_text(const sockaddr_storage& a) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  return std::string(host) + ":" + port;
}

// A receive time on the system clock (the kernel's stamp), moved onto the steady clock by its age.
std::chrono::steady_clock::time_point steady_from_stamp(const timespec& stamp,
                                                        std::chrono::steady_clock::time_point now) {
  timespec wall{};
  if (clock_gettime(CLOCK_REALTIME, &wall) != 0) return now;
  // A stamp of 10 s + 999,999,000 ns read at 11 s + 2,000 ns gives 1,000,000,000 - 999,997,000 =
  // 3,000 ns.
  const int64_t age_ns = (int64_t(wall.tv_sec) - stamp.tv_sec) * 1000000000 + (wall.tv_nsec - stamp.tv_nsec);
  // A step of the system clock can make the age negative or far too large; the time of reading is
  // used then.
  if (age_ns < 0 || age_ns > 1000000000) return now;
  return now - std::chrono::nanoseconds(age_ns);
}

}  // namespace

// Splits scheme, host, port and transport. "turns:host?transport=tcp" gives scheme turns, host
// "host", port 5349 and transport tcp. Scheme and query are matched in any case; an IPv6 host
// loses its brackets, which format_ice_url puts back.
sfu::Result<IceUrl> parse_ice_url(std::string_view url) {
  const std::string text(url);
  auto invalid = [&](const char* what) { return sfu::MakeError(std::string(what) + " " + text); };
  // Tested before any message quotes the URL, which is why this error leaves the text out.
  if (std::any_of(url.begin(), url.end(), control_char)) return sfu::MakeError("invalid ICE server URL");
  IceUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return invalid("invalid ICE server URL");
  u.scheme = lower(std::string(url.substr(0, colon)));
  if (u.scheme != "stun" && u.scheme != "stuns" && u.scheme != "turn" && u.scheme != "turns")
    return invalid("unsupported ICE server URL scheme");
  std::string_view rest = url.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    std::string query = lower(std::string(rest.substr(q + 1)));
    rest = rest.substr(0, q);
    if (query.rfind("transport=", 0) != 0) return invalid("invalid ICE server URL query");
    // The rest of the query has to be the transport and nothing more: "transport=udp&x=1" leaves
    // "udp&x=1" and is refused.
    u.transport = query.substr(10);
    if (u.transport != "udp" && u.transport != "tcp") return invalid("invalid ICE server transport");
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return invalid("invalid ICE server URL");
    u.host = std::string(rest.substr(1, close - 1));
    // The colon test keeps names and IPv4 addresses out of the brackets.
    if (u.host.find(':') == std::string::npos || !std::all_of(u.host.begin(), u.host.end(), literal_char))
      return invalid("invalid ICE server address");
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return invalid("invalid ICE server URL");
      port = rest.substr(close + 2);
    }
  } else {
    // Without a colon, pc is npos and the host takes everything. An IPv6 address without brackets
    // is cut at its first colon and then fails on its host or port.
    auto pc = rest.find(':');
    u.host = std::string(rest.substr(0, pc));
    if (pc != std::string_view::npos) port = rest.substr(pc + 1);
    if (!std::all_of(u.host.begin(), u.host.end(), name_char)) return invalid("invalid ICE server address");
  }
  if (u.host.empty()) return invalid("invalid ICE server URL");
  if (!port.empty()) {
    // At most five digits, so stoi can neither throw nor overflow; 0 and 65536 to 99999 are left
    // for the range test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return invalid("invalid ICE server port");
    int p = std::stoi(std::string(port));
    if (p <= 0 || p > 65535) return invalid("invalid ICE server port");
    u.port = static_cast<uint16_t>(p);
  } else {
    // Also reached after a bare colon, as in "stun:host:".
    u.port = (u.scheme == "stuns" || u.scheme == "turns") ? 5349 : 3478;
  }
  if ((u.scheme == "stun" || u.scheme == "stuns") && !u.transport.empty()) return invalid("invalid ICE server URL");
  return u;
}

// Always writes the port, so "stun:host" comes back as "stun:host:3478".
std::string format_ice_url(const IceUrl& u) {
  std::string s = u.scheme + ":";
  s += u.host.find(':') == std::string::npos ? u.host : "[" + u.host + "]";
  s += ":" + std::to_string(u.port);
  if (!u.transport.empty()) s += "?transport=" + u.transport;
  return s;
}

// Sorts a candidate line from the peer before libnice sees it. Malformed text is an error; a
// well-formed line that is of no use here comes back as kDrop, so that one such candidate does not
// fail the connection.
sfu::Result<RemoteCandidate> read_remote_candidate(std::string_view text, std::string_view remote_ufrag) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.substr(0, 2) == "a=") text.remove_prefix(2);
  RemoteCandidate r;
  // In trickle ICE an empty candidate says that no more will follow; r goes back with its default
  // kind.
  if (text.empty() || text == "candidate:") return r;
  // The text goes on to libnice as a C string and into log lines: no NUL, no line breaks.
  if (std::any_of(text.begin(), text.end(), control_char))
    return sfu::MakeError("invalid ICE candidate (control character)");
  const std::string c(text);
  if (c.rfind("candidate:", 0) != 0) return sfu::MakeError("invalid ICE candidate " + c);
  // foundation component transport priority address port typ type ...
  std::vector<std::string_view> w;
  // Runs of spaces make no empty words. The words are views into text, so they live no longer than
  // it does.
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) w.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (w.size() < 8 || w[6] != "typ") return sfu::MakeError("invalid ICE candidate " + c);
  // The returns from here on mean "ignore". transport is filled in before them, as
  // add_remote_candidate looks at it when libnice cannot parse the line.
  r.kind = RemoteCandidate::Kind::kDrop;
  r.transport = lower(std::string(w[2]));
  if (w[1] != "1") return r;  // RTCP component: rtcp-mux is required
  // After the type come pairs of name and value, such as "generation 0 ufrag abcd". A different
  // ufrag belongs to another ICE session of the peer. While no remote ufrag is known, nothing is
  // dropped for it.
  for (size_t i = 8; i + 1 < w.size(); i += 2)
    if (w[i] == "ufrag" && !remote_ufrag.empty() && w[i + 1] != remote_ufrag) return r;
  const std::string_view addr = w[4];
  // Names ending in ".local" are mDNS names, which browsers give in place of a local address; they
  // are not looked up. The size test keeps the subtraction from wrapping on short words.
  if (addr.size() > 6 && lower(std::string(addr.substr(addr.size() - 6))) == ".local") return r;
  r.kind = RemoteCandidate::Kind::kAdd;
  r.sdp = "a=" + c;
  return r;
}

// A malformed URL or a TURN server without credentials fails the whole configuration, while a name
// that does not resolve costs only that server.
sfu::Result<ResolvedIceConfig> resolve_ice_config(const IceConfig& cfg) {
  ResolvedIceConfig out;
  out.loopback_only = cfg.loopback_only;
  out.controlling = cfg.controlling;
  out.arrival_stamps = cfg.arrival_stamps;
  // With loopback only, no server is used, so their URLs are not even parsed.
  if (cfg.loopback_only) return out;
  for (const auto& server : cfg.servers) {
    for (const auto& url : server.urls) {
      auto u = parse_ice_url(url);
      if (!u) return u.error();
      const IceUrl& p = u.value();
      if (p.scheme == "stuns") continue;  // libnice has no STUN over TLS
      bool turn = p.scheme == "turn" || p.scheme == "turns";
      if (turn && (server.username.empty() || server.credential.empty()))
        return sfu::MakeError("TURN server " + url + " needs a username and a credential");
      auto ip = resolve(p.host);
      if (!ip) {
        sfu::Log("rtc: cannot resolve ICE server " + p.host + ", skipping it");
        continue;
      }
      if (!turn) {
        // The agent takes a single STUN server, so the first one that resolves is kept.
        if (!out.stun) out.stun = ResolvedIceConfig::Stun{*ip, p.port};
        continue;
      }
      ResolvedIceConfig::Relay r{*ip, p.port, server.username, server.credential, ResolvedIceConfig::RelayKind::kUdp};
      // The scheme decides first: turns means TLS whatever transport the URL names.
      if (p.scheme == "turns") r.kind = ResolvedIceConfig::RelayKind::kTls;
      else if (p.transport == "tcp") r.kind = ResolvedIceConfig::RelayKind::kTcp;
      out.relays.push_back(std::move(r));
    }
  }
  return out;
}

// Any error return destroys the half-built agent, so the destructor has to cope with a missing
// agent_ or stream_. Order matters: local addresses, stream, relays and signals must all be in
// place before gather() is called.
sfu::Result<std::unique_ptr<IceAgent>> IceAgent::create(EventLoop& loop, const ResolvedIceConfig& cfg, Callbacks cb) {
  std::unique_ptr<IceAgent> a(new IceAgent());
  a->loop_ = &loop;
  a->cb_ = std::move(cb);
  a->stamps_ = cfg.arrival_stamps;

  // Consent freshness is the transport's (Consent), not libnice's: libnice 0.1.21 sends one
  // check every 4-6 s, never again when it is lost, and fails the pair 10 s after the last
  // answer, whatever else the peer sends.
  a->agent_ = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!a->agent_) return sfu::MakeError("cannot create ICE agent");
  g_object_set(a->agent_, "controlling-mode", cfg.controlling ? TRUE : FALSE, nullptr);
  // Checks paced every 5 ms rather than 20: the answer to a check the page sends (a triggered
  // check) waits for the next tick, and the connection for it.
  g_object_set(a->agent_, "stun-pacing-timer", 5u, nullptr);
  if (has_property(a->agent_, "upnp")) g_object_set(a->agent_, "upnp", FALSE, nullptr);
  if (cfg.loopback_only) {
    g_object_set(a->agent_, "ice-tcp", FALSE, nullptr);
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, "127.0.0.1");
    // Naming an address keeps libnice from looking for interfaces by itself.
    if (!nice_agent_add_local_address(a->agent_, &addr)) return sfu::MakeError("cannot use 127.0.0.1 for ICE");
  } else {
    // UDP host candidates on every interface but loopback and IPv6 link-local (useless beyond
    // the link, and first in libnice's order, so the page would try them first); relays over
    // any transport, but no ICE-TCP host candidates: they triple the sockets every loop turn
    // polls, and a viewer that cannot reach us over UDP gets through a TURN server.
    g_object_set(a->agent_, "ice-tcp", FALSE, nullptr);
    // FALSE leaves loopback out. The list and its strings are ours to free.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    bool any = false;
    for (GList* i = ips; i; i = i->next) {
      const std::string ip = static_cast<const char*>(i->data);
      if (lower(ip).rfind("fe80:", 0) == 0) continue;
      NiceAddress addr;
      nice_address_init(&addr);
      if (nice_address_set_from_string(&addr, ip.c_str()) && nice_agent_add_local_address(a->agent_, &addr)) any = true;
    }
    g_list_free_full(ips, g_free);
    // On a machine with no other interface, loopback.
    if (!any) {
      for (const char* lo : {"127.0.0.1", "::1"}) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, lo)) nice_agent_add_local_address(a->agent_, &addr);
      }
    }
  }
  if (cfg.stun)
    g_object_set(a->agent_, "stun-server", cfg.stun->ip.c_str(), "stun-server-port", unsigned{cfg.stun->port}, nullptr);
  // One component only, because RTP and RTCP share it; hence the 1 in the calls below, and
  // read_remote_candidate drops the others.
  a->stream_ = nice_agent_add_stream(a->agent_, 1);
  if (a->stream_ == 0) return sfu::MakeError("cannot add ICE stream");
  for (const auto& r : cfg.relays) {
    NiceRelayType t = r.kind == ResolvedIceConfig::RelayKind::kUdp   ? NICE_RELAY_TYPE_TURN_UDP
                      : r.kind == ResolvedIceConfig::RelayKind::kTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                     : NICE_RELAY_TYPE_TURN_TLS;
    // Relays belong to a stream and component, so this can only come after nice_agent_add_stream.
    if (!nice_agent_set_relay_info(a->agent_, a->stream_, 1, r.ip.c_str(), r.port, r.username.c_str(),
                                   r.password.c_str(), t))
      return sfu::MakeError("cannot use TURN server " + r.ip);
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(a->agent_, a->stream_, &ufrag, &pwd))
    return sfu::MakeError("no local ICE credentials");
  a->ufrag_ = ufrag;
  a->pwd_ = pwd;
  // Uses libnice's own credentials, since the peer signs its checks with them whether libnice or
  // drain_selected reads the socket.
  a->answerer_ = std::make_unique<CheckAnswerer>(a->ufrag_, a->pwd_, cfg.controlling);
  g_free(ufrag);
  g_free(pwd);

  // The handlers get a raw pointer. It stays valid when the unique_ptr is returned, and the
  // destructor disconnects them.
  g_signal_connect(a->agent_, "new-candidate-full", G_CALLBACK(&IceAgent::on_new_candidate), a.get());
  g_signal_connect(a->agent_, "candidate-gathering-done", G_CALLBACK(&IceAgent::on_gathering_done_cb), a.get());
  g_signal_connect(a->agent_, "component-state-changed", G_CALLBACK(&IceAgent::on_state_cb), a.get());
  g_signal_connect(a->agent_, "new-selected-pair-full", G_CALLBACK(&IceAgent::on_pair_cb), a.get());
  // Needed even for pairs that are read directly: libnice handles incoming packets, its
  // connectivity checks among them, only while a receive callback is attached.
  nice_agent_attach_recv(a->agent_, a->stream_, 1, loop.context(),
                         reinterpret_cast<NiceAgentRecvFunc>(&IceAgent::on_recv), a.get());
  return a;
}

IceAgent::~IceAgent() {
  // The reader, the signals and the receive callback all hold a pointer to this object. They go
  // first, because the asynchronous close below keeps the agent alive longer than this object.
  stop_reading();
  if (!agent_) return;
  g_signal_handlers_disconnect_by_data(agent_, this);
  if (stream_) nice_agent_attach_recv(agent_, stream_, 1, loop_->context(), nullptr, nullptr);
  // Releases TURN allocations, then the agent.
  nice_agent_close_async(
      agent_, [](GObject* src, GAsyncResult*, gpointer) { g_object_unref(src); }, nullptr);
}

sfu::Status IceAgent::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str()))
    return sfu::MakeError("cannot set remote ICE credentials");
  // Kept for add_remote_candidate, which uses it to drop candidates of another session. Left alone
  // when libnice refuses the credentials.
  remote_ufrag_ = ufrag;
  return {};
}

sfu::Status IceAgent::gather() {
  if (!nice_agent_gather_candidates(agent_, stream_)) return sfu::MakeError("cannot gather ICE candidates");
  return {};
}

sfu::Status IceAgent::add_remote_candidate(const std::string& text) {
  auto read = read_remote_candidate(text, remote_ufrag_);
  if (!read) return read.error();
  const RemoteCandidate& r = read.value();
  if (r.kind == RemoteCandidate::Kind::kEnd) {
    remote_gathering_done();
    return {};
  }
  if (r.kind == RemoteCandidate::Kind::kDrop) return {};
  NiceCandidate* cand = nice_agent_parse_remote_candidate_sdp(agent_, stream_, r.sdp.c_str());
  if (!cand) {
    // Transports and types libnice does not speak are ignored, like other stacks do.
    if (r.transport != "udp" && r.transport != "tcp") return {};
    return sfu::MakeError("invalid ICE candidate " + r.sdp.substr(2));
  }
  // The list and its candidate stay ours after the call, so both are freed whatever the result.
  GSList* list = g_slist_append(nullptr, cand);
  int n = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  // Only a negative result is an error; 0, nothing added, passes.
  if (n < 0) return sfu::MakeError("cannot add ICE candidate " + r.sdp.substr(2));
  return {};
}

void IceAgent::remote_gathering_done() {
  // An end-of-candidates line and a direct call can both lead here; libnice is told once.
  if (remote_done_) return;
  remote_done_ = true;
  nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

size_t IceAgent::remote_candidate_count() const {
  // libnice returns copies, so the candidates are freed along with the list.
  GSList* list = nice_agent_get_remote_candidates(agent_, stream_, 1);
  size_t n = g_slist_length(list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return n;
}

bool IceAgent::send(const uint8_t* data, size_t len) {
  // The cast only fits the type: the other send reads the bytes and does not change them.
  Datagram d{const_cast<uint8_t*>(data), len, len};
  return send(std::span(&d, 1)) == 1;
}

// Sets sent on each datagram and returns how many went out. The lock is held for the whole direct
// path, so the route cannot change within a batch. Never waits for room: what the socket cannot
// take is dropped, with sent false.
size_t IceAgent::send(std::span<Datagram> ds) {
  size_t sent = 0;
  {
    std::lock_guard<std::mutex> lk(route_mu_);
    if (route_fd_ >= 0) {
      // One sendmmsg(2) for up to kMax datagrams. With segmentation offload, a run of datagrams
      // of one size (the last may be shorter: a picture's packets) is one message that the
      // kernel takes through its stack once and cuts into those datagrams.
      constexpr size_t kMax = 64;  // UDP_MAX_SEGMENTS
      // Keeps the joined payload of one message below the 65,535 bytes that an IP packet can hold,
      // with room for headers.
      constexpr size_t kMaxBytes = 60000;
      struct Group {
        size_t first, count, bytes;
      };
      mmsghdr msgs[kMax];
      iovec iov[kMax];
      Group groups[kMax];
      alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(uint16_t))];
      // at is the first datagram not yet settled. Each turn builds messages from there, sends them
      // and moves at past those that were sent or given up.
      for (size_t at = 0; at < ds.size();) {
        size_t ng = 0, ni = 0, i = at;
        while (i < ds.size() && ni < kMax) {
          Group g{i, 1, ds[i].len};
          const size_t seg = ds[i].len;
          // Lengths 1200, 1200, 700, 1200 give the groups {1200, 1200, 700} and {1200}. The kernel
          // cuts every seg bytes, so a shorter datagram may join but has to be the last; the test
          // on the one before it then ends the group. Without gso_ each group holds one datagram.
          while (gso_ && i + g.count < ds.size() && ni + g.count < kMax && ds[i + g.count - 1].len == seg &&
                 ds[i + g.count].len <= seg && g.bytes + ds[i + g.count].len <= kMaxBytes)
            g.bytes += ds[i + g.count++].len;
          mmsghdr& m = msgs[ng];
          m = {};
          m.msg_hdr.msg_name = &route_addr_;
          m.msg_hdr.msg_namelen = route_len_;
          m.msg_hdr.msg_iov = &iov[ni];
          m.msg_hdr.msg_iovlen = g.count;
          for (size_t k = 0; k < g.count; ++k) iov[ni++] = {ds[i + k].data, ds[i + k].len};
          if (g.count > 1) {
            // The segment size travels as ancillary data of this one message; a single datagram
            // needs none.
            m.msg_hdr.msg_control = control[ng];
            m.msg_hdr.msg_controllen = sizeof(control[ng]);
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const uint16_t size = uint16_t(seg);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
          }
          groups[ng++] = g;
          i += g.count;
        }
        // Returns how many messages were taken, and an error only if the first one failed, so
        // errno below is about groups[0].
        const int r = ::sendmmsg(route_fd_, msgs, unsigned(ng), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r <= 0) {
          const Group& g = groups[0];
          if (g.count > 1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            gso_ = false;  // no offload on this route (the device, or a datagram over its MTU): one by one
            // at has not moved, so the same datagrams are built again, each as a message of its
            // own.
            continue;
          }
          for (size_t k = 0; k < g.count; ++k) ds[g.first + k].sent = false;  // a full buffer: dropped
          // Only the first group is given up; the ones behind it get their own try in the next
          // turn.
          at = g.first + g.count;
          continue;
        }
        for (size_t m = 0; m < size_t(r); ++m) {
          // Only the first r messages were handed over, so only their msg_len is filled in. A
          // group counts as sent as a whole or not at all.
          const bool ok = msgs[m].msg_len == groups[m].bytes;
          for (size_t k = 0; k < groups[m].count; ++k) ds[groups[m].first + k].sent = ok;
          sent += ok ? groups[m].count : 0;
        }
        // With ng = 5 and r = 3 the next turn starts at groups[3]. If that one fails again it is
        // then the first message, and its errno becomes visible.
        at = size_t(r) < ng ? groups[r].first : i;
      }
      return sent;
    }
  }
  // No direct route: libnice sends one datagram at a time. The lock is already released, so
  // route_mu_ is not held during nice_agent_send.
  for (Datagram& d : ds) {
    const int n =
        nice_agent_send(agent_, stream_, 1, static_cast<guint>(d.len), reinterpret_cast<const gchar*>(d.data));
    d.sent = n == static_cast<int>(d.len);
    sent += d.sent;
  }
  return sent;
}

void IceAgent::on_new_candidate(NiceAgent* agent, void* cand, void* self) {
  auto* a = static_cast<IceAgent*>(self);
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(cand));
  if (!sdp) return;
  std::string s = sdp;
  g_free(sdp);
  // on_candidate gets the line without "a=", starting at "candidate:".
  if (s.rfind("a=", 0) == 0) s = s.substr(2);
  if (a->cb_.on_candidate) a->cb_.on_candidate(s);
}

void IceAgent::on_gathering_done_cb(NiceAgent*, unsigned, void* self) {
  auto* a = static_cast<IceAgent*>(self);
  if (a->cb_.on_gathering_done) a->cb_.on_gathering_done();
}

// Translates libnice's component states into State; a value not listed here counts as
// disconnected.
void IceAgent::on_state_cb(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  auto* a = static_cast<IceAgent*>(self);
  State s = State::kDisconnected;
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING:
      s = State::kGathering;
      break;
    case NICE_COMPONENT_STATE_CONNECTING:
      s = State::kConnecting;
      break;
    case NICE_COMPONENT_STATE_CONNECTED:
      s = State::kConnected;
      break;
    case NICE_COMPONENT_STATE_READY:
      s = State::kReady;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      s = State::kFailed;
      break;
    default:
      s = State::kDisconnected;
      break;
  }
  if (a->cb_.on_state) a->cb_.on_state(s);
}

// Runs again whenever libnice selects another pair, so it has to undo the old reader and route as
// well as set new ones.
void IceAgent::on_pair_cb(NiceAgent* agent, unsigned stream, unsigned comp, void* l, void* r, void* self) {
  auto* a = static_cast<IceAgent*>(self);
  const auto* local = static_cast<NiceCandidate*>(l);
  const auto* remote = static_cast<NiceCandidate*>(r);
  // A UDP pair's own socket, unless the local side is a relay (its socket reaches the TURN
  // server, which wraps what we send): the kernel stamps what it receives, and we send on it.
  int fd = -1;
  if (local->transport == NICE_CANDIDATE_TRANSPORT_UDP && local->type != NICE_CANDIDATE_TYPE_RELAYED) {
    if (GSocket* sock = nice_agent_get_selected_socket(agent, stream, comp)) {
      if (g_socket_get_socket_type(sock) == G_SOCKET_TYPE_DATAGRAM) fd = g_socket_get_fd(sock);
      g_object_unref(sock);  // the agent keeps it until the stream goes
    }
  }
  if (fd >= 0) a->read_selected(fd);
  else a->stop_reading();
  {
    std::lock_guard<std::mutex> lk(a->route_mu_);
    // Turns the direct path off first; a pair without a usable socket leaves it so, and send falls
    // back to libnice.
    a->route_fd_ = -1;
    if (fd >= 0) {
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&a->route_addr_));
      a->route_len_ = a->route_addr_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      a->route_fd_ = fd;
    }
  }
  if (a->cb_.on_selected_pair)
    a->cb_.on_selected_pair(describe(static_cast<NiceCandidate*>(l)) + " <-> " +
                            describe(static_cast<NiceCandidate*>(r)));
}

void IceAgent::read_selected(int fd) {
  // Another pair can use the same local socket with a different remote address; the reader then
  // stays as it is.
  if (reader_ && reader_fd_ == fd) return;
  stop_reading();
  // Ahead of libnice's own source on the same socket: what this one reads, libnice never sees.
  GSource* src = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_priority(src, G_PRIORITY_HIGH);
  // GLib calls the callback of a descriptor source with the descriptor, the condition and the
  // data, which is on_readable's signature and not that of GSourceFunc; hence the casts.
  g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&IceAgent::on_readable)), this,
                        nullptr);
  g_source_attach(src, loop_->context());
  // Keeps the reference from g_unix_fd_source_new; stop_reading gives it back.
  reader_ = src;
  reader_fd_ = fd;
  // If the option cannot be set, no stamp arrives and drain_selected uses its own clock reading.
  if (stamps_) {
    const int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
}

// Leaves the descriptor open, as it belongs to libnice's socket. Resetting reader_fd_ also ends a
// drain_selected that is running further up the stack.
void IceAgent::stop_reading() {
  if (!reader_) return;
  g_source_destroy(reader_);
  g_source_unref(reader_);
  reader_ = nullptr;
  reader_fd_ = -1;
}

int IceAgent::on_readable(int, unsigned, void* self) {
  static_cast<IceAgent*>(self)->drain_selected();
  return G_SOURCE_CONTINUE;
}

// Empties the selected socket in batches of up to 32 datagrams. The peer's checks are answered
// here, and media, DTLS and STUN responses go to on_data.
void IceAgent::drain_selected() {
  constexpr size_t kBatch = 32, kSize = 4096;
  // One buffer of 32 * 4096 = 131,072 bytes per thread, shared by the agents on it. The next batch
  // overwrites it, so data given to on_data holds only during the call.
  thread_local std::vector<uint8_t> buf(kBatch * kSize);
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_storage from[kBatch];
  alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(timespec))];
  const int fd = reader_fd_;
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * kSize, kSize};
      // The kernel writes lengths and flags back into the headers, so they are set afresh for each
      // batch.
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    const int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      // Longer than 4096 bytes and cut off by the kernel: dropped.
      if (h.msg_flags & MSG_TRUNC) continue;
      const uint8_t* d = buf.data() + size_t(i) * kSize;
      const size_t len = msgs[i].msg_len;
      auto at = now;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          // Copied out, since the control data need not be aligned for a timespec.
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          at = steady_from_stamp(stamp, now);
        }
      // A negative class is taken as not STUN and goes on to on_data below. Class 0, a request, is
      // answered here; 2 and above are responses; 1, an indication, is dropped.
      if (const int cls = stun_class_of(d, len); cls >= 0) {
        if (cls == 0) answer_check(d, len, from[i], h.msg_namelen);
        else if (cls >= 2 && cb_.on_data) cb_.on_data(d, len, at);  // perhaps an answer to our own request
        continue;                                                   // indications: keepalives
      }
      if (cb_.on_data) cb_.on_data(d, len, at);
      // The callback may have ended reading (the transport failed or closed).
      if (reader_fd_ != fd) return;
    }
    // A batch that is not full means the socket was empty, which saves a last system call.
    if (size_t(n) < kBatch) return;
  }
}

// A check from the peer on the selected pair, as libnice would answer it: authenticated with our
// password, answered with the address it came from. One that nominates another address of the
// peer moves the route there.
void IceAgent::answer_check(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
  auto reply = answerer_->answer(data, len, from, from_len);
  // Without a reply nothing is sent, and the route stays as it is.
  if (!reply) return;
  (void)::sendto(reader_fd_, reply->bytes.data(), reply->bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&from), from_len);
  if (!reply->nominates) return;
  std::lock_guard<std::mutex> lk(route_mu_);
  // Repeated checks from the address in use end here, so a change is logged once.
  if (same_address(route_addr_, from)) return;
  sfu::Log("rtc: the peer nominated its address " + address_text(from) + " in place of " + address_text(route_addr_) +
           ": sending there");
  // Only the address changes, not the socket; send uses it from its next call on, as both hold
  // route_mu_.
  route_addr_ = from;
  route_len_ = from_len;
}

// Takes what libnice reads itself: relayed pairs, and data that comes before a pair is selected.
// No kernel stamp is at hand here, so the arrival time is the time of this call.
void IceAgent::on_recv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  auto* a = static_cast<IceAgent*>(self);
  if (a->cb_.on_data) a->cb_.on_data(reinterpret_cast<const uint8_t*>(buf), len, std::chrono::steady_clock::now());
}

}  // namespace tv::rtc

#pragma once
// Full ICE (controlled role, trickle both ways) over libnice, one
// stream with one component (BUNDLE and rtcp-mux). Everything but send() runs on the loop thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/consent.h"
#include "rtc/datagram.h"
#include "rtc/event_loop.h"
#include "control/error.h"

#include <sys/socket.h>

typedef struct _NiceAgent NiceAgent;

namespace tv::rtc {

// A STUN/TURN server as the page gives it.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct IceConfig {
  // Publisher: host candidates on 127.0.0.1 only, UDP over IPv4, no servers.
  bool loopback_only = false;
  std::vector<IceServer> servers;
  // The sidecar is always the controlled side; tests connect two transports.
  bool controlling = false;
  // Datagrams carry the kernel's receive time (UDP pairs), for transport-wide feedback.
  bool arrival_stamps = false;
};

// Servers with numeric addresses, as libnice takes them.
struct ResolvedIceConfig {
  enum class RelayKind { kUdp, kTcp, kTls };
  struct Stun {
    std::string ip;
    uint16_t port = 0;
  };
  struct Relay {
    std::string ip;
    uint16_t port = 0;
    std::string username, password;
    RelayKind kind = RelayKind::kUdp;
  };
  bool loopback_only = false;
  bool controlling = false;
  bool arrival_stamps = false;
  std::optional<Stun> stun;  // libnice takes one STUN server per agent
  std::vector<Relay> relays;
};

// An ICE server URL: scheme ":" host [":" port] ["?transport=" udp|tcp], the scheme one of
// stun, stuns, turn, turns (case-insensitive, read in lower case), an IPv6 address in brackets.
struct IceUrl {
  std::string scheme;
  std::string host;       // without brackets
  uint16_t port = 0;      // the scheme's default when the URL has none
  std::string transport;  // "", "udp" or "tcp" (turn and turns only)
  bool operator==(const IceUrl&) const = default;
};
sfu::Result<IceUrl> parse_ice_url(std::string_view url);
// The URL of the parts, which parse_ice_url reads back to the same parts.
std::string format_ice_url(const IceUrl& u);

// A remote candidate text ("candidate:..." or "a=candidate:...", trailing line end or spaces
// allowed) before libnice parses it. kEnd: empty (or "candidate:" alone), the end of the remote
// candidates. kDrop: dropped without an error (see IceAgent::add_remote_candidate). kAdd: `sdp`
// is the "a=candidate:..." line for libnice. Refused: not a candidate, fewer than eight words,
// no "typ" as the seventh, or a control character.
struct RemoteCandidate {
  enum class Kind { kEnd, kDrop, kAdd };
  Kind kind = Kind::kEnd;
  std::string sdp;
  std::string transport;  // the third word, in lower case
};
sfu::Result<RemoteCandidate> read_remote_candidate(std::string_view text, std::string_view remote_ufrag);

// Parses the URLs and resolves host names (blocking). Names that do not resolve are skipped.
sfu::Result<ResolvedIceConfig> resolve_ice_config(const IceConfig& cfg);

class IceAgent {
 public:
  // libnice's component states.
  enum class State { kDisconnected, kGathering, kConnecting, kConnected, kReady, kFailed };
  struct Callbacks {
    std::function<void(const std::string&)> on_candidate;  // "candidate:..." (SDP attribute form)
    std::function<void()> on_gathering_done;
    std::function<void(State)> on_state;
    // Every datagram libnice does not handle itself (all but STUN of its own: answers to
    // requests it did not send come here too) with its arrival: when the kernel received it where known (see
    // arrival_stamps), else when it was read.
    std::function<void(const uint8_t*, size_t, std::chrono::steady_clock::time_point)> on_data;
    std::function<void(const std::string&)> on_selected_pair;
  };

  static sfu::Result<std::unique_ptr<IceAgent>> create(EventLoop& loop, const ResolvedIceConfig& cfg, Callbacks cb);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }

  sfu::Status set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  sfu::Status gather();
  // "candidate:..." or "a=candidate:..."; an empty text (or "candidate:" alone) ends the
  // remote candidates. Dropped without an error: host names (mDNS ".local"; the peer's checks
  // reach us anyway and give a peer-reflexive candidate), candidates naming the username
  // fragment of another negotiation, and transports libnice does not speak.
  sfu::Status add_remote_candidate(const std::string& candidate);
  void remote_gathering_done();
  // Remote candidates the agent knows (given and peer-reflexive).
  size_t remote_candidate_count() const;
  // True while the selected pair's own UDP socket is read here in libnice's place (a local
  // host or reflexive candidate): every datagram on it reaches on_data, answers to STUN
  // requests of ours included, and the peer's checks on it are answered here. Loop thread.
  bool reads_selected() const { return reader_ != nullptr; }
  // Any thread. False when there is no selected pair yet or the send failed. On a UDP pair of
  // a local host (or reflexive) candidate the datagram goes straight to the pair's socket.
  bool send(const uint8_t* data, size_t len);
  // Several datagrams in order, each marked sent or not; on such a pair with one sendmmsg(2)
  // (datagrams the socket refuses are dropped and the rest still go). Returns how many went.
  size_t send(std::span<Datagram> datagrams);

 private:
  IceAgent() = default;
  static void on_new_candidate(NiceAgent*, void* cand, void* self);
  static void on_gathering_done_cb(NiceAgent*, unsigned stream, void* self);
  static void on_state_cb(NiceAgent*, unsigned stream, unsigned comp, unsigned state, void* self);
  static void on_pair_cb(NiceAgent*, unsigned stream, unsigned comp, void* l, void* r, void* self);
  static void on_recv(NiceAgent*, unsigned stream, unsigned comp, unsigned len, char* buf, void* self);
  // The selected pair's socket, read in libnice's place (libnice keeps every other socket). A
  // check from the peer there is answered as libnice would; one that nominates another address
  // of the peer moves the route there.
  void read_selected(int fd);
  void stop_reading();
  static int on_readable(int fd, unsigned condition, void* self);
  void drain_selected();
  void answer_check(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len);

  EventLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_, pwd_;
  Callbacks cb_;
  bool remote_done_ = false;
  std::string remote_ufrag_;
  bool stamps_ = false;
  // Where send() writes directly: the selected pair's socket and the remote address.
  std::mutex route_mu_;
  int route_fd_ = -1;
  sockaddr_storage route_addr_{};
  socklen_t route_len_ = 0;
  bool gso_ = true;                          // UDP segmentation offload works on the route
  std::unique_ptr<CheckAnswerer> answerer_;  // the peer's checks on the socket read here
  struct _GSource* reader_ = nullptr;
  int reader_fd_ = -1;
};

}  // namespace tv::rtc

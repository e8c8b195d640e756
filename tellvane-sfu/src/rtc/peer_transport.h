#pragma once
// The transport of one peer connection: ICE, then DTLS-SRTP over the selected pair, with the
// aggregate connection state in the RTCPeerConnectionState vocabulary.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtc/consent.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_loop.h"
#include "rtc/ice_agent.h"
#include "control/error.h"
#include "rtc/sdp.h"
#include "rtc/srtp_session.h"

namespace tv::rtc {

enum class PeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
// "new", "connecting", "connected", "disconnected", "failed", "closed"
const char* peer_state_name(PeerState s);

// A local candidate in the form the page adds it: SDP attribute text plus its media section.
struct LocalCandidate {
  std::string candidate;  // "candidate:..."
  std::string mid;
  uint16_t mline_index = 0;
};

// True for RTCP under RFC 5761 demultiplexing (payload type 192..223 after the marker bit).
inline bool is_rtcp_packet(const uint8_t* d, size_t n) { return n >= 2 && d[1] >= 192 && d[1] <= 223; }
inline bool is_rtp_or_rtcp(const uint8_t* d, size_t n) { return n >= 12 && d[0] >= 128 && d[0] <= 191; }

class PeerTransport : public std::enable_shared_from_this<PeerTransport> {
 public:
  struct Callbacks {
    std::function<void(const LocalCandidate&)> on_candidate;
    std::function<void(PeerState)> on_state;
    // Decrypted packets, on the loop thread; RTP with its arrival time.
    std::function<void(std::vector<uint8_t>&&, std::chrono::steady_clock::time_point)> on_rtp;
    std::function<void(std::vector<uint8_t>&&)> on_rtcp;
    std::function<void(const std::string&)> on_selected_pair;
  };
  struct Options {
    std::chrono::milliseconds connect_timeout{30000};
    // Once connected: "disconnected" after `consent.disconnect` without authenticated packets
    // or answered consent checks, "connected" again when they resume, "failed" after
    // `consent.expire` (Consent).
    Consent::Policy consent;
    // Names the peer in log lines ("producer", "consumer \"id\"").
    std::string name = "rtc";
  };

  // Resolves the servers (blocking) and makes the ICE agent on the loop thread.
  static sfu::Result<std::shared_ptr<PeerTransport>> create(const IceConfig& cfg, Callbacks cb, Options opts,
                                                            EventLoop& loop = EventLoop::shared());
  static sfu::Result<std::shared_ptr<PeerTransport>> create(const IceConfig& cfg, Callbacks cb) {
    return create(cfg, std::move(cb), Options{});
  }
  ~PeerTransport();
  PeerTransport(const PeerTransport&) = delete;
  PeerTransport& operator=(const PeerTransport&) = delete;

  const std::string& ice_ufrag() const { return ufrag_; }
  const std::string& ice_pwd() const { return pwd_; }
  const std::string& fingerprint() const { return cert_->fingerprint_sha256(); }
  // Our a=setup for the offer's: passive (the DTLS server, which picks the SRTP profile: AES-GCM
  // where the peer offers it; as the client, Chromium's server picks AES-CM with HMAC-SHA1,
  // which costs more per packet) unless the offerer insists on being the server.
  static std::string answer_setup(const std::string& offer_setup);

  // The offer's transport section: credentials, fingerprint, DTLS role and its candidates.
  sfu::Status set_remote(const SdpMedia& transport);
  // Mid and index written with every local candidate.
  void set_candidate_section(const std::string& mid, uint16_t index);
  // Starts gathering and connecting.
  sfu::Status start();
  sfu::Status add_remote_candidate(const std::string& candidate);
  // Local candidates are held until this is called, then flushed in order.
  void release_candidates();
  // Releases them once no remote candidate has been added for `quiet`, at the latest after `limit`.
  void release_candidates_when_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
  // True once the transport carries SRTP.
  bool connected_for_media();

  // Any thread; dropped with an error until the transport is connected.
  sfu::Status send_rtp(std::vector<uint8_t> packet);
  sfu::Status send_rtcp(std::vector<uint8_t> packet);
  // Plain packets, each protected in place in its buffer (room for the SRTP tag:
  // SrtpSession::kMaxTrailer), then sent together in order. One error is appended to `failed`
  // per packet that did not go.
  void send_rtp(std::span<Datagram> packets, std::vector<sfu::Status>& failed);

  // Runs fn on the loop thread every `period` until the transport closes or fails.
  void every(std::chrono::milliseconds period, std::function<void()> fn);
  // One-shot timers on the loop that never fire once the transport closed or failed: made on
  // any thread, armed (and re-armed, replacing what was armed) on the loop thread only.
  LoopTimer* new_timer();
  void arm_timer(LoopTimer* timer, std::chrono::milliseconds after, std::function<void()> fn);

  // Reports "closed" (unless already terminal) and releases the agent.
  void close();
  PeerState state() const;
  // Consent checks so far: made, requests sent (retransmissions included), answered.
  struct ConsentFigures {
    uint64_t checks = 0, sent = 0, answered = 0;
  };
  ConsentFigures consent_figures();

 private:
  PeerTransport(EventLoop& loop, Callbacks cb, Options opts);
  // Loop thread only below.
  void on_local_candidate(const std::string& c);
  void on_ice_state(IceAgent::State s);
  void on_data(const uint8_t* d, size_t n, std::chrono::steady_clock::time_point arrival);
  void on_dtls_connected(const SrtpKeys& keys);
  void on_dtls_closed();
  // The peer showed it is there: an authenticated packet, or an answer to a consent check
  // (`before`: when it was last heard until then).
  void heard(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point before);
  void judge_consent();
  void set_state(PeerState s);
  void arm_dtls_timer();
  void tick();
  void teardown();
  // Stops traffic and reports "closed", once.
  void close_here();
  void poll_release();
  void arm_periodic(LoopTimer* timer, std::chrono::milliseconds period, std::shared_ptr<std::function<void()>> fn);
  sfu::Status send_protected(std::vector<uint8_t> packet, bool rtcp);

  EventLoop& loop_;
  Callbacks cb_;
  Options opts_;
  std::shared_ptr<const DtlsCertificate> cert_;
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> srtp_in_;
  LoopTimer dtls_timer_;
  LoopTimer tick_timer_;
  LoopTimer release_timer_;
  LoopTimer consent_timer_;
  std::vector<std::unique_ptr<LoopTimer>> periodic_;
  std::chrono::steady_clock::time_point last_touch_, release_by_;
  std::chrono::milliseconds release_quiet_{0};
  std::string ufrag_, pwd_;
  std::string remote_fp_alg_, remote_fp_;
  DtlsTransport::Role dtls_role_ = DtlsTransport::Role::kClient;
  std::string cand_mid_;
  uint16_t cand_index_ = 0;
  std::vector<LocalCandidate> held_;
  bool released_ = false;
  bool ice_up_ = false;
  std::vector<std::vector<uint8_t>> early_dtls_;  // DTLS datagrams that came before ICE was up
  std::unique_ptr<Consent> consent_;              // from the moment the transport carries media
  Consent::Credentials consent_creds_;
  std::chrono::steady_clock::time_point started_;

  mutable std::mutex state_mu_;
  PeerState state_ = PeerState::kNew;

  std::mutex send_mu_;  // guards srtp_out_ and the agent for senders on other threads
  std::unique_ptr<SrtpSession> srtp_out_;
  std::atomic<bool> media_up_{false};  // srtp_out_ and ice_ are there, for readers without the lock
  bool closed_ = false;
};

}  // namespace tv::rtc

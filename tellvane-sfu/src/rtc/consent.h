#pragma once
// Consent to keep sending to a peer once its transport is up (RFC 7675, with one judgement of
// our own): the peer is known to be there while it sends us authenticated packets (SRTP, SRTCP,
// DTLS) or answers our consent checks. Checks are STUN Binding requests on the selected pair,
// every 4-6 s and at once when the peer has been quiet for a while, each retransmitted as a
// STUN transaction is (the RTO doubling) until it is answered or the next check replaces it.
// After `disconnect` without either the peer counts as quiet, after `expire` consent is gone.
// Not thread-safe: the transport calls it on its loop thread. Times are given by the caller.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tv::rtc {

// The class of a whole STUN message of RFC 5389 (magic cookie, a length that fits the datagram):
// 0 request, 1 indication, 2 success response, 3 error response; -1 for anything else.
int stun_class_of(const uint8_t* data, size_t len);

// Answers the peer's connectivity checks as libnice would, where we read the socket in its
// place: a Binding request keyed with our password and naming our username fragment first gets
// a success response with the address it came from. Anything else gets nothing.
class CheckAnswerer {
 public:
  CheckAnswerer(std::string local_ufrag, std::string local_pwd, bool controlling);
  ~CheckAnswerer();
  CheckAnswerer(const CheckAnswerer&) = delete;
  CheckAnswerer& operator=(const CheckAnswerer&) = delete;

  struct Reply {
    std::vector<uint8_t> bytes;  // the response to send back to `from`
    bool nominates = false;      // the check carried USE-CANDIDATE
  };
  std::optional<Reply> answer(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len);

 private:
  struct Stun;
  std::unique_ptr<Stun> stun_;
};

class Consent {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    std::chrono::milliseconds interval{5000};  // between checks, each randomized by ±20 %
    std::chrono::milliseconds quiet{1000};     // nothing heard this long: a check starts now
    std::chrono::milliseconds rto{500};        // the first retransmission; then twice as long each
    std::chrono::milliseconds disconnect{5000};
    std::chrono::milliseconds expire{30000};  // RFC 7675's consent timeout
  };
  struct Credentials {
    std::string local_ufrag;
    std::string remote_ufrag;
    std::string remote_pwd;
    bool controlling = false;
  };
  enum class Verdict { kFresh, kQuiet, kExpired };

  Consent(Credentials creds, Policy policy, Clock::time_point now);
  ~Consent();
  Consent(const Consent&) = delete;
  Consent& operator=(const Consent&) = delete;

  // The peer sent an authenticated packet.
  void heard(Clock::time_point now);
  // A STUN message from the peer: true when it is a success response to one of our checks
  // (which counts as heard). Anything else, or a response that fails its integrity check, is
  // not consent.
  bool on_stun(const uint8_t* data, size_t len, Clock::time_point now);
  // The request to send now (a new check or a retransmission of the open one), or an empty span.
  std::span<const uint8_t> poll(Clock::time_point now);

  Verdict verdict(Clock::time_point now) const;
  // The next moment poll() or verdict() may have something new, after `now`.
  Clock::time_point next_wakeup(Clock::time_point now) const;
  Clock::time_point last_heard() const { return last_heard_; }
  // Checks started and datagrams sent for them, retransmissions included.
  uint64_t checks() const { return checks_; }
  uint64_t requests_sent() const { return sent_; }
  uint64_t answered() const { return answered_; }

 private:
  struct Stun;
  void start_check(Clock::time_point now);
  Clock::duration next_interval();

  Credentials creds_;
  Policy policy_;
  std::unique_ptr<Stun> stun_;
  std::mt19937_64 rng_;
  uint64_t tie_breaker_ = 0;
  Clock::time_point last_heard_;
  Clock::time_point next_check_;
  // The open transaction: its request and when it goes again.
  std::vector<uint8_t> request_;
  bool open_ = false;
  Clock::time_point retransmit_at_{};
  Clock::duration rto_{};
  uint64_t checks_ = 0, sent_ = 0, answered_ = 0;
};

}  // namespace tv::rtc

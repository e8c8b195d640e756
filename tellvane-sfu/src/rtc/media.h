#pragma once
// The media legs on a transport: what the publisher side keeps to write receiver reports and
// transport-wide feedback, and a viewer's send-only tracks (per-viewer header rewrite, sequence
// and timestamp continuity across publishers, a one-second send buffer for NACKs, sender reports).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "relay/fanout.h"
#include "relay/rtp_packet.h"
#include "control/error.h"
#include "rtc/datagram.h"
#include "rtc/rtp.h"

namespace tv::rtc {

using MediaClock = std::chrono::steady_clock;

// Microseconds of the wall clock, for NTP fields.
uint64_t unix_us_now();

// Reception statistics of one incoming SSRC (RFC 3550 A.1, A.3, A.8).
class ReceiveStats {
 public:
  explicit ReceiveStats(uint32_t ssrc, int clock_rate) : ssrc_(ssrc), clock_(clock_rate) {}
  // A retransmitted packet counts as received but stays out of the jitter.
  void on_packet(uint16_t seq, uint32_t rtp_ts, MediaClock::time_point arrival, bool retransmitted = false);
  void on_sender_report(uint64_t ntp, MediaClock::time_point arrival);
  // The report block for now; advances the interval counters.
  rtp::ReportBlock report(MediaClock::time_point now);

 private:
  uint32_t ssrc_;
  int clock_;
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0, base_seq_ = 0, received_ = 0, expected_prior_ = 0, received_prior_ = 0;
  double jitter_ = 0;
  bool have_transit_ = false;
  int64_t last_transit_ = 0;
  uint32_t lsr_ = 0;
  std::optional<MediaClock::time_point> lsr_at_;
};

// Transport-wide sequence numbers and arrival times, for the next feedback. A packet that
// arrives after a feedback already reported it lost moves the next feedback's start back to it,
// so the sender learns it arrived (the packets after it are reported again).
class FeedbackRecorder {
 public:
  explicit FeedbackRecorder(MediaClock::time_point epoch = MediaClock::now()) : epoch_(epoch) {}
  // `ssrc` is the packet's own; the feedback names the latest one as its media source.
  void on_packet(uint32_t ssrc, uint16_t transport_seq, MediaClock::time_point arrival);
  // The feedback for what arrived since the last call, or nothing when nothing did. Call it
  // again while it gives one: a long run of packets is reported in several feedbacks.
  std::optional<rtp::TransportFeedback> take(uint32_t sender_ssrc);

 private:
  static constexpr int64_t kMaxSpan = 0x2000;  // sequence numbers in one feedback
  static constexpr std::chrono::milliseconds kHistory{500};
  MediaClock::time_point epoch_;
  bool have_last_ = false;
  int64_t last_unwrapped_ = 0;
  int64_t highest_ = 0;
  std::optional<int64_t> window_start_;  // first sequence number of the next feedback
  std::map<int64_t, int64_t> arrivals_;  // unwrapped seq -> arrival µs since epoch
  uint32_t media_ssrc_ = 0;
  uint8_t fb_count_ = 0;
};

// Missing sequence numbers of one incoming media SSRC and when to ask for them again: the first
// request after a short wait for reordered packets, then again after about a round trip, until
// a packet was asked for `max_requests` times or went missing `max_age` ago.
class NackTracker {
 public:
  struct Config {
    std::chrono::milliseconds reorder_wait{10};
    std::chrono::milliseconds min_retry{20}, max_retry{100};
    int max_requests = 10;
    std::chrono::milliseconds max_age{1000};
    size_t max_missing = 1000;  // more at once: give up on them (the picture needs a key frame)
  };
  NackTracker() : NackTracker(Config{}) {}
  explicit NackTracker(Config cfg) : cfg_(cfg) {}
  enum class Arrival { kNew, kRecovered, kDuplicate };
  // An original packet of this SSRC arrived: new (gaps before it go missing), one that was
  // missing (reordered), or one seen already.
  Arrival on_packet(uint16_t seq, MediaClock::time_point now);
  // A retransmission arrived: true when its packet was missing (it no longer is).
  bool recover(uint16_t seq, MediaClock::time_point now);
  // The sequence numbers to ask for now (oldest first); marks them asked.
  std::vector<uint16_t> due(MediaClock::time_point now);
  // When due() next has something, if ever.
  std::optional<MediaClock::time_point> next_due() const;
  // True once after the missing list overflowed and was cleared.
  bool take_overflow() { return std::exchange(overflowed_, false); }
  size_t missing() const { return missing_.size(); }
  MediaClock::duration retry_interval() const;

 private:
  struct Missing {
    MediaClock::time_point since;
    MediaClock::time_point next;
    MediaClock::time_point asked{};
    int requests = 0;
  };
  bool take_missing(int64_t unwrapped, MediaClock::time_point now);

  Config cfg_;
  bool started_ = false;
  int64_t highest_ = 0;  // unwrapped
  std::map<int64_t, Missing> missing_;
  // Recent recovery delays (request to retransmission), as the round trip.
  std::optional<MediaClock::duration> rtt_;
  bool overflowed_ = false;
};

// One viewer's sending side: its transport-wide sequence and the lock around its SRTP context.
class ViewerSender {
 public:
  // Protects plain packets in place and sends them together, in order; appends one error to
  // `failed` per packet that did not go.
  using SendFn = std::function<void(std::span<Datagram> packets, std::vector<sfu::Status>& failed)>;
  explicit ViewerSender(SendFn send) : send_(std::move(send)) {}
  // Builds `count` packets with the next transport-wide sequence numbers into buffers of this
  // thread's, then sends them (kBatch at a time), all under one lock, so the numbers go out in
  // order. `build(i, transport_seq, out, capacity)` returns packet i's length, 0 when it does
  // not fit (that packet is left out, with an error in `failed`).
  template <class Build>
  void send(size_t count, Build&& build, std::vector<sfu::Status>& failed) {
    thread_local std::vector<uint8_t> buf(kBuffer * kBatch);
    thread_local std::vector<Datagram> out;
    std::lock_guard<std::mutex> lk(mu_);
    for (size_t i = 0; i < count;) {
      out.clear();
      for (; i < count && out.size() < kBatch; ++i) {
        uint8_t* at = buf.data() + out.size() * kBuffer;
        const size_t len = build(i, seq_, at, kBuffer - kTrailer);
        if (len == 0) {
          failed.push_back(sfu::MakeError("packet too long to send"));
          continue;
        }
        ++seq_;
        out.push_back({at, len, kBuffer});
      }
      if (!out.empty()) send_(out, failed);
    }
  }
  static constexpr size_t kBuffer = 2048, kTrailer = 16, kBatch = 16;

 private:
  std::mutex mu_;
  uint16_t seq_ = 1;
  SendFn send_;
};

// A viewer's send-only track of one kind, fed by the fan-out.
class ViewerTrack : public sfu::relay::RTPWriter {
 public:
  struct Config {
    uint32_t ssrc = 0;
    int clock_rate = 90000;
    std::string cname;
    // Video: a new source reaches this viewer from its next key frame on (or after
    // kKeyFrameWait without one), so the viewer never decodes into the middle of a picture
    // and asks for no key frame of its own besides the one this track's new source asks for.
    bool from_key_frame = false;
  };
  static constexpr std::chrono::milliseconds kKeyFrameWait{1000};
  // Asked for again once after this long without one.
  static constexpr std::chrono::milliseconds kKeyFrameRetry{350};
  // Until the transport is up, video keeps the packets from the latest key frame's start on
  // (the one asked for as the viewer was answered, which the encoder makes while ICE and DTLS
  // complete), at most kHeldMax, and sends them first once up, unless that key frame is older
  // than kHeldMaxAge by then.
  static constexpr size_t kHeldMax = 1024;
  static constexpr std::chrono::milliseconds kHeldMaxAge{300};
  // `want_key_frame` runs outside the track's lock: with false when packets of a new publisher
  // SSRC start, with true when the key frame kept for the viewer was too old to send once its
  // transport came up, or none came within kKeyFrameRetry (a fresh one is needed now).
  ViewerTrack(Config cfg, std::function<void(bool again)> want_key_frame);

  // The negotiated payload type, the viewer's mid of the section and its extension map.
  // Until bound (or when the viewer's offer lacks this kind) packets are dropped quietly.
  void bind(std::shared_ptr<ViewerSender> sender, int pt, std::string mid, rtp::ExtMap map);
  // 0 while the transport is not up: the packet is discarded without an error (video keeps a key
  // frame that starts meanwhile, see kHeldMax).
  void set_ready(std::function<int()> ready) { ready_ = std::move(ready); }
  // The transport just came up: what was kept for it goes now, not with the next packet.
  void transport_up();

  sfu::Status WriteRTP(const sfu::relay::RtpPacketRef& packet) override;
  // The packets a writer task took at once: rewritten under one lock, sent with one system call.
  void WriteRTPBatch(std::span<const sfu::relay::RtpPacketRef> packets, std::vector<sfu::Status>& failed) override;
  // Retransmits the packets still in the send buffer (about one second), within what one
  // viewer's NACKs may cost: a packet goes again at most once per kResendGap, and the bytes
  // resent stay within kResendShare of the bytes forwarded plus a burst of kResendBurst (the
  // budget starts full, so a loss right after joining is recovered too).
  void retransmit(const std::vector<uint16_t>& seqs);
  static constexpr std::chrono::milliseconds kResendGap{40};
  static constexpr double kResendShare = 0.5;
  static constexpr double kResendBurst = 256 * 1024;
  // The sender report at `now` (wall time `wall_us`), or nothing before the first packet.
  std::optional<rtp::SenderReport> sender_report(MediaClock::time_point now, uint64_t wall_us);

  uint32_t ssrc() const { return cfg_.ssrc; }
  // True once bound to a section of the viewer's offer.
  bool bound() {
    std::lock_guard<std::mutex> lk(mu_);
    return pt_ >= 0 && sender_ != nullptr;
  }
  const std::string& cname() const { return cfg_.cname; }

  // The plain packet as this viewer gets it, written at `out` (0 when longer than `capacity`).
  size_t build(const sfu::relay::RtpPacket& p, uint16_t seq, uint32_t ts, uint16_t transport_seq, uint64_t now_us,
               uint8_t* out, size_t capacity) const;
  std::vector<uint8_t> build(const sfu::relay::RtpPacket& p, uint16_t seq, uint32_t ts, uint16_t transport_seq,
                             uint64_t now_us) const;

 private:
  void hold(std::span<const sfu::relay::RtpPacketRef> packets);
  void write(std::span<const sfu::relay::RtpPacketRef> packets, std::vector<sfu::Status>& failed);

  struct Sent {
    sfu::relay::RtpPacketRef packet;
    uint16_t seq = 0;
    uint32_t ts = 0;
    MediaClock::time_point at;
    MediaClock::time_point resent{};
  };
  static constexpr size_t kHistory = 1024;
  static constexpr std::chrono::milliseconds kHistoryAge{1000};

  Config cfg_;
  std::function<void(bool)> want_key_frame_;
  std::function<int()> ready_;   // 1 up, 0 not yet, -1 gone
  std::atomic<bool> up_{false};  // ready_ said 1 once
  std::mutex mu_;
  std::shared_ptr<ViewerSender> sender_;
  int pt_ = -1;
  std::string mid_;
  rtp::ExtMap map_;
  bool have_source_ = false;
  uint32_t source_ssrc_ = 0;
  bool aligned_ = false;      // the current source's numbering is mapped onto this viewer's
  bool asked_again_ = false;  // for the current source's first key frame
  bool have_output_ = false;  // a packet was sent to this viewer
  MediaClock::time_point source_since_{};
  uint16_t seq_delta_ = 0;
  uint32_t ts_delta_ = 0;
  uint16_t last_seq_ = 0;
  uint32_t last_ts_ = 0;
  MediaClock::time_point last_at_{};
  uint64_t last_wall_us_ = 0;
  uint32_t packets_ = 0, octets_ = 0;
  std::vector<Sent> history_;
  std::vector<sfu::relay::RtpPacketRef> held_;
  MediaClock::time_point held_since_{};
  double resend_budget_ = kResendBurst;  // bytes
};

}  // namespace tv::rtc

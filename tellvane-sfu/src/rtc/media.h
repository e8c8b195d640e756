#pragma once
// The media legs on a transport: what the publisher side keeps to write receiver reports and
// transport-wide feedback, and a viewer's send-only tracks (per-viewer header rewrite, sequence
// and timestamp continuity across publishers, a one-second send buffer for NACKs, sender reports).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/fanout.h"
#include "relay/rtp_packet.h"
#include "control/error.h"
#include "rtc/rtp.h"

namespace tv::rtc {

using MediaClock = std::chrono::steady_clock;

// Microseconds of the wall clock, for NTP fields.
uint64_t unix_us_now();

// Reception statistics of one incoming SSRC (RFC 3550 A.1, A.3, A.8).
class ReceiveStats {
 public:
  explicit ReceiveStats(uint32_t ssrc, int clock_rate) : ssrc_(ssrc), clock_(clock_rate) {}
  void on_packet(uint16_t seq, uint32_t rtp_ts, MediaClock::time_point arrival);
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

// Transport-wide sequence numbers and arrival times since the last feedback.
class FeedbackRecorder {
 public:
  explicit FeedbackRecorder(MediaClock::time_point epoch = MediaClock::now()) : epoch_(epoch) {}
  void on_packet(uint16_t transport_seq, MediaClock::time_point arrival);
  // The feedback for what arrived since the last call, or nothing when nothing did.
  std::optional<rtp::TransportFeedback> take(uint32_t sender_ssrc, uint32_t media_ssrc);

 private:
  MediaClock::time_point epoch_;
  bool have_last_ = false;
  int64_t last_unwrapped_ = 0;
  std::optional<int64_t> next_base_;
  std::map<int64_t, int64_t> pending_;  // unwrapped seq -> arrival µs since epoch
  uint8_t fb_count_ = 0;
};

// One viewer's sending side: its transport-wide sequence and the lock around its SRTP context.
class ViewerSender {
 public:
  using SendFn = std::function<sfu::Status(std::vector<uint8_t>)>;
  explicit ViewerSender(SendFn send) : send_(std::move(send)) {}
  // Builds the packet with the next transport-wide sequence number and sends it, in that order.
  sfu::Status send(const std::function<std::vector<uint8_t>(uint16_t transport_seq)>& build);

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
  };
  // `on_new_source` runs (outside the track's lock) when packets of a new publisher SSRC start.
  ViewerTrack(Config cfg, std::function<void()> on_new_source);

  // The negotiated payload type, the viewer's mid of the section and its extension map.
  // Until bound (or when the viewer's offer lacks this kind) packets are dropped quietly.
  void bind(std::shared_ptr<ViewerSender> sender, int pt, std::string mid, rtp::ExtMap map);
  // False while the transport is not up: the packet is discarded without an error.
  void set_ready(std::function<int()> ready) { ready_ = std::move(ready); }

  sfu::Status WriteRTP(const sfu::relay::RtpPacketRef& packet) override;
  // Retransmits the packets still in the send buffer (about one second).
  void retransmit(const std::vector<uint16_t>& seqs);
  // The sender report at `now` (wall time `wall_us`), or nothing before the first packet.
  std::optional<rtp::SenderReport> sender_report(MediaClock::time_point now, uint64_t wall_us);

  uint32_t ssrc() const { return cfg_.ssrc; }
  const std::string& cname() const { return cfg_.cname; }

  // The plain packet as this viewer gets it.
  std::vector<uint8_t> build(const sfu::relay::RtpPacket& p, uint16_t seq, uint32_t ts, uint16_t transport_seq,
                             uint64_t now_us) const;

 private:
  struct Sent {
    sfu::relay::RtpPacketRef packet;
    uint16_t seq = 0;
    uint32_t ts = 0;
    MediaClock::time_point at;
  };
  static constexpr size_t kHistory = 1024;
  static constexpr std::chrono::milliseconds kHistoryAge{1000};

  Config cfg_;
  std::function<void()> on_new_source_;
  std::function<int()> ready_;  // 1 up, 0 not yet, -1 gone
  std::mutex mu_;
  std::shared_ptr<ViewerSender> sender_;
  int pt_ = -1;
  std::string mid_;
  rtp::ExtMap map_;
  bool have_source_ = false;
  uint32_t source_ssrc_ = 0;
  uint16_t seq_delta_ = 0;
  uint32_t ts_delta_ = 0;
  uint16_t last_seq_ = 0;
  uint32_t last_ts_ = 0;
  MediaClock::time_point last_at_{};
  uint64_t last_wall_us_ = 0;
  uint32_t packets_ = 0, octets_ = 0;
  std::vector<Sent> history_;
};

}  // namespace tv::rtc

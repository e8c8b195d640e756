#include "rtc/media.h"

#include <algorithm>
#include <cmath>

namespace tv::rtc {

uint64_t unix_us_now() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

namespace {
int64_t us_of(MediaClock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }
}  // namespace

// ---- ReceiveStats ----

void ReceiveStats::on_packet(uint16_t seq, uint32_t rtp_ts, MediaClock::time_point arrival) {
  if (!started_) {
    started_ = true;
    base_seq_ = seq;
    max_seq_ = seq;
    cycles_ = 0;
  } else {
    const uint16_t udelta = uint16_t(seq - max_seq_);
    if (udelta == 0) return;  // duplicate
    if (udelta < 3000) {
      if (seq < max_seq_) cycles_ += 65536;
      max_seq_ = seq;
    } else if (udelta <= 65536 - 100) {
      // A large jump: the sender restarted its sequence.
      base_seq_ = seq;
      max_seq_ = seq;
      cycles_ = 0;
      received_ = expected_prior_ = received_prior_ = 0;
    }
  }
  ++received_;
  const int64_t arrival_units = us_of(arrival.time_since_epoch()) * clock_ / 1000000;
  const int64_t transit = arrival_units - int64_t(rtp_ts);
  if (have_transit_) {
    const double d = std::abs(double(int32_t(uint32_t(transit - last_transit_))));
    jitter_ += (d - jitter_) / 16.0;
  }
  have_transit_ = true;
  last_transit_ = transit;
}

void ReceiveStats::on_sender_report(uint64_t ntp, MediaClock::time_point arrival) {
  lsr_ = uint32_t(ntp >> 16);
  lsr_at_ = arrival;
}

rtp::ReportBlock ReceiveStats::report(MediaClock::time_point now) {
  rtp::ReportBlock b;
  b.ssrc = ssrc_;
  const uint32_t extended_max = cycles_ + max_seq_;
  const uint32_t expected = extended_max - base_seq_ + 1;
  b.highest_seq = extended_max;
  b.cumulative_lost = int32_t(int64_t(expected) - int64_t(received_));
  const uint32_t expected_interval = expected - expected_prior_;
  const uint32_t received_interval = received_ - received_prior_;
  expected_prior_ = expected;
  received_prior_ = received_;
  const int64_t lost_interval = int64_t(expected_interval) - int64_t(received_interval);
  b.fraction_lost = (expected_interval == 0 || lost_interval <= 0)
                        ? 0
                        : uint8_t(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
  b.jitter = uint32_t(jitter_);
  if (lsr_at_) {
    b.lsr = lsr_;
    b.dlsr = uint32_t(us_of(now - *lsr_at_) * 65536 / 1000000);
  }
  return b;
}

// ---- FeedbackRecorder ----

void FeedbackRecorder::on_packet(uint16_t seq, MediaClock::time_point arrival) {
  int64_t u = seq;
  if (have_last_) {
    u = last_unwrapped_ + int16_t(uint16_t(seq - uint16_t(last_unwrapped_)));
    if (u > last_unwrapped_) last_unwrapped_ = u;
  } else {
    have_last_ = true;
    last_unwrapped_ = u;
  }
  if (next_base_ && u < *next_base_) return;  // already reported as lost
  pending_.emplace(u, us_of(arrival - epoch_));
}

std::optional<rtp::TransportFeedback> FeedbackRecorder::take(uint32_t sender_ssrc, uint32_t media_ssrc) {
  if (pending_.empty()) return std::nullopt;
  constexpr int64_t kMaxSpan = 0x2000;
  const int64_t end = pending_.rbegin()->first;
  int64_t base = next_base_ ? *next_base_ : pending_.begin()->first;
  if (end - base + 1 > kMaxSpan) {
    base = end - kMaxSpan + 1;
    pending_.erase(pending_.begin(), pending_.lower_bound(base));
  }
  rtp::TransportFeedback fb;
  fb.sender_ssrc = sender_ssrc;
  fb.media_ssrc = media_ssrc;
  fb.base_seq = uint16_t(base);
  fb.fb_count = fb_count_++;
  const int64_t first_arrival = pending_.begin()->second;
  fb.reference_time = int32_t((first_arrival / 64000) & 0xffffff);
  const int64_t ref_us = (first_arrival / 64000) * 64000;
  fb.arrivals.assign(size_t(end - base + 1), std::nullopt);
  for (const auto& [seq, at] : pending_) fb.arrivals[size_t(seq - base)] = at - ref_us;
  pending_.clear();
  next_base_ = end + 1;
  return fb;
}

// ---- ViewerSender ----

sfu::Status ViewerSender::send(const std::function<std::vector<uint8_t>(uint16_t)>& build) {
  std::lock_guard<std::mutex> lk(mu_);
  return send_(build(seq_++));
}

// ---- ViewerTrack ----

ViewerTrack::ViewerTrack(Config cfg, std::function<void()> on_new_source)
    : cfg_(std::move(cfg)), on_new_source_(std::move(on_new_source)), history_(kHistory) {}

void ViewerTrack::bind(std::shared_ptr<ViewerSender> sender, int pt, std::string mid, rtp::ExtMap map) {
  std::lock_guard<std::mutex> lk(mu_);
  sender_ = std::move(sender);
  pt_ = pt;
  mid_ = std::move(mid);
  map_ = map;
}

std::vector<uint8_t> ViewerTrack::build(const sfu::relay::RtpPacket& p, uint16_t seq, uint32_t ts,
                                        uint16_t transport_seq, uint64_t now_us) const {
  const auto data = p.data();
  const size_t fixed = 12 + 4 * p.csrc_count();
  std::vector<uint8_t> out;
  out.reserve(data.size() + 32);
  out.insert(out.end(), data.begin(), data.begin() + fixed);
  out[0] &= uint8_t(~0x10);
  out[1] = uint8_t((out[1] & 0x80) | (pt_ & 0x7f));
  rtp::put16(&out[2], seq);
  rtp::put32(&out[4], ts);
  rtp::put32(&out[8], cfg_.ssrc);

  std::vector<rtp::ExtElement> els;
  using rtp::Ext;
  auto id = [&](Ext e) { return map_.id_of[static_cast<int>(e)]; };
  if (id(Ext::kMid) && !mid_.empty())
    els.push_back({id(Ext::kMid), reinterpret_cast<const uint8_t*>(mid_.data()), mid_.size()});
  uint8_t ast[3];
  if (id(Ext::kAbsSendTime)) {
    const uint32_t v = rtp::abs_send_time(now_us);
    ast[0] = uint8_t(v >> 16);
    ast[1] = uint8_t(v >> 8);
    ast[2] = uint8_t(v);
    els.push_back({id(Ext::kAbsSendTime), ast, 3});
  }
  uint8_t tcc[2];
  if (id(Ext::kTransportCc)) {
    rtp::put16(tcc, transport_seq);
    els.push_back({id(Ext::kTransportCc), tcc, 2});
  }
  for (Ext e : {Ext::kAudioLevel, Ext::kToffset, Ext::kVideoOrientation}) {
    if (!id(e)) continue;
    if (auto found = rtp::find_extension(data, e)) els.push_back({id(e), found->data, found->size});
  }
  if (!els.empty()) {
    out[0] |= 0x10;
    rtp::append_extension_block(out, els);
  }
  out.insert(out.end(), data.begin() + p.header_size(), data.end());  // payload and padding
  return out;
}

sfu::Status ViewerTrack::WriteRTP(const sfu::relay::RtpPacketRef& packet) {
  if (ready_) {
    const int r = ready_();
    if (r < 0) return sfu::MakeError("peer connection is closed");
    if (r == 0) return {};  // not up yet: discarded
  }
  bool new_source = false;
  sfu::Status st;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (pt_ < 0 || !sender_) return {};  // the viewer's offer has no section of this kind
    const auto now = MediaClock::now();
    if (!have_source_ || packet->ssrc() != source_ssrc_) {
      // A new publisher continues this viewer's numbering: sequence at last + 1, timestamps by
      // the time that passed since the last packet.
      if (have_source_) {
        seq_delta_ = uint16_t(last_seq_ + 1 - packet->sequence_number());
        const int64_t ticks = std::max<int64_t>(1, us_of(now - last_at_) * cfg_.clock_rate / 1000000);
        ts_delta_ = uint32_t(last_ts_ + uint32_t(ticks) - packet->timestamp());
      }
      have_source_ = true;
      source_ssrc_ = packet->ssrc();
      new_source = true;
      last_seq_ = uint16_t(packet->sequence_number() + seq_delta_ - 1);
    }
    const uint16_t seq = uint16_t(packet->sequence_number() + seq_delta_);
    const uint32_t ts = packet->timestamp() + ts_delta_;
    if (int16_t(uint16_t(seq - last_seq_)) > 0) {
      last_seq_ = seq;
      last_ts_ = ts;
      last_at_ = now;
    }
    history_[seq % kHistory] = Sent{packet, seq, ts, now};
    ++packets_;
    octets_ += uint32_t(packet->payload().size());
    const uint64_t now_us = unix_us_now();
    st = sender_->send([&](uint16_t tseq) { return build(*packet, seq, ts, tseq, now_us); });
  }
  if (new_source && on_new_source_) on_new_source_();
  return st;
}

void ViewerTrack::retransmit(const std::vector<uint16_t>& seqs) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!sender_) return;
  const auto now = MediaClock::now();
  const uint64_t now_us = unix_us_now();
  for (uint16_t s : seqs) {
    const Sent& e = history_[s % kHistory];
    if (!e.packet || e.seq != s || now - e.at > kHistoryAge) continue;
    (void)sender_->send([&](uint16_t tseq) { return build(*e.packet, e.seq, e.ts, tseq, now_us); });
  }
}

std::optional<rtp::SenderReport> ViewerTrack::sender_report(MediaClock::time_point now, uint64_t wall_us) {
  std::lock_guard<std::mutex> lk(mu_);
  if (packets_ == 0) return std::nullopt;
  rtp::SenderReport sr;
  sr.ssrc = cfg_.ssrc;
  sr.ntp = rtp::ntp_from_unix_us(wall_us);
  sr.rtp_ts = last_ts_ + uint32_t(us_of(now - last_at_) * cfg_.clock_rate / 1000000);
  sr.packets = packets_;
  sr.octets = octets_;
  return sr;
}

}  // namespace tv::rtc

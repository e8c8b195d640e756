/*
 * Keeps the books for RTP media in both directions. From received packets it derives the loss and
 * jitter of receiver reports, arrival times for transport-wide feedback, and the sequence numbers
 * to request again. For a viewer it renumbers the packets of successive publishers into one
 * continuous stream, rewrites their headers and remembers them for resending. The receiving
 * classes take no lock here; the viewer side guards its stream state with a mutex.
 */
#include "rtc/media.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

void ReceiveStats::on_packet(uint16_t seq, uint32_t rtp_ts, MediaClock::time_point arrival, bool retransmitted) {
  if (!started_) {
    started_ = true;
    base_seq_ = seq;
    max_seq_ = seq;
    cycles_ = 0;
  } else {
    // Taken modulo 65536, so a small value means ahead even across the wrap: from 65534 to 1 gives
    // 3. Up to 99 behind is a late packet, counted without moving max_seq_.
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
      // The prior totals restart too, or the next report would subtract counts of the old sequence
      // from the new ones.
      received_ = expected_prior_ = received_prior_ = 0;
    }
  }
  ++received_;
  // A resent packet counts as received, but its arrival includes the wait for the request and
  // would inflate the jitter.
  if (retransmitted) return;
  const int64_t arrival_units = us_of(arrival.time_since_epoch()) * clock_ / 1000000;
  const int64_t transit = arrival_units - int64_t(rtp_ts);
  if (have_transit_) {
    // The unknown offset between the two clocks cancels out in the difference, and the cut to 32
    // bits keeps it right when rtp_ts wraps.
    const double d = std::abs(double(int32_t(uint32_t(transit - last_transit_))));
    jitter_ += (d - jitter_) / 16.0;
  }
  have_transit_ = true;
  last_transit_ = transit;
}

void ReceiveStats::on_sender_report(uint64_t ntp, MediaClock::time_point arrival) {
  // The middle 32 bits of the NTP time, the form in which a report block echoes it.
  lsr_ = uint32_t(ntp >> 16);
  lsr_at_ = arrival;
}

// Each call closes an interval: the fraction lost covers the packets since the call before, so an
// extra call shortens the next report's interval.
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
  // In 1/256 steps: 100 expected and 95 received give 5 * 256 / 100 = 12. A total loss would give
  // 256, hence the cap.
  b.fraction_lost = (expected_interval == 0 || lost_interval <= 0)
                        ? 0
                        : uint8_t(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
  b.jitter = uint32_t(jitter_);
  if (lsr_at_) {
    b.lsr = lsr_;
    // In units of 1/65536 second: half a second gives 32768.
    b.dlsr = uint32_t(us_of(now - *lsr_at_) * 65536 / 1000000);
  }
  return b;
}

// ---- FeedbackRecorder ----

void FeedbackRecorder::on_packet(uint32_t ssrc, uint16_t seq, MediaClock::time_point arrival) {
  int64_t u = seq;
  if (have_last_) {
    // Extends the number to 64 bits by the shortest distance from highest_: after 65535, a 1
    // becomes 65537 and a 65530 stays 65530, a late packet.
    u = highest_ + int16_t(uint16_t(seq - uint16_t(highest_)));
    highest_ = std::max(highest_, u);
  } else {
    have_last_ = true;
    highest_ = u;
  }
  media_ssrc_ = ssrc;
  const int64_t at = us_of(arrival - epoch_);
  if (!arrivals_.emplace(u, at).second) return;  // a duplicate keeps its first arrival
  // A late packet pulls the start back, so the next take() reports it and repeats the later ones.
  if (!window_start_ || u < *window_start_) window_start_ = u;
  // Reported packets stay a while, in case a late one reopens the window before them.
  const int64_t keep = us_of(kHistory);
  while (!arrivals_.empty() && arrivals_.begin()->first < *window_start_ &&
         (at - arrivals_.begin()->second > keep || highest_ - arrivals_.begin()->first >= kMaxSpan))
    arrivals_.erase(arrivals_.begin());
}

std::optional<rtp::TransportFeedback> FeedbackRecorder::take(uint32_t sender_ssrc) {
  if (!window_start_ || *window_start_ > highest_) return std::nullopt;
  const int64_t base = *window_start_;
  // What lies beyond kMaxSpan waits for the next call.
  const int64_t end = std::min(highest_, base + kMaxSpan - 1);
  window_start_ = end + 1;
  auto first = arrivals_.lower_bound(base);
  // Without an arrival there is no time to base the message on; the window has moved past the span
  // all the same.
  if (first == arrivals_.end() || first->first > end) return std::nullopt;
  rtp::TransportFeedback fb;
  fb.sender_ssrc = sender_ssrc;
  fb.media_ssrc = media_ssrc_;
  fb.base_seq = uint16_t(base);
  fb.fb_count = fb_count_++;
  // The reference counts steps of 64 ms: a first arrival at 150000 us gives 2 (128000 us) and an
  // offset of 22000.
  const int64_t ref_units = first->second / 64000;
  fb.reference_time = int32_t(ref_units & 0xffffff);
  const int64_t ref_us = ref_units * 64000;
  fb.arrivals.assign(size_t(end - base + 1), std::nullopt);
  for (auto it = first; it != arrivals_.end() && it->first <= end; ++it)
    fb.arrivals[size_t(it->first - base)] = it->second - ref_us;
  return fb;
}

// ---- NackTracker ----

NackTracker::Arrival NackTracker::on_packet(uint16_t seq, MediaClock::time_point now) {
  if (!started_) {
    started_ = true;
    highest_ = seq;
    return Arrival::kNew;
  }
  const int64_t u = highest_ + int16_t(uint16_t(seq - uint16_t(highest_)));
  if (u > highest_) {
    const int64_t gap = u - highest_ - 1;
    if (gap > 0) {
      // Too many losses to request one by one: the whole list is dropped and overflowed_ records
      // it. highest_ still moves on, so this gap is not found again.
      if (missing_.size() + size_t(gap) > cfg_.max_missing) {
        missing_.clear();
        overflowed_ = true;
      } else {
        // From 10 to 13, the numbers 11 and 12 become missing. The first request waits for
        // reorder_wait, as they may only be out of order.
        for (int64_t m = highest_ + 1; m < u; ++m) missing_[m] = Missing{now, now + cfg_.reorder_wait};
      }
    }
    highest_ = u;
    return Arrival::kNew;
  }
  // A late packet that is no longer listed, because it was given up or cleared, also counts as a
  // duplicate.
  return take_missing(u, now) ? Arrival::kRecovered : Arrival::kDuplicate;
}

// Unlike on_packet, this does not advance highest_ or open a gap; a number at or past highest_ is
// refused.
bool NackTracker::recover(uint16_t seq, MediaClock::time_point now) {
  if (!started_) return false;
  const int64_t u = highest_ + int16_t(uint16_t(seq - uint16_t(highest_)));
  return u < highest_ && take_missing(u, now);
}

bool NackTracker::take_missing(int64_t u, MediaClock::time_point now) {
  auto it = missing_.find(u);
  if (it == missing_.end()) return false;
  // Only a requested packet gives a round-trip sample, measured from its latest request. A mean of
  // 40 ms and a sample of 80 ms give 45 ms.
  if (it->second.requests > 0) {
    const auto sample = now - it->second.asked;
    rtt_ = rtt_ ? (*rtt_ * 7 + sample) / 8 : sample;
  }
  missing_.erase(it);
  return true;
}

MediaClock::duration NackTracker::retry_interval() const {
  if (!rtt_) return cfg_.max_retry;
  return std::clamp<MediaClock::duration>(*rtt_ * 2, cfg_.min_retry, cfg_.max_retry);
}

std::vector<uint16_t> NackTracker::due(MediaClock::time_point now) {
  std::vector<uint16_t> out;
  const auto retry = retry_interval();
  for (auto it = missing_.begin(); it != missing_.end();) {
    Missing& m = it->second;
    if (m.next > now) {
      ++it;
      continue;
    }
    // Given up only when the next request would be due, so an answer to the last one still counts
    // as recovered.
    if (m.requests >= cfg_.max_requests || now - m.since >= cfg_.max_age) {
      it = missing_.erase(it);
      continue;
    }
    out.push_back(uint16_t(it->first));
    ++m.requests;
    m.asked = now;
    // Capped at the expiry, so next_due() also names the moment to drop the entry.
    m.next = std::min(now + retry, m.since + cfg_.max_age);
    ++it;
  }
  return out;
}

std::optional<MediaClock::time_point> NackTracker::next_due() const {
  // The map is ordered by sequence number, not by time, so the whole of it is searched.
  std::optional<MediaClock::time_point> next;
  for (const auto& [seq, m] : missing_)
    if (!next || m.next < *next) next = m.next;
  return next;
}

// ---- ViewerTrack ----

ViewerTrack::ViewerTrack(Config cfg, std::function<void(bool)> want_key_frame)
    : cfg_(std::move(cfg)), want_key_frame_(std::move(want_key_frame)), history_(kHistory) {}

void ViewerTrack::bind(std::shared_ptr<ViewerSender> sender, int pt, std::string mid, rtp::ExtMap map) {
  // All of these change together, so a batch under the same lock does not mix old and new values.
  std::lock_guard<std::mutex> lk(mu_);
  sender_ = std::move(sender);
  pt_ = pt;
  mid_ = std::move(mid);
  map_ = map;
}

// Copies the fixed header and patches it, writes a new extension block with the viewer's ids, then
// appends payload and padding unchanged. Returns the size, or 0 when capacity is too small. It
// does not lock: write() and retransmit() hold mu_ around it.
size_t ViewerTrack::build(const sfu::relay::RtpPacket& p, uint16_t seq, uint32_t ts, uint16_t transport_seq,
                          uint64_t now_us, uint8_t* out, size_t capacity) const {
  const auto data = p.data();
  const size_t fixed = 12 + 4 * p.csrc_count();
  rtp::ExtElement els[8];
  size_t n = 0;
  using rtp::Ext;
  auto id = [&](Ext e) { return map_.id_of[static_cast<int>(e)]; };
  if (id(Ext::kMid) && !mid_.empty())
    els[n++] = {id(Ext::kMid), reinterpret_cast<const uint8_t*>(mid_.data()), mid_.size()};
  // els only points at the values, so these buffers must live until the block is written.
  uint8_t ast[3];
  if (id(Ext::kAbsSendTime)) {
    const uint32_t v = rtp::abs_send_time(now_us);
    ast[0] = uint8_t(v >> 16);
    ast[1] = uint8_t(v >> 8);
    ast[2] = uint8_t(v);
    els[n++] = {id(Ext::kAbsSendTime), ast, 3};
  }
  uint8_t tcc[2];
  if (id(Ext::kTransportCc)) {
    rtp::put16(tcc, transport_seq);
    els[n++] = {id(Ext::kTransportCc), tcc, 2};
  }
  for (Ext e : {Ext::kAudioLevel, Ext::kToffset, Ext::kVideoOrientation}) {
    if (!id(e)) continue;
    if (auto found = rtp::find_extension(data, e)) els[n++] = {id(e), found->data, found->size};
  }
  const size_t body = data.size() - p.header_size();  // payload and padding
  const size_t ext = rtp::extension_block_size(els, n);
  if (fixed + ext + body > capacity) return 0;
  std::memcpy(out, data.data(), fixed);
  // Version, padding bit and CSRC count stay; the extension bit follows the new block. Below, the
  // marker bit stays.
  out[0] = uint8_t((out[0] & ~0x10) | (n ? 0x10 : 0));
  out[1] = uint8_t((out[1] & 0x80) | (pt_ & 0x7f));
  rtp::put16(&out[2], seq);
  rtp::put32(&out[4], ts);
  rtp::put32(&out[8], cfg_.ssrc);
  rtp::write_extension_block(out + fixed, els, n);
  std::memcpy(out + fixed + ext, data.data() + p.header_size(), body);
  return fixed + ext + body;
}

std::vector<uint8_t> ViewerTrack::build(const sfu::relay::RtpPacket& p, uint16_t seq, uint32_t ts,
                                        uint16_t transport_seq, uint64_t now_us) const {
  // Spare room for added extensions; if it does not suffice, the result is empty.
  std::vector<uint8_t> out(p.data().size() + 64);
  out.resize(build(p, seq, ts, transport_seq, now_us, out.data(), out.size()));
  return out;
}

sfu::Status ViewerTrack::WriteRTP(const sfu::relay::RtpPacketRef& packet) {
  std::vector<sfu::Status> failed;
  WriteRTPBatch(std::span(&packet, 1), failed);
  return failed.empty() ? sfu::Status{} : std::move(failed.front());
}

namespace {
// A packet as it goes to one viewer: the publisher's, renumbered.
struct Outgoing {
  // Not owned: the caller's batch or with_held keeps the packet alive until send() returns.
  const sfu::relay::RtpPacket* packet;
  uint16_t seq;
  uint32_t ts;
};
}  // namespace

void ViewerTrack::hold(std::span<const sfu::relay::RtpPacketRef> packets) {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& p : packets) {
    // A key frame of a new picture starts the hold again; its own later starts (the parameter
    // sets, then the slice) belong to it.
    if (rtp::h264_starts_key_frame(p->payload()) && (held_.empty() || p->timestamp() != held_.front()->timestamp())) {
      held_.clear();
      held_since_ = MediaClock::now();
    } else if (held_.empty()) {
      continue;
    }
    if (held_.size() < kHeldMax) held_.push_back(p);
  }
}

void ViewerTrack::WriteRTPBatch(std::span<const sfu::relay::RtpPacketRef> packets, std::vector<sfu::Status>& failed) {
  // ready_ is asked only until it first reports the transport up: negative means closed, 0 not
  // yet.
  if (ready_ && !up_.load(std::memory_order_relaxed)) {
    const int r = ready_();
    if (r < 0) {
      for (size_t i = 0; i < packets.size(); ++i) failed.push_back(sfu::MakeError("peer connection is closed"));
      return;
    }
    if (r == 0) {
      // Not up yet: video keeps a key frame that starts meanwhile, everything else is discarded.
      if (cfg_.from_key_frame) hold(packets);
      return;
    }
    up_.store(true, std::memory_order_relaxed);  // from now on a closed transport fails the send
  }
  write(packets, failed);
}

void ViewerTrack::transport_up() {
  if (up_.load(std::memory_order_relaxed) || (ready_ && ready_() != 1)) return;
  up_.store(true, std::memory_order_relaxed);
  std::vector<sfu::Status> failed;  // the viewer asks again for what did not go
  // An empty batch still flushes what hold() kept, without waiting for the next packet.
  write({}, failed);
}

void ViewerTrack::write(std::span<const sfu::relay::RtpPacketRef> packets, std::vector<sfu::Status>& failed) {
  thread_local std::vector<sfu::relay::RtpPacketRef> with_held;
  bool ask_again = false;
  int new_sources = 0;
  {
    thread_local std::vector<Outgoing> out;
    out.clear();
    std::lock_guard<std::mutex> lk(mu_);
    // What was kept while the transport came up goes first, under the same lock as what follows.
    with_held.clear();
    if (!held_.empty() && MediaClock::now() - held_since_ > kHeldMaxAge) {
      held_.clear();  // the viewer would start behind: a fresh key frame instead
      ask_again = true;
    } else if (!held_.empty()) {
      with_held = std::exchange(held_, {});
      with_held.insert(with_held.end(), packets.begin(), packets.end());
      packets = with_held;
    }
    if (pt_ < 0 || !sender_) return;  // the viewer's offer has no section of this kind
    const auto now = MediaClock::now();
    for (const auto& packet : packets) {
      if (!have_source_ || packet->ssrc() != source_ssrc_) {
        have_source_ = true;
        source_ssrc_ = packet->ssrc();
        ++new_sources;
        aligned_ = false;
        source_since_ = now;
        asked_again_ = false;
      }
      // After kKeyFrameWait packets pass even without a key frame, so the viewer is not left
      // waiting for good.
      const bool waiting = !aligned_ && cfg_.from_key_frame && !rtp::h264_starts_key_frame(packet->payload()) &&
                           now - source_since_ < kKeyFrameWait;
      if (waiting) {
        // No key frame yet: the request may have gone unanswered (an encoder takes one request in
        // a short while, and the one before may have been someone else's).
        if (!asked_again_ && now - source_since_ >= kKeyFrameRetry) {
          asked_again_ = true;
          ask_again = true;
        }
        continue;
      }
      if (!aligned_) {
        // A new publisher continues this viewer's numbering: sequence at last + 1, timestamps
        // by the time that passed since the last packet.
        if (have_output_) {
          // With last_seq_ 500 and a first packet 9000 the delta is 57037, and 9000 + 57037 wraps
          // to 501.
          seq_delta_ = uint16_t(last_seq_ + 1 - packet->sequence_number());
          // At least one tick, so the timestamp moves on; 40 ms at 90000 Hz give 3600.
          const int64_t ticks = std::max<int64_t>(1, us_of(now - last_at_) * cfg_.clock_rate / 1000000);
          ts_delta_ = uint32_t(last_ts_ + uint32_t(ticks) - packet->timestamp());
        }
        aligned_ = true;
        // One before this packet, so the comparison below takes it as newer.
        last_seq_ = uint16_t(packet->sequence_number() + seq_delta_ - 1);
      }
      const uint16_t seq = uint16_t(packet->sequence_number() + seq_delta_);
      const uint32_t ts = packet->timestamp() + ts_delta_;
      // A late packet keeps its place in the numbering but must not pull back the values that the
      // next alignment and the sender report build on.
      if (int16_t(uint16_t(seq - last_seq_)) > 0) {
        last_seq_ = seq;
        last_ts_ = ts;
        last_at_ = now;
      }
      have_output_ = true;
      // A ring by sequence number; retransmit() compares the stored seq, since a newer packet may
      // have taken the slot.
      history_[seq % kHistory] = Sent{packet, seq, ts, now};
      // Packets sent earn credit for resends, which keeps resends in proportion to the media.
      resend_budget_ = std::min(kResendBurst, resend_budget_ + kResendShare * double(packet->data().size()));
      ++packets_;
      octets_ += uint32_t(packet->payload().size());
      out.push_back({packet.get(), seq, ts});
    }
    const uint64_t now_us = unix_us_now();
    // Sent under the lock, so concurrent batches leave in the order they were numbered.
    sender_->send(
        out.size(),
        [&](size_t i, uint16_t tseq, uint8_t* buf, size_t cap) {
          return build(*out[i].packet, out[i].seq, out[i].ts, tseq, now_us, buf, cap);
        },
        failed);
    with_held.clear();
  }
  // Called after the lock is released, so the callback may enter this track again. True marks a
  // repeated request, false a new source.
  if (!want_key_frame_) return;
  if (ask_again) want_key_frame_(true);
  for (; new_sources > 0; --new_sources) want_key_frame_(false);
}

void ViewerTrack::retransmit(const std::vector<uint16_t>& seqs) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!sender_) return;
  const auto now = MediaClock::now();
  const uint64_t now_us = unix_us_now();
  thread_local std::vector<const Sent*> out;
  out.clear();
  for (uint16_t s : seqs) {
    Sent& e = history_[s % kHistory];
    if (!e.packet || e.seq != s || now - e.at > kHistoryAge || now - e.resent < kResendGap) continue;
    const double size = double(e.packet->data().size());
    // Passed over rather than ending the loop: a smaller packet later in the list may still fit.
    if (size > resend_budget_) continue;
    resend_budget_ -= size;
    e.resent = now;
    out.push_back(&e);
  }
  std::vector<sfu::Status> failed;  // a resend that fails is one the viewer may ask for again
  sender_->send(
      out.size(),
      [&](size_t i, uint16_t tseq, uint8_t* buf, size_t cap) {
        // Sequence number and timestamp are those of the first sending; the transport number and
        // send time are new.
        return build(*out[i]->packet, out[i]->seq, out[i]->ts, tseq, now_us, buf, cap);
      },
      failed);
}

// Both arguments must name the same instant, as the report pairs them. The RTP timestamp is
// carried forward from the last packet: 20 ms later at 48000 Hz adds 960.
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

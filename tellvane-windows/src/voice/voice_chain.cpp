#include "voice/voice_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "shell/log.h"

namespace tv::voice_mic {

namespace {
constexpr std::string_view kTarget = "tellvane_windows::voice_mic";
constexpr auto kLateAfter = std::chrono::milliseconds(10);

double to_ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
}  // namespace

double latency_estimate(const NoiseSuppressor* noise) {
  if (!noise) return 10.0;
  double fft = static_cast<double>(noise->fft_size());
  double hop = static_cast<double>(noise->hop_size());
  double ahead = static_cast<double>(noise->lookahead());
  return std::round((fft - hop + hop * ahead) * 1000.0 / 48000.0 + 10.0);
}

Result<Chain> build_chain(NoiseMode noise, const ChainFactories& factories) {
  Chain chain;
  chain.noise_name = factories.noise_name;
  if (!factories.echo) return err("AEC3: nenhum cancelador de eco nesta compilação");
  auto echo = factories.echo(EchoSettings{});
  if (!echo) return err("AEC3: " + echo.error());
  chain.echo = std::move(echo).value();
  if (noise == NoiseMode::Native) {
    const std::string& name = factories.noise_name;
    if (!factories.noise) return err(name + ": nenhum supressor de ruído nesta compilação");
    auto ns = factories.noise(NoiseSettings{});
    if (!ns) return err(name + ": " + ns.error());
    chain.noise = std::move(ns).value();
    if (chain.noise->hop_size() != kFrameSamples || chain.noise->sample_rate() != kChainRate) {
      return err(name + " com bloco de " + std::to_string(chain.noise->hop_size()) + " amostras a " +
                 std::to_string(chain.noise->sample_rate()) + " Hz");
    }
  }
  chain.latency_ms = latency_estimate(chain.noise.get());
  return chain;
}

CaptureLoop::CaptureLoop(Chain& chain, SampleSource& mic, SampleSource* reference, LoopInfo info,
                         audio_wire::MicSender& sender, const std::atomic<bool>& stop, SteadyClock clock)
    : chain_(chain),
      mic_source_(mic),
      ref_source_(reference),
      info_(std::move(info)),
      sender_(sender),
      stop_(stop),
      clock_(std::move(clock)),
      ref_frame_(kFrameSamples),
      processed_(kFrameSamples),
      suppressed_(kFrameSamples) {
  mic_.reserve(kMicBacklogRoom);
  ref_.reserve(kReferenceBacklogRoom);
  last_stats_ = now();
}

std::chrono::steady_clock::time_point CaptureLoop::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<void> CaptureLoop::run() {
  for (;;) {
    auto r = pass();
    if (!r) return err(r.error());
    if (!*r) return {};
  }
}

Result<bool> CaptureLoop::pass() {
  if (stop_.load(std::memory_order_acquire)) {
    tv::log::info(kTarget, "Microfone nativo encerrado");
    return false;
  }
  if (auto r = mic_source_.read(kMicWait, mic_); !r) return err(r.error());
  if (ref_source_) {
    if (auto r = ref_source_->read(std::chrono::milliseconds(0), ref_); !r) return err(r.error());
  }
  update_offset();
  if (std::size_t max = offset_ ? kReferenceBacklogTimedMax : kReferenceBacklogMax; ref_.size() > max) {
    std::size_t cut = ref_.size() - max;
    ref_.erase(ref_.begin(), ref_.begin() + static_cast<std::ptrdiff_t>(cut));
    ref_pos_ += static_cast<std::int64_t>(cut);
  }
  std::size_t done = 0;
  while (mic_.size() - done >= kFrameSamples) {
    // A frame whose reference is still on its way waits for it, a little: a server that delivers
    // the microphone before the reference of the same moment (PipeWire) would otherwise leave
    // the canceller without its reference. A reference late by more is taken as missing.
    if (reference_pending(static_cast<std::int64_t>(mic_pos_ + done)) &&
        mic_.size() - done < kFrameSamples + kReferenceWaitSamples)
      break;
    auto start = now();
    take_reference_frame(static_cast<std::int64_t>(mic_pos_ + done));
    if (auto r = chain_.echo->process_render(ref_frame_); !r) return err("AEC3: " + r.error());
    auto produced = chain_.echo->process_capture(std::span<const float>(mic_.data() + done, kFrameSamples), processed_);
    if (!produced) return err("AEC3: " + produced.error());
    if (!*produced) std::fill(processed_.begin(), processed_.end(), 0.0f);
    done += kFrameSamples;
    if (chain_.noise) {
      auto r = chain_.noise->process(processed_, suppressed_);
      if (!r) return err(chain_.noise_name + ": " + r.error());
      std::copy(suppressed_.begin(), suppressed_.end(), processed_.begin());
    }
    auto took = now() - start;
    total_ += took;
    longest_ = std::max(longest_, took);
    ++frames_;
    if (took > kLateAfter) ++late_;
    audio_wire::send_mic_frame(sender_, frame_index_, processed_);
  }
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(done));
  mic_pos_ += done;

  for (;;) {
    auto m = chain_.echo->take_metrics();
    if (!m || !*m) break;
    if (info_.echo == EchoMode::Native && (*m)->delay_ms && *(*m)->delay_ms > 0) {
      echo_delay_ms_ = static_cast<double>(*(*m)->delay_ms);
    }
  }

  auto t = now();
  if (t - last_stats_ >= std::chrono::seconds(1)) {
    last_stats_ = t;
    send_stats();
    total_ = {};
    longest_ = {};
    frames_ = 0;
  }
  return true;
}

void CaptureLoop::update_offset() {
  if (!ref_source_) return;
  auto mic = mic_source_.origin();
  auto ref = ref_source_->origin();
  if (!mic || !ref) return;
  double seconds = std::chrono::duration<double>(*mic - *ref).count();
  auto offset = static_cast<std::int64_t>(std::llround(seconds * kChainRate));
  // While the streams' timing settles the pairing follows it; after that it holds by sample
  // counts, since every move of it is a jump of the echo delay that the canceller has to find
  // again. Only a slip beyond what the timing's own wander explains (a stream that lost samples,
  // devices whose clocks drifted apart) pairs them anew.
  auto slack = mic_pos_ < kSettleSamples ? kOffsetSlack : kOffsetHold;
  if (!offset_ || std::llabs(offset - *offset_) > slack) offset_ = offset;
}

bool CaptureLoop::reference_pending(std::int64_t mic_index) const {
  if (!ref_source_ || !offset_) return false;
  return mic_index + *offset_ + static_cast<std::int64_t>(kFrameSamples) >
         ref_pos_ + static_cast<std::int64_t>(ref_.size());
}

void CaptureLoop::take_reference_frame(std::int64_t mic_index) {
  // Without the streams' timing, the reference is paired by what arrived: oldest first.
  if (!offset_ && ref_.size() < kFrameSamples) {
    std::fill(ref_frame_.begin(), ref_frame_.end(), 0.0f);  // late: the backlog waits for its turn
    return;
  }
  std::int64_t want = offset_ ? mic_index + *offset_ : ref_pos_;
  std::int64_t have_end = ref_pos_ + static_cast<std::int64_t>(ref_.size());
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    std::int64_t at = want + static_cast<std::int64_t>(i);
    ref_frame_[i] = at >= ref_pos_ && at < have_end ? ref_[static_cast<std::size_t>(at - ref_pos_)] : 0.0f;
  }
  // What this frame used, and what came too late for any frame, goes.
  std::int64_t used_to = std::min(want + static_cast<std::int64_t>(kFrameSamples), have_end);
  if (used_to > ref_pos_) {
    ref_.erase(ref_.begin(), ref_.begin() + static_cast<std::ptrdiff_t>(used_to - ref_pos_));
    ref_pos_ = used_to;
  }
}

void CaptureLoop::send_stats() {
  audio_wire::MicStats s;
  s.mic = info_.mic;
  s.output = info_.output;
  s.echo = info_.echo;
  s.noise = info_.noise;
  s.frame_ms = frames_ ? to_ms(total_) / frames_ : 0.0;
  s.max_frame_ms = frames_ ? to_ms(longest_) : 0.0;
  s.late = late_;
  s.echo_delay_ms = echo_delay_ms_;
  s.windows_reference = info_.windows_reference;
  s.latency_ms = chain_.latency_ms;
  audio_wire::send_mic_stats(sender_, s);
}

}  // namespace tv::voice_mic

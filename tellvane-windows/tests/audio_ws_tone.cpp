/*
 * Feeds a 440 Hz sine, paced at 48 kHz, to capture and microphone senders from background threads.
 * Each start call creates a shared stop flag, records it with its thread under the mutex and
 * returns it to the caller, wrapped in a handle for capture. The thread then runs the pacing loop,
 * whose callback builds and sends one message per turn until the flag rises or a configured
 * failure ends it. Threads use the source's options and stats through a raw pointer, so they must
 * be joined before the source goes away.
 */
#include "audio_ws_tone.h"

#include <cmath>

namespace tv::test {

namespace {

using Clock = std::chrono::steady_clock;

void note_max(std::atomic<std::int64_t>& cell, std::int64_t v) {
  // A failed exchange reloads cur, so the loop ends once the cell holds v or something larger from
  // another thread.
  auto cur = cell.load();
  while (v > cur && !cell.compare_exchange_weak(cur, v)) {
  }
}

std::int64_t us_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

// Paces a producer at 48 kHz and records how late it ran.
template <class Body>
void run_paced(ToneStats& stats, const std::atomic<bool>& stop, std::size_t frames_per_message, Body body) {
  const auto start = Clock::now();
  std::uint64_t produced = 0;
  for (std::uint64_t n = 0; !stop.load(std::memory_order_acquire); ++n) {
    // Due times come from the total produced, not the last wake-up, so delays and rounding don't
    // add up: with 480 frames a message they fall at 0, 10000 and 20000 us. A late producer
    // catches up without sleeping.
    auto due = start + std::chrono::microseconds(produced * 1'000'000 / 48'000);
    std::this_thread::sleep_until(due);
    note_max(stats.max_late_us, us_since(due));
    // The flag may have risen during the sleep; checking again avoids sending one more message.
    if (stop.load(std::memory_order_acquire)) break;
    auto put_start = Clock::now();
    if (!body(n, produced)) break;
    note_max(stats.max_put_us, us_since(put_start));
    produced += frames_per_message;
    stats.frames = produced;
  }
}

}  // namespace

void ToneCaptureSource::stop_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& c : controls_) c->stop_requested = true;
    // Swapping the list out lets the joins run without the lock, and a repeated call finds nothing
    // left to join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<std::string> ToneCaptureSource::apps() const {
  std::lock_guard lk(mu_);
  return apps_;
}

std::vector<std::shared_ptr<tv::audio_ws::CaptureControl>> ToneCaptureSource::controls() const {
  std::lock_guard lk(mu_);
  return controls_;
}

tv::audio_ws::CaptureHandle ToneCaptureSource::start_capture_thread(std::string excluded_app,
                                                                    tv::audio_wire::CaptureSender sender) {
  auto control = std::make_shared<tv::audio_ws::CaptureControl>(excluded_app);
  std::lock_guard lk(mu_);
  apps_.push_back(excluded_app);
  controls_.push_back(control);
  ++stats.started;
  // By now the attempt is already recorded and counted, so a failed start still shows in apps(),
  // controls() and stats.started.
  if (o_.fail_to_start) return tv::audio_ws::CaptureHandle(control);  // sender dropped here
  threads_.emplace_back([this, control, sender = std::move(sender)]() mutable {
    ++stats.running;
    std::uint64_t index = 0;
    tv::audio_wire::send_capture_mode(sender, "exclude", true);
    std::vector<std::uint8_t> pcm(o_.frames_per_message * 4);
    run_paced(stats, control->stop_requested, o_.frames_per_message, [&](std::uint64_t n, std::uint64_t first) {
      // A negative setting never gives up; 0 does so before any audio, and 3 sends messages 0 to 2
      // first.
      if (o_.give_up_after_messages >= 0 && n == static_cast<std::uint64_t>(o_.give_up_after_messages)) {
        tv::audio_wire::send_gave_up(sender, &control->stop_requested);
        return false;
      }
      for (std::size_t i = 0; i < o_.frames_per_message; ++i) {
        // Time runs from the first frame of the run, which keeps the sine continuous across
        // messages.
        double t = static_cast<double>(first + i) / 48000.0;
        auto s = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * t)));
        for (int ch = 0; ch < 2; ++ch) {
          // Both channels carry the same 16-bit sample, low byte first: 8000 (0x1F40) is stored as
          // 40 1F.
          pcm[i * 4 + ch * 2] = static_cast<std::uint8_t>(s & 0xFF);
          pcm[i * 4 + ch * 2 + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
        }
      }
      tv::audio_wire::send_audio_frame(sender, index, pcm);
      return true;
    });
    --stats.running;
  });
  return tv::audio_ws::CaptureHandle(control);
}

void ToneMicSource::stop_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& f : flags_) f->store(true);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<tv::voice_mic::MicConfig> ToneMicSource::configs() const {
  std::lock_guard lk(mu_);
  return configs_;
}

tv::audio_ws::StopFlag ToneMicSource::start_voice_mic(tv::voice_mic::MicConfig config,
                                                      tv::audio_wire::MicSender sender) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  configs_.push_back(config);
  flags_.push_back(stop);
  ++stats.started;
  threads_.emplace_back([this, stop, config, sender = std::move(sender)]() mutable {
    ++stats.running;
    std::uint64_t index = 0;
    tv::audio_wire::send_mic_status(sender, "info", "Microfone nativo: tom de teste, eco Off, ruído Off");
    const auto start = Clock::now();
    std::vector<float> samples(tv::audio_wire::kMicFrameFrames);
    run_paced(stats, *stop, samples.size(), [&](std::uint64_t n, std::uint64_t first) {
      // Checked once per message, so the failure comes with the first message due after the delay;
      // zero fails at once, negative never.
      if (o_.fail_after.count() >= 0 && Clock::now() - start >= o_.fail_after) {
        tv::audio_wire::send_mic_failed(sender, o_.fail_message, stop.get());
        return false;
      }
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * static_cast<double>(first + i) / 48000.0));
      }
      tv::audio_wire::send_mic_frame(sender, index, samples);
      // Stats follow messages 100, 200 and so on, not the very first.
      if (n > 0 && n % 100 == 0) {
        tv::audio_wire::MicStats s;
        s.echo = config.echo;
        s.noise = config.noise;
        s.mic = "Tom de teste";
        s.frame_ms = 0.1;
        s.max_frame_ms = 0.2;
        s.latency_ms = 10.0;
        tv::audio_wire::send_mic_stats(sender, s);
      }
      return true;
    });
    --stats.running;
  });
  return stop;
}

}  // namespace tv::test

/*
 * Plays two synthetic producers in real time: a start call records its arguments and flags under
 * the mutex, then spawns a thread that feeds a sine to the sender it was given. The thread first
 * sends its opening text, waits out the first-frame delay, and then a shared pacing loop calls its
 * body once per message until a flag rises or the body returns false. Callers steer a running
 * thread through atomics shared by pointer, while the mutex guards the lists and the options. The
 * threads use the source object itself for their statistics, so they must be joined before it is
 * destroyed.
 */
#include "audio_ws_tone.h"

#include <algorithm>
#include <cmath>

namespace tv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Lock-free maximum. A failed exchange reloads `cur`, so the loop ends either when `v` is stored
// or when another thread has already stored something at least as large.
void note_max(std::atomic<std::int64_t>& cell, std::int64_t v) {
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
    // Due times come from the total produced, not from the previous due time, so rounding and late
    // wake-ups do not add up: after 480 frames the next message is due at 10'000 us, after 960 at
    // 20'000 us. A producer that fell behind finds due times in the past and catches up without
    // sleeping.
    auto due = start + std::chrono::microseconds(produced * 1'000'000 / 48'000);
    std::this_thread::sleep_until(due);
    note_max(stats.max_late_us, us_since(due));
    // The flag may have risen during the sleep; without this second look one more message would go
    // out after a stop.
    if (stop.load(std::memory_order_acquire)) break;
    auto put_start = Clock::now();
    // A body that returns false has ended the stream, so its call counts neither as a put nor as
    // frames.
    if (!body(n, produced)) break;
    note_max(stats.max_put_us, us_since(put_start));
    produced += frames_per_message;
    stats.frames = produced;
  }
}

// Waits `delay` unless a flag rises first; true when the wait ran out.
bool wait_unless(std::chrono::milliseconds delay, const std::atomic<bool>& stop, const std::atomic<bool>& end) {
  const auto until = Clock::now() + delay;
  while (Clock::now() < until) {
    if (stop.load(std::memory_order_acquire) || end.load(std::memory_order_acquire)) return false;
    // Slices of at most 10 ms keep the reaction to a flag short, and the minimum keeps the last
    // slice from running past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
  }
  // Catches a flag raised during the last slice, and one raised beforehand when the delay is zero
  // and the loop never runs.
  return !stop.load(std::memory_order_acquire) && !end.load(std::memory_order_acquire);
}

}  // namespace

// Takes the threads out under the lock but joins them outside it, so other methods are not blocked
// meanwhile. A second call finds the list empty, which lets the destructor follow an explicit
// stop.
void ToneCaptureSource::stop_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& c : controls_) c->stop_requested = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ToneCaptureSource::set_options(Options o) {
  std::lock_guard lk(mu_);
  o_ = std::move(o);
}

// Looks at the last start alone, even if an older thread still runs. True means the request was
// recorded; the thread notices it at its next message or delay slice.
bool ToneCaptureSource::end_newest() {
  std::lock_guard lk(mu_);
  if (knobs_.empty() || knobs_.back()->done) return false;
  knobs_.back()->end = true;
  return true;
}

bool ToneCaptureSource::give_up_newest() {
  std::lock_guard lk(mu_);
  if (knobs_.empty() || knobs_.back()->done) return false;
  // The first-frame delay does not watch this flag, so a request made during the delay takes
  // effect when the delay is over, before any frame is sent.
  knobs_.back()->give_up = true;
  return true;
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
  auto knobs = std::make_shared<Knobs>();
  std::lock_guard lk(mu_);
  // These three lists grow together on every start, failed ones included, so their last entries
  // belong to the same start.
  apps_.push_back(excluded_app);
  controls_.push_back(control);
  knobs_.push_back(knobs);
  ++stats.started;
  if (o_.fail_to_start) {
    // Marks the entry as finished although no thread existed, so that end_newest and
    // give_up_newest return false for it.
    knobs->done = true;
    return tv::audio_ws::CaptureHandle(control);  // sender dropped here
  }
  // The options are copied while the lock is held, so a later set_options cannot change a running
  // thread. The sender lives in the closure and is destroyed after the function body ends,
  // slightly after `done` rises.
  threads_.emplace_back([this, o = o_, control, knobs, sender = std::move(sender)]() mutable {
    ++stats.running;
    std::uint64_t index = 0;
    tv::audio_wire::send_capture_mode(sender, "exclude", true);
    if (!o.status_error.empty()) tv::audio_wire::send_capture_status(sender, o.status_error, "error");
    std::vector<std::uint8_t> pcm(o.frames_per_message * 4);
    if (wait_unless(o.first_frame_delay, control->stop_requested, knobs->end)) {
      run_paced(stats, control->stop_requested, o.frames_per_message, [&](std::uint64_t n, std::uint64_t first) {
        if (knobs->end) return false;
        // The count is compared before anything is sent: 0 gives up without a frame, 3 gives up
        // after messages 0, 1 and 2. The sign test must come before the cast, which would turn -1
        // into a huge number.
        if (knobs->give_up ||
            (o.give_up_after_messages >= 0 && n == static_cast<std::uint64_t>(o.give_up_after_messages))) {
          tv::audio_wire::send_gave_up(sender, &control->stop_requested);
          return false;
        }
        for (std::size_t i = 0; i < o.frames_per_message; ++i) {
          // Time is taken from the absolute frame number, so the sine continues without a phase
          // jump from one message to the next.
          double t = static_cast<double>(first + i) / 48000.0;
          auto s = static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * o.frequency * t)));
          for (int ch = 0; ch < 2; ++ch) {
            // Low byte first, with the same sample in both channels: frame 0 fills bytes 0-1 and
            // 2-3, frame 1 starts at byte 4.
            pcm[i * 4 + ch * 2] = static_cast<std::uint8_t>(s & 0xFF);
            pcm[i * 4 + ch * 2 + 1] = static_cast<std::uint8_t>((s >> 8) & 0xFF);
          }
        }
        tv::audio_wire::send_audio_frame(sender, index, pcm);
        return true;
      });
    }
    knobs->done = true;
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

void ToneMicSource::set_options(Options o) {
  std::lock_guard lk(mu_);
  o_ = std::move(o);
}

bool ToneMicSource::end_newest() {
  std::lock_guard lk(mu_);
  // flags_ and ends_ get one entry per start, so a non-empty ends_ also makes flags_.back() valid.
  if (ends_.empty() || flags_.back()->load()) return false;
  ends_.back()->store(true);
  return true;
}

std::vector<tv::voice_mic::MicConfig> ToneMicSource::configs() const {
  std::lock_guard lk(mu_);
  return configs_;
}

tv::audio_ws::StopFlag ToneMicSource::start_voice_mic(tv::voice_mic::MicConfig config,
                                                      tv::audio_wire::MicSender sender) {
  // `stop` is also handed to the caller, who can raise it just as stop_all does; `end` stays
  // inside the source for end_newest.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  configs_.push_back(config);
  flags_.push_back(stop);
  ends_.push_back(end);
  ++stats.started;
  threads_.emplace_back([this, o = o_, stop, end, config, sender = std::move(sender)]() mutable {
    ++stats.running;
    std::uint64_t index = 0;
    tv::audio_wire::send_mic_status(sender, "info", "Microfone nativo: tom de teste, eco Off, ruído Off");
    // Taken before the first-frame delay, so fail_after includes that delay: 50 ms with a delay of
    // 100 ms fails on the first call, before any frame.
    const auto start = Clock::now();
    std::vector<float> samples(tv::audio_wire::kMicFrameFrames);
    if (wait_unless(o.first_frame_delay, *stop, *end)) {
      run_paced(stats, *stop, samples.size(), [&](std::uint64_t n, std::uint64_t first) {
        if (*end) return false;
        if (o.fail_after.count() >= 0 && Clock::now() - start >= o.fail_after) {
          tv::audio_wire::send_mic_failed(sender, o.fail_message, stop.get());
          return false;
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
          samples[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * 440.0 * static_cast<double>(first + i) / 48000.0));
        }
        tv::audio_wire::send_mic_frame(sender, index, samples);
        // Statistics follow the frames of messages 100, 200 and so on; without the test for zero
        // they would also go out with the very first one. The timings are constants, not
        // measurements.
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
    }
    --stats.running;
  });
  return stop;
}

}  // namespace tv::test

// Processing time of the voice chain per 10 ms frame, as the capture loop measures it (reference
// frame, both canceller calls, the suppressor): 30 s of a far-end talker whose echo comes back
// 60 ms later with some room noise, for noise off and for noise native (the audio module's
// suppressor standing in for the neural one). Prints the mean, the 99th percentile and the
// maximum in milliseconds, and how many frames took more than 10 ms.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "voice/voice_chain.h"

namespace {

using namespace tv::voice_mic;
using Clock = std::chrono::steady_clock;

// Feeds a fixed signal: the loop reads one 20 ms packet of each per pass.
class Signal final : public SampleSource {
 public:
  explicit Signal(std::vector<float> s) : s_(std::move(s)) {}
  tv::Result<void> read(std::chrono::milliseconds, std::vector<float>& out) override {
    std::size_t n = std::min<std::size_t>(960, s_.size() - at_);
    out.insert(out.end(), s_.begin() + static_cast<std::ptrdiff_t>(at_),
               s_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return {};
  }
  bool done() const { return at_ >= s_.size(); }

 private:
  std::vector<float> s_;
  std::size_t at_ = 0;
};

void run(const char* name, NoiseMode noise) {
  const std::size_t n = 48000 * 30;
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0.0f, 0.05f);
  std::vector<float> far(n), mic(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    float env = std::pow(std::max(0.0f, std::sin(2.0f * 3.14159f * 2.0f * static_cast<float>(i) / 48000.0f)), 2.0f);
    far[i] = g(rng) * env;
  }
  std::normal_distribution<float> room(0.0f, 0.001f);
  for (std::size_t i = 0; i < n; ++i) mic[i] = (i >= 2880 ? 0.7f * far[i - 2880] : 0.0f) + room(rng);

  auto chain = build_chain(noise, default_chain_factories());
  if (!chain) {
    std::printf("%s: %s\n", name, chain.error().c_str());
    return;
  }
  Signal mic_src(mic), ref_src(far);
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::MicOutput>(1 << 20);
  std::atomic<bool> stop{false};
  // The loop's own clock is the measurement: record every interval it takes.
  std::vector<Clock::time_point> marks;
  marks.reserve(n / 240 + 16);
  CaptureLoop loop(*chain, mic_src, &ref_src,
                   LoopInfo{"bench", std::string("bench"), EchoMode::Native, noise, std::nullopt}, tx, stop, [&] {
                     auto t = Clock::now();
                     marks.push_back(t);
                     return t;
                   });
  std::vector<double> frames;
  while (!mic_src.done()) {
    marks.clear();
    auto before = loop.frame_index();
    if (!loop.pass()) break;
    std::size_t made = static_cast<std::size_t>((loop.frame_index() - before) / 480);
    // Marks per pass: one per frame start and one per frame end, then the stats check.
    for (std::size_t f = 0; f < made && 2 * f + 1 < marks.size(); ++f) {
      frames.push_back(std::chrono::duration<double, std::milli>(marks[2 * f + 1] - marks[2 * f]).count());
    }
    while (rx.try_pop().status == tv::audio_wire::MicReceiver::Status::Item) {
    }
  }
  std::vector<double> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  double mean = 0;
  for (double f : frames) mean += f;
  mean /= static_cast<double>(std::max<std::size_t>(frames.size(), 1));
  std::size_t late =
      static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](double f) { return f > 10.0; }));
  std::printf("%-28s frames %zu  mean %.3f ms  p99 %.3f ms  max %.3f ms  late %zu  latency %.0f ms\n", name,
              frames.size(), mean, sorted.empty() ? 0.0 : sorted[sorted.size() * 99 / 100],
              sorted.empty() ? 0.0 : sorted.back(), late, chain->latency_ms);
}

}  // namespace

int main() {
  run("echo native, noise off", NoiseMode::Off);
  run("echo native, noise native", NoiseMode::Native);
  return 0;
}

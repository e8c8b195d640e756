// The application mixer's 5 ms tick: 16 sources each delivering 5 ms of stereo sound, read,
// buffered, summed and sent. Prints the CPU time of one tick (the budget is the 5 ms period).
#include <benchmark/benchmark.h>

#include "audio/audio_wire.h"
#include "audio/mix.h"
#include "audio/fakes/capture_fakes.h"

namespace {

class Endless final : public tv::loopback::LoopbackCapture {
 public:
  tv::Result<void> read_packets(std::uint32_t, std::vector<std::uint8_t>& out) override {
    out.insert(out.end(), 240 * 4, 3);
    return {};
  }
};

void BM_MixerTick(benchmark::State& state) {
  tv::fakes::FakeClock clock;
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(1u << 30);
  std::uint64_t index = 0;
  tv::mix::MixCore core(clock, tx, index);
  for (std::uint32_t p = 0; p < static_cast<std::uint32_t>(state.range(0)); ++p)
    core.handle(tv::mix::NewSource{p, "app" + std::to_string(p) + ".exe", std::make_unique<Endless>()});
  for (auto _ : state) {
    clock.advance(std::chrono::milliseconds(5));
    core.read_mix_and_report();
    state.PauseTiming();
    while (rx.try_pop().status == tv::audio_wire::CaptureReceiver::Status::Item) {
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MixerTick)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_MixChunk(benchmark::State& state) {
  std::unordered_map<std::uint32_t, tv::mix::MixSource> sources;
  std::vector<std::uint8_t> five_ms(240 * 4, 5);
  for (auto _ : state) {
    for (std::uint32_t p = 0; p < 16; ++p) tv::mix::push_samples(sources[p], five_ms);
    benchmark::DoNotOptimize(tv::mix::mix_chunk(sources, 240));
  }
}
BENCHMARK(BM_MixChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

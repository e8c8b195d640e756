// The processing chain's rules: building it, the capture loop's passes, timing and statistics,
// frame conversion, the error prefixes; the model archive loader.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numeric>

#include <nlohmann/json.hpp>

#include "audio/audio_wire.h"
#include "voice/dfn_model.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "voice/voice_chain.h"

using namespace tv::voice_mic;
using namespace std::chrono_literals;
namespace wire = tv::audio_wire;

namespace {

using Clock = std::chrono::steady_clock;

// Time stands still until a test or the suppressor moves t, which makes the timing results exact.
struct FakeClock {
  Clock::time_point t{};
  SteadyClock fn() {
    // Captures this, so the FakeClock must stay in place for as long as the returned function is
    // used.
    return [this] { return t; };
  }
};

// A stream that hands out one scripted chunk per read, then nothing.
class ScriptedSource final : public SampleSource {
 public:
  // An empty chunk scripts a read that succeeds without samples, which is how the tests stall one
  // stream while the other goes on.
  std::deque<std::vector<float>> chunks;
  // Checked before the chunks, so once set it fails each read even if samples are still queued.
  std::optional<std::string> fail;
  std::optional<Clock::time_point> first_sample;  // the stream's timing, when it has one
  std::optional<Clock::time_point> origin() override { return first_sample; }
  // Appends to out and leaves what is there, since the caller may still hold samples of earlier
  // reads. The timeout is ignored, so no test really waits.
  tv::Result<void> read(std::chrono::milliseconds, std::vector<float>& out) override {
    if (fail) return tv::err(*fail);
    if (!chunks.empty()) {
      out.insert(out.end(), chunks.front().begin(), chunks.front().end());
      chunks.pop_front();
    }
    return {};
  }
};

// Copies the capture frame through (or a fixed frame) and keeps every render frame it was given.
class RecordingCanceller final : public EchoCanceller {
 public:
  std::vector<std::vector<float>> renders;
  std::deque<EchoMetrics> metrics;
  // Replaces the captured sound with fixed samples. It must not be longer than the frame, because
  // it is copied to out in full.
  std::optional<std::vector<float>> output;
  std::optional<std::string> fail_render, fail_capture;
  // When false, out has been filled but the canceller reports that it produced nothing, so a loop
  // that ignored the result would send the copied sound.
  bool produce = true;
  tv::Result<void> process_render(std::span<const float> f) override {
    if (fail_render) return tv::err(*fail_render);
    renders.emplace_back(f.begin(), f.end());
    return {};
  }
  tv::Result<bool> process_capture(std::span<const float> in, std::span<float> out) override {
    if (fail_capture) return tv::err(*fail_capture);
    if (output) {
      std::copy(output->begin(), output->end(), out.begin());
    } else {
      std::copy(in.begin(), in.end(), out.begin());
    }
    return produce;
  }
  // Hands out one record per call, and an empty optional once the queue is used up; that is the
  // caller's sign to stop asking.
  tv::Result<std::optional<EchoMetrics>> take_metrics() override {
    if (metrics.empty()) return std::optional<EchoMetrics>{};
    auto m = metrics.front();
    metrics.pop_front();
    return std::optional<EchoMetrics>(m);
  }
};

// Shaped like the neural model: hop 480 at 48 kHz, FFT 960, lookahead 2. Passes sound through;
// can spend fake time per block.
class ShapedSuppressor final : public NoiseSuppressor {
 public:
  // hop and rate can be changed so that the building tests can offer a suppressor of an unsuitable
  // shape.
  std::size_t hop = 480;
  std::uint32_t rate = 48000;
  FakeClock* clock = nullptr;
  std::deque<std::chrono::microseconds> costs;
  std::optional<std::string> fail;
  std::size_t hop_size() const override { return hop; }
  std::uint32_t sample_rate() const override { return rate; }
  std::size_t fft_size() const override { return 960; }
  std::size_t lookahead() const override { return 2; }
  tv::Result<float> process(std::span<const float> in, std::span<float> out) override {
    if (fail) return tv::err(*fail);
    // Each block uses up one scripted cost and moves the shared clock by it. Blocks after the last
    // cost take no time.
    if (clock && !costs.empty()) {
      clock->t += costs.front();
      costs.pop_front();
    }
    std::copy(in.begin(), in.end(), out.begin());
    return 12.0f;
  }
};

// Gives each sample its own value, so a frame taken from the wrong offset does not compare equal.
// With the small default step even 36000 samples stay below 0.4, well inside the sample range.
std::vector<float> ramp(std::size_t n, float start = 0.0f, float step = 1e-5f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

// The entries of frames refer to bytes held in frame_bytes, so the two belong together and the
// views must not outlive the struct they came with.
struct Drained {
  std::vector<wire::AudioFrameView> frames;
  std::vector<std::vector<std::uint8_t>> frame_bytes;
  std::vector<nlohmann::json> texts;
  std::vector<std::string> failed;
};

// Empties the queue without waiting and sorts the items by kind; it stops at the first pop that
// yields no item. The order within a kind is kept, the order between kinds is not.
Drained drain(wire::MicReceiver& rx) {
  Drained d;
  for (;;) {
    auto p = rx.try_pop();
    if (p.status != wire::MicReceiver::Status::Item) break;
    if (auto* f = std::get_if<wire::Frame>(&*p.item)) {
      d.frame_bytes.push_back(f->bytes);
    } else if (auto* t = std::get_if<wire::Text>(&*p.item)) {
      d.texts.push_back(nlohmann::json::parse(t->text));
    } else {
      d.failed.push_back(std::get<wire::Failed>(*p.item).message);
    }
  }
  // The views are made once frame_bytes is complete, so no later push_back can disturb what they
  // refer to.
  for (auto& b : d.frame_bytes) d.frames.push_back(*wire::read_audio_frame(b));
  return d;
}

// A chain of test processors plus the loop around them.
struct Rig {
  // The chain owns the processors, while canceller and suppressor are plain pointers kept for
  // scripting them and reading their records. Without noise, suppressor stays null. The capacity
  // limits the output queue, which the test for dropped frames relies on.
  explicit Rig(bool with_noise = false, std::size_t capacity = 64) {
    auto q = wire::make_queue<wire::MicOutput>(capacity);
    tx = std::move(q.first);
    rx = std::move(q.second);
    auto c = std::make_unique<RecordingCanceller>();
    canceller = c.get();
    chain.echo = std::move(c);
    chain.noise_name = "DeepFilterNet";
    if (with_noise) {
      auto s = std::make_unique<ShapedSuppressor>();
      s->clock = &clock;
      suppressor = s.get();
      chain.noise = std::move(s);
    }
    // Has to follow the choice of suppressor, since the estimate depends on it; a null pointer
    // means no noise stage.
    chain.latency_ms = latency_estimate(chain.noise.get());
  }
  CaptureLoop loop(bool with_reference,
                   LoopInfo info = {"Mic", std::nullopt, EchoMode::Off, NoiseMode::Off, std::nullopt}) {
    // The loop works on the Rig's own sources, stop flag and clock, so tests can change them
    // between passes, and the Rig must outlive the loop.
    return CaptureLoop(chain, mic, with_reference ? &ref : nullptr, std::move(info), tx, stop, clock.fn());
  }
  FakeClock clock;
  Chain chain;
  RecordingCanceller* canceller = nullptr;
  ShapedSuppressor* suppressor = nullptr;
  ScriptedSource mic, ref;
  std::atomic<bool> stop{false};
  wire::MicSender tx;
  wire::MicReceiver rx;
};

// ---- Building ----

TEST(BuildChain, LatencyAndErrorPrefixes) {
  auto echo_ok = [](const EchoSettings&) -> tv::Result<std::unique_ptr<EchoCanceller>> {
    return std::unique_ptr<EchoCanceller>(std::make_unique<RecordingCanceller>());
  };
  // Returns a factory that makes a suppressor with the given block size and rate, to test the
  // shape check in build_chain.
  auto shaped = [](std::size_t hop, std::uint32_t rate) {
    return [hop, rate](const NoiseSettings&) -> tv::Result<std::unique_ptr<NoiseSuppressor>> {
      auto s = std::make_unique<ShapedSuppressor>();
      s->hop = hop;
      s->rate = rate;
      return std::unique_ptr<NoiseSuppressor>(std::move(s));
    };
  };
  ChainFactories f{echo_ok, "DeepFilterNet", shaped(480, 48000)};

  auto off = build_chain(NoiseMode::Off, f);
  ASSERT_TRUE(off.ok());
  // One 480-sample frame at 48 kHz lasts 10 ms, and that is the whole latency without a
  // suppressor.
  EXPECT_EQ(off->latency_ms, 10.0);
  EXPECT_FALSE(off->noise);
  ASSERT_TRUE(off->echo);

  auto native = build_chain(NoiseMode::Native, f);
  ASSERT_TRUE(native.ok()) << native.error();
  // At 48 kHz the FFT window of 960 samples spans 20 ms and a lookahead of two 480-sample hops
  // another 20 ms, 40 ms together.
  EXPECT_EQ(native->latency_ms, 40.0);
  EXPECT_TRUE(native->noise);

  // Errors from a factory get the name of the processor in front: "AEC3" for the canceller, the
  // configured noise name for the suppressor. A suppressor that was made but has the wrong shape
  // is refused with its block size and rate; 480 samples do not help if the rate is 16000 Hz.
  struct Case {
    ChainFactories f;
    NoiseMode noise;
    std::string error;
  } cases[] = {
      {{[](const EchoSettings&) -> tv::Result<std::unique_ptr<EchoCanceller>> { return tv::err("sem memória"); },
        "DeepFilterNet", shaped(480, 48000)},
       NoiseMode::Off,
       "AEC3: sem memória"},
      {{echo_ok, "DeepFilterNet",
        [](const NoiseSettings&) -> tv::Result<std::unique_ptr<NoiseSuppressor>> { return tv::err("modelo ausente"); }},
       NoiseMode::Native,
       "DeepFilterNet: modelo ausente"},
      {{echo_ok, "DeepFilterNet", shaped(512, 44100)},
       NoiseMode::Native,
       "DeepFilterNet com bloco de 512 amostras a 44100 Hz"},
      {{echo_ok, "DeepFilterNet", shaped(480, 16000)},
       NoiseMode::Native,
       "DeepFilterNet com bloco de 480 amostras a 16000 Hz"},
  };
  for (auto& c : cases) {
    auto r = build_chain(c.noise, c.f);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The suppressor is not even made when noise is off.
  auto r = build_chain(NoiseMode::Off, cases[1].f);
  EXPECT_TRUE(r.ok());
}

// Fixes the default settings one by one, so a changed default shows up here and not just as a
// different sound.
TEST(BuildChain, SettingsAreThoseOfTheTables) {
  EchoSettings e;
  EXPECT_EQ(e.sample_rate, 48000u);
  EXPECT_EQ(e.frame_samples, 480u);
  EXPECT_EQ(e.delay_hint_ms, 50);
  EXPECT_TRUE(e.high_pass_filter && e.gain_control && e.adaptive_gain);
  EXPECT_FALSE(e.noise_suppression || e.linear_output);
  // Collected into vectors so that one comparison covers the group; the order follows the names
  // listed here, not the struct.
  EXPECT_EQ(std::vector<float>({e.fixed_gain_db, e.headroom_db, e.max_gain_db, e.initial_gain_db,
                                e.max_gain_change_db_per_second, e.max_output_noise_level_dbfs}),
            std::vector<float>({0, 5, 50, 15, 6, -50}));
  NoiseSettings n;
  EXPECT_EQ(n.channels, 1u);
  EXPECT_EQ(std::vector<float>({n.attenuation_limit_db, n.min_local_snr_db, n.max_erb_threshold_db,
                                n.max_df_threshold_db, n.post_filter_beta}),
            std::vector<float>({25, -10, 30, 20, 0.02f}));
  EXPECT_FALSE(n.post_filter);
}

TEST(BuildChain, DefaultProcessorsAndTheSubstituteSuppressorsOwnLatency) {
  auto off = build_chain(NoiseMode::Off, default_chain_factories());
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off->latency_ms, 10.0);
  auto native = build_chain(NoiseMode::Native, default_chain_factories());
  ASSERT_TRUE(native.ok()) << native.error();
  ASSERT_TRUE(native->noise);
  EXPECT_EQ(native->noise->hop_size(), 480u);
  EXPECT_EQ(native->noise->sample_rate(), 48000u);
  EXPECT_EQ(native->latency_ms, 17.0);  // its own delay (about 7 ms) plus the 10 ms frame
  // The name must be that of the suppressor really in use, because build_chain and the capture
  // loop put this name in front of errors.
  EXPECT_EQ(native->noise_name, "Supressor de ruído do WebRTC");
}

// ---- One pass ----

TEST(CaptureLoop, ThousandSamplesMakeTwoFramesAndKeepForty) {
  // 1000 samples are two frames of 480 with 40 left over. The second chunk of 440 fills those 40
  // up to exactly one more frame.
  Rig rig;
  rig.mic.chunks = {ramp(1000), ramp(440, 0.5f)};
  auto loop = rig.loop(false);
  ASSERT_TRUE(loop.pass().value());
  EXPECT_EQ(loop.mic_backlog(), 40u);
  auto d = drain(rig.rx);
  ASSERT_EQ(d.frames.size(), 2u);
  // 480 mono samples of 16 bits take 960 bytes, which leaves 16 for the header.
  EXPECT_EQ(d.frame_bytes[0].size(), 976u);
  EXPECT_EQ(d.frames[0].channels, 1);
  EXPECT_EQ(d.frames[0].sample_rate, 48000u);
  // The index counts samples since the start, not frames, so it goes up by 480 each time.
  EXPECT_EQ(d.frames[0].first_frame, 0u);
  EXPECT_EQ(d.frames[1].first_frame, 480u);
  ASSERT_TRUE(loop.pass().value());
  EXPECT_EQ(loop.mic_backlog(), 0u);
  d = drain(rig.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].first_frame, 960u);
  // The kept 40 samples lead the third frame.
  std::int16_t first;
  std::memcpy(&first, d.frames[0].sample_bytes.data(), 2);
  EXPECT_EQ(first, wire::sample_from_float(ramp(1000)[960]));
  // Without a reference the canceller always got silence.
  ASSERT_EQ(rig.canceller->renders.size(), 3u);
  for (auto& r : rig.canceller->renders) EXPECT_EQ(r, std::vector<float>(480, 0.0f));
}

// Neither stream has an origin here, so the two cannot be paired by time and the backlog limit
// applies. 300 ms are 14400 samples; of the 20000 that arrive, the oldest 5600 are dropped before
// the first frame, which then gets samples 5600 to 6079.
TEST(CaptureLoop, ReferenceBacklogIsCutToItsNewest300MsBeforeAnyFrame) {
  Rig rig;
  rig.mic.chunks = {ramp(480)};
  rig.ref.chunks = {ramp(20000, 0.0f, 1e-5f)};
  auto loop = rig.loop(true);
  ASSERT_TRUE(loop.pass().value());
  ASSERT_EQ(rig.canceller->renders.size(), 1u);
  auto all = ramp(20000, 0.0f, 1e-5f);
  EXPECT_EQ(rig.canceller->renders[0], std::vector<float>(all.begin() + 5600, all.begin() + 6080));
  EXPECT_EQ(loop.reference_backlog(), 14400u - 480u);
}

TEST(CaptureLoop, StreamsWithTimingArePairedByTheirClocksWhateverArrives) {
  // The reference began 10 ms (480 samples) before the microphone: microphone sample n was
  // recorded with reference sample n + 480, however the two come in.
  Rig rig;
  Clock::time_point t0{std::chrono::seconds(100)};
  rig.mic.first_sample = t0;
  rig.ref.first_sample = t0 - std::chrono::milliseconds(10);
  auto ref = ramp(9600, 0.0f, 1e-5f);
  // Cuts samples from (inclusive) to to (exclusive) out of the one long reference, so that the
  // chunks join without a gap.
  auto part = [&](std::size_t from, std::size_t to) {
    return std::vector<float>(ref.begin() + static_cast<std::ptrdiff_t>(from),
                              ref.begin() + static_cast<std::ptrdiff_t>(to));
  };
  // A burst of 40 ms of microphone with only 30 ms of reference yet, then nothing of the
  // microphone while the reference catches up, then 20 ms more of each.
  rig.mic.chunks = {ramp(1920), {}, ramp(960)};
  rig.ref.chunks = {part(0, 1440), part(1440, 2880), part(2880, 3840)};
  auto loop = rig.loop(true);
  // Microphone frame f needs reference samples 480 + 480f up to 960 + 480f. With 1440 samples
  // there, frames 0 and 1 are covered and frame 2 lacks its 1440 to 1920, so two of the four
  // frames stay in the backlog.
  ASSERT_TRUE(loop.pass().value());
  // Two frames have their reference; the rest of the burst waits for theirs.
  ASSERT_EQ(rig.canceller->renders.size(), 2u);
  EXPECT_EQ(loop.mic_backlog(), 960u);
  ASSERT_TRUE(loop.pass().value());
  ASSERT_TRUE(loop.pass().value());
  // Two frames in the first pass, the two held back once the reference caught up, and two more
  // from the last chunk. The late pair must have got its own reference, not silence.
  ASSERT_EQ(rig.canceller->renders.size(), 6u);
  for (std::size_t f = 0; f < 6; ++f)
    EXPECT_EQ(rig.canceller->renders[f], part(480 + 480 * f, 960 + 480 * f)) << "frame " << f;
  EXPECT_EQ(loop.mic_backlog(), 0u);
}

TEST(CaptureLoop, AMicrophoneHeldBackUnderLoadStillFindsItsReference) {
  // Paired by the clocks, the reference waits for a microphone that stalled 700 ms (a loaded
  // server); the 300 ms cut of unpaired reference would have left those frames without it.
  Rig rig;
  Clock::time_point t0{std::chrono::seconds(100)};
  rig.mic.first_sample = t0;
  rig.ref.first_sample = t0;
  auto ref = ramp(36000, 0.0f, 1e-5f);
  // The first 480 samples and the 33600 that come after the stall make 34080, which is 71 frames;
  // 33600 samples are the 700 ms of the stall.
  rig.mic.chunks = {ramp(480), {}, ramp(33600)};
  rig.ref.chunks = {std::vector<float>(ref.begin(), ref.begin() + 480),
                    std::vector<float>(ref.begin() + 480, ref.end())};
  auto loop = rig.loop(true);
  ASSERT_TRUE(loop.pass().value());
  ASSERT_TRUE(loop.pass().value());
  // 35520 samples are waiting, far above the 14400 that would be kept if the streams had no
  // timing.
  EXPECT_EQ(loop.reference_backlog(), 36000u - 480u);
  ASSERT_TRUE(loop.pass().value());
  ASSERT_EQ(rig.canceller->renders.size(), 71u);
  // Stops at the first wrong frame, as one shift would otherwise print up to 71 pairs of long
  // vectors.
  for (std::size_t f = 0; f < 71; ++f)
    ASSERT_EQ(rig.canceller->renders[f], std::vector<float>(ref.begin() + 480 * f, ref.begin() + 480 * (f + 1)))
        << "frame " << f;
}

// Two microphone frames arrive per pass, but the reference ends after one. If the rest kept
// waiting, the backlog would be 480, 1440, 2400 and then 3360 samples; the last is above 60 ms
// (2880 samples), so by the fourth pass at least one frame must go out with silence.
TEST(CaptureLoop, AReferenceLateByMoreThan60MsIsTakenAsMissing) {
  Rig rig;
  Clock::time_point t0{std::chrono::seconds(100)};
  rig.mic.first_sample = t0;
  rig.ref.first_sample = t0;
  rig.mic.chunks = {ramp(960), ramp(960), ramp(960), ramp(960)};
  rig.ref.chunks = {ramp(480)};
  auto loop = rig.loop(true);
  ASSERT_TRUE(loop.pass().value());  // one frame with its reference, one waiting
  EXPECT_EQ(rig.canceller->renders.size(), 1u);
  ASSERT_TRUE(loop.pass().value());
  ASSERT_TRUE(loop.pass().value());
  ASSERT_TRUE(loop.pass().value());
  // The microphone never waits more than 60 ms: frames go on with a silent reference.
  EXPECT_LE(loop.mic_backlog(), 480u + 2880u);
  ASSERT_GE(rig.canceller->renders.size(), 2u);
  EXPECT_EQ(rig.canceller->renders[1], std::vector<float>(480, 0.0f));
  auto d = drain(rig.rx);
  // A frame with a silent reference is sent like one with a real reference, so the output has as
  // many frames as the canceller saw.
  EXPECT_EQ(d.frames.size(), rig.canceller->renders.size());
}

// The origin is the moment at which the stream's first sample was recorded, worked out from when
// samples arrive and how many have come so far. A late packet can only make that moment look
// later, so the earliest estimate is the best one.
TEST(SampleClock, TheEarliestArrivalsDateTheStream) {
  using tv::platform::endpoints::SampleClock;
  SampleClock c;
  EXPECT_FALSE(c.origin());
  Clock::time_point t0{std::chrono::seconds(50)};
  auto at = [&](double ms) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
  };
  // Its first second is dated too early (a buffered start) and counts only until there is more.
  c.delivered(4800, at(50));  // 100 ms "recorded" by 50 ms
  // 100 ms of sound complete at 50 ms puts the first sample at -50 ms.
  EXPECT_EQ(c.origin(), at(-50));
  // Then 20 ms packets that come in bursts of up to 100 ms late: the earliest decides.
  double sent = 100;
  // The extra delay runs through 0, 20, 40, 60 and 80 ms. Each fifth packet has none and arrives 3
  // ms after its last sample, which gives an origin of 3 ms. The 150 packets last 3 seconds,
  // enough to replace the estimate of the first second.
  for (int i = 0; i < 150; ++i) {
    sent += 20;
    double late = (i % 5) * 20.0;
    c.delivered(960, at(sent + 3 + late));
  }
  auto ms_after_t0 = [&](std::optional<Clock::time_point> o) {
    // A missing origin becomes a far-off number, so the check fails instead of reading an empty
    // optional.
    return o ? std::chrono::duration<double, std::milli>(*o - t0).count() : -1e9;
  };
  EXPECT_NEAR(ms_after_t0(c.origin()), 3.0, 0.01);
  // Samples thrown away before the reader saw them move its first sample later.
  c.dropped(480);
  // 480 samples are 10 ms, so the origin moves from 3 to 13 ms.
  EXPECT_NEAR(ms_after_t0(c.origin()), 13.0, 0.01);
}

// A frame gets a whole 480 samples of reference or silence, never a padded part. The 300 samples
// are not used up by the two silent frames and can complete a later one.
TEST(CaptureLoop, ShortReferenceGivesSilenceAndIsKept) {
  Rig rig;
  rig.mic.chunks = {ramp(960)};
  rig.ref.chunks = {ramp(300)};
  auto loop = rig.loop(true);
  ASSERT_TRUE(loop.pass().value());
  ASSERT_EQ(rig.canceller->renders.size(), 2u);
  EXPECT_EQ(rig.canceller->renders[0], std::vector<float>(480, 0.0f));
  EXPECT_EQ(loop.reference_backlog(), 300u);
}

// The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 does not occur. 0.5 scales to
// 16383.5 and is cut toward zero, not rounded: 16383, and -16383 for -0.5.
TEST(CaptureLoop, SamplesAreClampedScaledAndTruncated) {
  Rig rig;
  std::vector<float> out(480, 0.0f);
  out[0] = 1.5f, out[1] = -1.5f, out[2] = 0.5f, out[3] = -0.5f, out[4] = 1.0f, out[5] = -1.0f;
  rig.canceller->output = out;
  rig.mic.chunks = {ramp(480)};
  auto loop = rig.loop(false);
  ASSERT_TRUE(loop.pass().value());
  auto d = drain(rig.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  std::int16_t s[6];
  std::memcpy(s, d.frames[0].sample_bytes.data(), sizeof s);
  EXPECT_EQ(std::vector<int>(s, s + 6), std::vector<int>({32767, -32767, 16383, -16383, 32767, -32767}));
}

// The test canceller has copied the 0.25 into the output by the time it reports that it made
// nothing, so the zeros show that the loop discards that buffer. The frame itself is still sent,
// which keeps the stream's timing.
TEST(CaptureLoop, NoOutputFromTheCancellerMeansSilence) {
  Rig rig;
  rig.canceller->produce = false;
  rig.mic.chunks = {std::vector<float>(480, 0.25f)};
  auto loop = rig.loop(false);
  ASSERT_TRUE(loop.pass().value());
  auto d = drain(rig.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  for (auto b : d.frames[0].sample_bytes) EXPECT_EQ(b, 0);
}

// The queue holds two frames, so three of the five are lost. They still count in the index: the
// next frame starts at 2400, and the receiver can tell from the jump how much is missing.
TEST(CaptureLoop, DroppedFramesLeaveAGapInTheIndex) {
  Rig rig(false, 2);
  rig.mic.chunks = {ramp(480 * 5), ramp(480)};
  auto loop = rig.loop(false);
  ASSERT_TRUE(loop.pass().value());
  auto d = drain(rig.rx);
  ASSERT_EQ(d.frames.size(), 2u);
  EXPECT_EQ(d.frames[1].first_frame, 480u);
  ASSERT_TRUE(loop.pass().value());
  d = drain(rig.rx);
  ASSERT_EQ(d.frames.size(), 1u);
  EXPECT_EQ(d.frames[0].first_frame, 480u * 5);
}

// ---- Timing and statistics ----

TEST(CaptureLoop, LateFramesAndTheOnceASecondStats) {
  // With a suppressor in the chain, the scripted costs stand for the processing time of the first
  // three frames; the fourth finds no cost left and takes none.
  Rig rig(true);
  rig.mic.chunks = {ramp(480 * 3), ramp(480), ramp(480)};
  rig.suppressor->costs = {2ms, 12ms, 10ms};
  LoopInfo info{"Headset Mic", std::string("Speakers"), EchoMode::Native, NoiseMode::Native, std::nullopt};
  // Runs without a reference stream, so "Speakers" in the stats below comes from the LoopInfo and
  // not from a source.
  auto loop = rig.loop(false, info);
  ASSERT_TRUE(loop.pass().value());
  EXPECT_EQ(loop.late(), 1u);  // 12 ms is late, exactly 10 ms is not
  auto d = drain(rig.rx);
  EXPECT_TRUE(d.texts.empty());  // 24 ms have passed, not a second

  rig.clock.t += 2500ms;  // a slow pass delays the stats but does not skip them
  ASSERT_TRUE(loop.pass().value());
  d = drain(rig.rx);
  // 2524 ms have gone by, yet a single report is sent; the second that was passed over is not made
  // up for.
  ASSERT_EQ(d.texts.size(), 1u);
  auto& s = d.texts[0];
  EXPECT_EQ(s["type"], "stats");
  EXPECT_EQ(s["mic"], "Headset Mic");
  EXPECT_EQ(s["output"], "Speakers");
  EXPECT_EQ(s["echo"], "native");
  EXPECT_EQ(s["noise"], "native");
  EXPECT_EQ(s["late"], 1);
  EXPECT_DOUBLE_EQ(s["frameMs"].get<double>(), 24.0 / 4);  // 2 + 12 + 10 + 0 over four frames
  EXPECT_DOUBLE_EQ(s["maxFrameMs"].get<double>(), 12.0);
  EXPECT_TRUE(s["echoDelayMs"].is_null());
  EXPECT_TRUE(s["windowsReference"].is_null());
  EXPECT_EQ(s["latencyMs"].get<double>(), 40.0);
  // The page gets a float here even though the value is whole, so its text is 40.0.
  EXPECT_TRUE(s["latencyMs"].is_number_float());

  // Counters restart, late does not; a second with no frames reports zeros.
  rig.clock.t += 1000ms;
  // Removes the chunk that is still queued, so that the next report covers no frames. Its average
  // must then be 0 and not the result of dividing by zero.
  rig.mic.chunks.clear();
  ASSERT_TRUE(loop.pass().value());
  d = drain(rig.rx);
  ASSERT_EQ(d.texts.size(), 1u);
  EXPECT_EQ(d.texts[0]["late"], 1);
  EXPECT_EQ(d.texts[0]["frameMs"].get<double>(), 0.0);
  EXPECT_EQ(d.texts[0]["maxFrameMs"].get<double>(), 0.0);
}

// In native mode 62 survives the 0, the -4 and the missing value that follow it; with echo off the
// delay stays empty throughout. No sound is scripted, so the metrics have to be collected even in
// a pass without a frame.
TEST(CaptureLoop, EchoDelayKeepsItsLastPositiveValueInNativeModeOnly) {
  for (EchoMode mode : {EchoMode::Native, EchoMode::Off}) {
    Rig rig;
    auto loop = rig.loop(false, {"Mic", std::nullopt, mode, NoiseMode::Off, std::nullopt});
    std::optional<double> expect;
    for (std::optional<std::int32_t> delay :
         std::initializer_list<std::optional<std::int32_t>>{0, 62, 0, -4, std::nullopt}) {
      // Adds one record before each pass, so the expectation can be followed step by step.
      rig.canceller->metrics.push_back({delay});
      ASSERT_TRUE(loop.pass().value());
      if (mode == EchoMode::Native && delay && *delay > 0) expect = *delay;
      EXPECT_EQ(loop.echo_delay_ms(), expect);
    }
    // Every pending record is taken in one pass; the last positive one wins.
    rig.canceller->metrics = {{70}, {75}, {0}};
    ASSERT_TRUE(loop.pass().value());
    EXPECT_TRUE(rig.canceller->metrics.empty());
    EXPECT_EQ(loop.echo_delay_ms(), mode == EchoMode::Native ? std::optional<double>(75) : std::nullopt);
  }
}

// ---- Ending ----

TEST(CaptureLoop, StopFlagEndsThePassBeforeReading) {
  Rig rig;
  rig.mic.chunks = {ramp(480)};
  auto loop = rig.loop(false);
  rig.stop = true;
  auto r = loop.pass();
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(rig.mic.chunks.size(), 1u);
  EXPECT_TRUE(loop.run().ok());
  EXPECT_EQ(rig.rx.size(), 0u);
}

// Errors of the canceller and the suppressor carry the processor's name, those of the two streams
// are passed on unchanged.
TEST(CaptureLoop, ErrorsEndTheLoopWithTheirPrefix) {
  struct Case {
    std::function<void(Rig&)> arm;
    std::string error;
  } cases[] = {
      {[](Rig& r) { r.canceller->fail_render = "render recusado"; }, "AEC3: render recusado"},
      {[](Rig& r) { r.canceller->fail_capture = "bloco inválido"; }, "AEC3: bloco inválido"},
      {[](Rig& r) { r.suppressor->fail = "rede falhou"; }, "DeepFilterNet: rede falhou"},
      {[](Rig& r) { r.mic.fail = "Entity killed (0x0000000B)"; }, "Entity killed (0x0000000B)"},
      {[](Rig& r) { r.ref.fail = "No such entity (0x00000005)"; }, "No such entity (0x00000005)"},
  };
  for (auto& c : cases) {
    // Suppressor and reference are both present, so that each of the five failures can be reached
    // within the first pass.
    Rig rig(true);
    rig.mic.chunks = {ramp(480)};
    c.arm(rig);
    auto loop = rig.loop(true);
    auto r = loop.run();
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// ---- The real canceller on the loop ----

TEST(CaptureLoop, WithEchoAndNoiseOffTheCancellerStillFiltersTheSound) {
  Rig rig;
  auto echo = create_apm_echo_canceller(EchoSettings{});
  ASSERT_TRUE(echo.ok()) << echo.error();
  // Destroys the recording canceller, so rig.canceller must not be used from here on in this test.
  rig.chain.echo = std::move(echo).value();
  // A constant offset: the high-pass filter removes it.
  for (int i = 0; i < 100; ++i) rig.mic.chunks.push_back(std::vector<float>(480, 0.2f));
  auto loop = rig.loop(false);
  std::vector<double> means;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(loop.pass().value());
    // Binding to the frames member keeps the whole temporary Drained alive during the loop, and
    // with it the bytes that the views refer to.
    for (auto& f : drain(rig.rx).frames) {
      double mean = 0;
      for (std::size_t k = 0; k < f.frame_count; ++k) {
        std::int16_t v;
        // The samples lie in a byte buffer, so they are copied out instead of being read through a
        // cast pointer.
        std::memcpy(&v, f.sample_bytes.data() + 2 * k, 2);
        mean += v;
      }
      means.push_back(mean / static_cast<double>(f.frame_count));
    }
  }
  ASSERT_EQ(means.size(), 100u);
  // Passed through unchanged it would stay at 0.2 * 32767; the high-pass filter keeps draining it.
  for (double m : means) EXPECT_LT(std::abs(m), 0.5 * 0.2 * 32767);
  // Beyond staying under half of the input's level, the offset must go on shrinking: after one
  // second the mean is below 60% of the first frame's.
  EXPECT_LT(means.back(), 0.6 * means.front());
}

// ---- Model archive ----

const char* kConfig = R"([deepfilternet]
conv_lookahead = 2
conv_ch = 64

[df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
df_order = 5
df_lookahead = 2
# comment
norm_tau = 1
)";

class ModelArchive : public ::testing::Test {
 protected:
  // Writes the named members under tmp/export/ and packs them with tar -czf.
  std::vector<std::uint8_t> pack(const std::vector<std::pair<std::string, std::string>>& members) {
    // A fresh folder per call, so files from an earlier archive of the same test cannot get in.
    auto root = dir_ / ("pack" + std::to_string(n_++));
    std::vector<std::string> argv{tv::test::find_program("tar"), "-czf", (root.string() + ".tgz"), "-C", root.string()};
    for (auto& [name, body] : members) {
      std::filesystem::create_directories((root / name).parent_path());
      tv::test::write_file(root / name, body);
      // Members are named one by one instead of packing the folder, so the archive holds exactly
      // these files, in this order.
      argv.push_back(name);
    }
    tv::test::Process tar(argv);
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one.
    EXPECT_EQ(tar.wait(10s), 0);
    auto bytes = tv::test::read_file(root.string() + ".tgz");
    return {bytes.begin(), bytes.end()};
  }
  // Tests change this list by position: index 1 is erb_dec.onnx and index 2 is df_dec.onnx, so the
  // order must be kept.
  std::vector<std::pair<std::string, std::string>> good() {
    return {{"export/enc.onnx", "ONNX-enc"},
            {"export/erb_dec.onnx", "ONNX-erb"},
            {"export/df_dec.onnx", "ONNX-df"},
            {"export/config.ini", kConfig}};
  }
  tv::test::TempDir dir_{"tv-dfn"};
  int n_ = 0;
};

TEST_F(ModelArchive, LoadsTheNetworksAndTheConfiguration) {
  auto m = load_dfn_model(pack(good()));
  ASSERT_TRUE(m.ok()) << m.error();
  // The order is sample rate, FFT size, hop size, ERB bands, DF bands, DF order and lookahead.
  EXPECT_EQ(m->params, (DfnParams{48000, 960, 480, 32, 96, 5, 2}));
  EXPECT_EQ(m->encoder, "ONNX-enc");
  EXPECT_EQ(m->erb_decoder, "ONNX-erb");
  EXPECT_EQ(m->df_decoder, "ONNX-df");
}

TEST_F(ModelArchive, RefusesIncompleteOrDuplicatedArchives) {
  auto missing = good();
  missing.erase(missing.begin() + 2);
  auto r = load_dfn_model(pack(missing));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "o arquivo do modelo não tem df_dec.onnx");

  auto twice = good();
  // The folder differs but the file name is the same. That already counts as a duplicate, so
  // members are recognised by their file name, not their full path.
  twice.push_back({"other/enc.onnx", "ONNX-enc2"});
  r = load_dfn_model(pack(twice));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "o arquivo do modelo tem enc.onnx mais de uma vez");

  auto empty = good();
  empty[1].second = "";
  r = load_dfn_model(pack(empty));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "o arquivo do modelo tem erb_dec.onnx vazio");

  auto bytes = pack(good());
  // Half of a valid file still starts as proper gzip, so it is reported as truncated and not as
  // invalid gzip.
  r = load_dfn_model(std::span(bytes).first(bytes.size() / 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "o arquivo do modelo está truncado");

  std::string text = "not gzip at all";
  r = load_dfn_model(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("não é gzip válido"), std::string::npos) << r.error();
}

// The padding packs down to very little, so the limit has to be applied to the unpacked size.
// 300000 bytes fit under 1 << 20 (1048576) but not under 100000.
TEST_F(ModelArchive, GunzipStopsAtItsLimit) {
  auto members = good();
  members.push_back({"export/padding.bin", std::string(300000, 'x')});
  auto bytes = pack(members);
  EXPECT_TRUE(gunzip(bytes, 1 << 20).ok());
  auto r = gunzip(bytes, 100000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "o arquivo do modelo passa de 100000 bytes descompactado");
}

TEST(ModelConfig, Checks) {
  // Works on its own copy and replaces the first match. The check names a search text that is no
  // longer in kConfig, which would otherwise show up only as an exception from replace().
  auto with_in = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  auto with = [&](const std::string& from, const std::string& to) { return with_in(kConfig, from, to); };
  struct Case {
    std::string ini;
    std::string error;
  } cases[] = {
      {with("[df]", "[dsp]"), "config.ini: falta a seção [df]"},
      {with("hop_size = 480\n", ""), "config.ini: falta [df] hop_size"},
      {with("nb_df = 96", "nb_df = 9x6"), "config.ini: [df] nb_df não é um número inteiro positivo: 9x6"},
      {with("sr = 48000", "sr = 0"), "config.ini: [df] sr não é um número inteiro positivo: 0"},
      {with("hop_size = 480", "hop_size = 1024"), "config.ini: hop_size 1024 maior que fft_size 960"},
      {with("fft_size = 960", "fft_size = 961"), "config.ini: fft_size ímpar (961)"},
      {with("nb_df = 96", "nb_df = 600"), "config.ini: nb_df 600 maior que as 481 faixas da FFT"},
      {with("nb_erb = 32", "nb_erb = 482"), "config.ini: nb_erb 482 maior que as 481 faixas da FFT"},
      {with("[df]", "[df"), "config.ini: seção malformada na linha 5"},
      {with("# comment", "garbage"), "config.ini: linha 13 sem '='"},
      {with_in(with("df_lookahead = 2\n", ""), "conv_lookahead = 2\n", ""),
       "config.ini: falta o lookahead ([df] df_lookahead ou [deepfilternet] conv_lookahead)"},
  };
  for (auto& c : cases) {
    auto r = parse_dfn_config(c.ini);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // The larger lookahead counts, whichever section gives it.
  auto r = parse_dfn_config(with("conv_lookahead = 2", "conv_lookahead = 3"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->lookahead, 3u);
  // With df_lookahead gone, the 2 comes from conv_lookahead alone; one of the two keys is enough.
  r = parse_dfn_config(with("df_lookahead = 2\n", ""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->lookahead, 2u);
}

}  // namespace

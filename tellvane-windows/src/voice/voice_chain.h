#pragma once
// The voice processing chain of the native microphone: an echo canceller that every 10 ms frame
// passes through, an optional noise suppressor after it, and the capture loop that reads the
// microphone and the echo reference, runs the chain, and hands frames and once-a-second `stats`
// texts to the connection's queue.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/audio_wire.h"
#include "audio/voice_mic_config.h"
#include "platform/endpoints.h"
#include "util/result.h"

namespace tv::voice_mic {

// A stream of mono float samples at 48 kHz: the microphone or the echo reference.
using platform::endpoints::SampleSource;

inline constexpr std::size_t kFrameSamples = 480;  // 10 ms at 48 kHz, mono
inline constexpr std::uint32_t kChainRate = 48000;
inline constexpr std::size_t kMicBacklogRoom = 1920;
inline constexpr std::size_t kReferenceBacklogRoom = 49920;
// Reference kept ahead of the microphone. Paired by what arrived, more than 300 ms would be an
// echo delay no canceller looks for; paired by the streams' clocks it is the microphone's lag,
// and a server that holds the microphone back under load (PipeWire: half a second and more) must
// still find that moment's reference when it comes.
inline constexpr std::size_t kReferenceBacklogMax = 14400;       // 300 ms
inline constexpr std::size_t kReferenceBacklogTimedMax = 48000;  // 1 s
inline constexpr std::chrono::milliseconds kMicWait{20};

// ---- Echo canceller ----

// What the canceller is created with; the same in every echo mode.
struct EchoSettings {
  std::uint32_t sample_rate = kChainRate;  // capture and render streams, mono
  std::size_t frame_samples = kFrameSamples;
  int delay_hint_ms = 50;  // audio-buffer delay, given once after creation
  bool high_pass_filter = true;
  bool noise_suppression = false;  // the chain's own suppressor comes after the canceller
  bool gain_control = true;        // AGC2
  float fixed_gain_db = 0.0f;
  bool adaptive_gain = true;
  float headroom_db = 5.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 15.0f;
  float max_gain_change_db_per_second = 6.0f;
  float max_output_noise_level_dbfs = -50.0f;
  bool linear_output = false;
};

// One metrics record; the chain reads only the estimated echo-path delay.
struct EchoMetrics {
  std::optional<std::int32_t> delay_ms;
};

class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // One render (reference) frame of 480 samples.
  virtual Result<void> process_render(std::span<const float> frame) = 0;
  // One capture frame into `out`; false when the canceller produced no output for it.
  virtual Result<bool> process_capture(std::span<const float> in, std::span<float> out) = 0;
  // The next pending metrics record, if any.
  virtual Result<std::optional<EchoMetrics>> take_metrics() = 0;
};

// ---- Noise suppressor ----

// What a suppressor is created with (those of the neural model; a substitute takes what applies).
struct NoiseSettings {
  std::size_t channels = 1;
  float attenuation_limit_db = 25.0f;
  float min_local_snr_db = -10.0f;
  float max_erb_threshold_db = 30.0f;
  float max_df_threshold_db = 20.0f;
  bool post_filter = false;
  float post_filter_beta = 0.02f;
};

class NoiseSuppressor {
 public:
  virtual ~NoiseSuppressor() = default;
  virtual std::size_t hop_size() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::size_t fft_size() const = 0;
  virtual std::size_t lookahead() const = 0;  // in hops
  // One block of 1 x hop_size samples into `out`; returns the local SNR estimate.
  virtual Result<float> process(std::span<const float> in, std::span<float> out) = 0;
};

// ---- Building the chain ----

struct ChainFactories {
  std::function<Result<std::unique_ptr<EchoCanceller>>(const EchoSettings&)> echo;
  // The suppressor's name prefixes its errors ("<name>: ...").
  std::string noise_name;
  std::function<Result<std::unique_ptr<NoiseSuppressor>>(const NoiseSettings&)> noise;
};

// The WebRTC audio processing module as canceller (AEC3, AGC2, high-pass) and, for `noise`
// `native`, its noise suppressor as the stand-in for the neural suppressor (whose model and
// runtime this build does not carry).
ChainFactories default_chain_factories();
Result<std::unique_ptr<EchoCanceller>> create_apm_echo_canceller(const EchoSettings& settings);
Result<std::unique_ptr<NoiseSuppressor>> create_apm_noise_suppressor(const NoiseSettings& settings);

struct Chain {
  std::unique_ptr<EchoCanceller> echo;
  std::unique_ptr<NoiseSuppressor> noise;  // only with noise Native
  std::string noise_name;                  // prefix of the suppressor's errors
  double latency_ms = 10.0;
};

// (fft - hop + hop * lookahead) * 1000 / 48000 + 10, to the nearest whole number; 10 without one.
double latency_estimate(const NoiseSuppressor* noise);

// Errors: "AEC3: ..." for the canceller, "<noise_name>: ..." for the suppressor, and
// "<noise_name> com bloco de H amostras a R Hz" for a suppressor not made for 480 at 48 kHz.
Result<Chain> build_chain(NoiseMode noise, const ChainFactories& factories);

// ---- The capture loop ----

// What the stats and the status texts name.
struct LoopInfo {
  std::string mic;
  std::optional<std::string> output;  // absent when echo is Off
  EchoMode echo = EchoMode::Off;      // the mode in effect
  NoiseMode noise = NoiseMode::Off;
  std::optional<bool> windows_reference;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

class CaptureLoop {
 public:
  // `reference` is the open native echo reference, or null.
  CaptureLoop(Chain& chain, SampleSource& mic, SampleSource* reference, LoopInfo info, audio_wire::MicSender& sender,
              const std::atomic<bool>& stop, SteadyClock clock = {});

  // One pass; false once the stop flag was seen ("Microfone nativo encerrado" logged).
  Result<bool> pass();
  // Passes until the stop flag or the first error.
  Result<void> run();

  std::size_t mic_backlog() const { return mic_.size(); }
  std::size_t reference_backlog() const { return ref_.size(); }
  std::uint64_t frame_index() const { return frame_index_; }
  std::uint64_t late() const { return late_; }
  std::optional<double> echo_delay_ms() const { return echo_delay_ms_; }

 private:
  Result<void> process_frame();
  void send_stats();
  // The reference index of microphone sample 0, from both streams' timing (SampleClock).
  void update_offset();
  // The reference frame for the microphone frame that starts at `mic_index`: the reference
  // samples recorded at the same time, zeros where they have not come.
  void take_reference_frame(std::int64_t mic_index);
  // Whether the reference of the microphone frame at `mic_index` has not all come yet.
  bool reference_pending(std::int64_t mic_index) const;
  std::chrono::steady_clock::time_point now() const;

  Chain& chain_;
  SampleSource& mic_source_;
  SampleSource* ref_source_;
  LoopInfo info_;
  audio_wire::MicSender& sender_;
  const std::atomic<bool>& stop_;
  SteadyClock clock_;

  // A change of the streams' timing below this is jitter, not a new pairing: each new pairing
  // moves the echo delay the canceller follows. Over the microphone's first two seconds, while
  // the timing settles, 3 ms; after that the pairing holds up to 20 ms (a server's own clocks
  // wander by some 0.2 ms a second against the system's).
  static constexpr std::int64_t kOffsetSlack = 144;       // 3 ms
  static constexpr std::int64_t kOffsetHold = 960;        // 20 ms
  static constexpr std::uint64_t kSettleSamples = 96000;  // 2 s
  // How much microphone sound may wait for its reference: 60 ms.
  static constexpr std::size_t kReferenceWaitSamples = 2880;

  std::vector<float> mic_;
  std::vector<float> ref_;
  std::uint64_t mic_pos_ = 0;           // count of mic_[0] among the microphone's samples
  std::int64_t ref_pos_ = 0;            // count of ref_[0] among the reference's samples
  std::optional<std::int64_t> offset_;  // reference count of the microphone's sample 0
  std::vector<float> ref_frame_, processed_, suppressed_;
  std::uint64_t frame_index_ = 0;
  std::chrono::steady_clock::duration total_{};
  std::chrono::steady_clock::duration longest_{};
  std::uint32_t frames_ = 0;
  std::uint64_t late_ = 0;
  std::optional<double> echo_delay_ms_;
  std::chrono::steady_clock::time_point last_stats_;
};

}  // namespace tv::voice_mic

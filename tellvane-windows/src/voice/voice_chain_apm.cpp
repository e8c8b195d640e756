// The chain's processors on the WebRTC audio processing module: AEC3 with AGC2 and the high-pass
// filter as the echo canceller, and the module's noise suppressor as the stand-in for the neural
// suppressor.
#include <mutex>
#include <vector>

#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "voice/voice_chain.h"

namespace tv::voice_mic {

namespace {

constexpr int kPrimingFrames = 50;  // 500 ms

void silence_webrtc_logging() {
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
}

std::string apm_error_text(int code) {
  const char* name = nullptr;
  switch (code) {
    case webrtc::AudioProcessing::kUnspecifiedError:
      name = "erro não especificado";
      break;
    case webrtc::AudioProcessing::kCreationFailedError:
      name = "falha na criação";
      break;
    case webrtc::AudioProcessing::kUnsupportedComponentError:
      name = "componente não suportado";
      break;
    case webrtc::AudioProcessing::kUnsupportedFunctionError:
      name = "função não suportada";
      break;
    case webrtc::AudioProcessing::kNullPointerError:
      name = "ponteiro nulo";
      break;
    case webrtc::AudioProcessing::kBadParameterError:
      name = "parâmetro inválido";
      break;
    case webrtc::AudioProcessing::kBadSampleRateError:
      name = "taxa de amostragem inválida";
      break;
    case webrtc::AudioProcessing::kBadDataLengthError:
      name = "tamanho de bloco inválido";
      break;
    case webrtc::AudioProcessing::kBadNumberChannelsError:
      name = "número de canais inválido";
      break;
    case webrtc::AudioProcessing::kStreamParameterNotSetError:
      name = "parâmetro do fluxo ausente";
      break;
    case webrtc::AudioProcessing::kNotEnabledError:
      name = "componente desligado";
      break;
    default:
      break;
  }
  std::string code_text = "(código " + std::to_string(code) + ")";
  return name ? std::string(name) + " " + code_text : code_text;
}

// One mono frame through the module's capture path.
Result<void> process_stream(webrtc::AudioProcessing& apm, const webrtc::StreamConfig& stream, std::span<const float> in,
                            std::span<float> out) {
  if (in.size() != stream.num_frames() || out.size() != in.size()) {
    return err(apm_error_text(webrtc::AudioProcessing::kBadDataLengthError));
  }
  const float* src[] = {in.data()};
  float* dst[] = {out.data()};
  if (int r = apm.ProcessStream(src, stream, stream, dst); r != webrtc::AudioProcessing::kNoError) {
    return err(apm_error_text(r));
  }
  return {};
}

Result<rtc::scoped_refptr<webrtc::AudioProcessing>> make_apm(const webrtc::AudioProcessing::Config& config,
                                                             std::uint32_t rate) {
  silence_webrtc_logging();
  auto apm = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
  if (!apm) return err("o módulo de processamento de áudio não pôde ser criado");
  webrtc::StreamConfig mono(static_cast<int>(rate), 1);
  webrtc::ProcessingConfig streams{{mono, mono, mono, mono}};
  if (int r = apm->Initialize(streams); r != webrtc::AudioProcessing::kNoError) return err(apm_error_text(r));
  return apm;
}

class ApmEchoCanceller final : public EchoCanceller {
 public:
  ApmEchoCanceller(rtc::scoped_refptr<webrtc::AudioProcessing> apm, std::uint32_t rate)
      : apm_(std::move(apm)), stream_(static_cast<int>(rate), 1) {}

  Result<void> process_render(std::span<const float> frame) override {
    if (frame.size() != stream_.num_frames()) return err(apm_error_text(webrtc::AudioProcessing::kBadDataLengthError));
    const float* src[] = {frame.data()};
    if (int r = apm_->AnalyzeReverseStream(src, stream_); r != webrtc::AudioProcessing::kNoError) {
      return err(apm_error_text(r));
    }
    return {};
  }

  Result<bool> process_capture(std::span<const float> in, std::span<float> out) override {
    if (auto r = process_stream(*apm_, stream_, in, out); !r) return err(r.error());
    metrics_pending_ = true;
    return true;
  }

  // AEC3 that meets echo in its first quarter second never recovers from it: joining while the
  // others talk, it stays about 10 dB short of what it reaches otherwise, for the whole call.
  // Half a second of silence through both sides first gives it the quiet start it needs. (No
  // metrics record for it.)
  Result<void> prime() {
    std::vector<float> silence(stream_.num_frames(), 0.0f), out(stream_.num_frames());
    for (int i = 0; i < kPrimingFrames; ++i) {
      if (auto r = process_render(silence); !r) return r;
      if (auto r = process_stream(*apm_, stream_, silence, out); !r) return err(r.error());
    }
    return {};
  }

  // One record for the frames processed since the last call.
  Result<std::optional<EchoMetrics>> take_metrics() override {
    if (!metrics_pending_) return std::optional<EchoMetrics>{};
    metrics_pending_ = false;
    auto stats = apm_->GetStatistics();
    EchoMetrics m;
    if (stats.delay_ms) m.delay_ms = *stats.delay_ms;
    return std::optional<EchoMetrics>(m);
  }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_;
  bool metrics_pending_ = false;
};

// The module's own suppressor: 10 ms blocks at 48 kHz. Its filter bank and overlap add delay the
// sound by kDelaySamples, which it reports as FFT size minus hop so the chain's latency estimate
// stays truthful.
class ApmNoiseSuppressor final : public NoiseSuppressor {
 public:
  static constexpr std::size_t kDelaySamples = 334;  // measured by cross-correlation: about 7 ms

  explicit ApmNoiseSuppressor(rtc::scoped_refptr<webrtc::AudioProcessing> apm)
      : apm_(std::move(apm)), stream_(static_cast<int>(kChainRate), 1) {}

  std::size_t hop_size() const override { return stream_.num_frames(); }
  std::uint32_t sample_rate() const override { return kChainRate; }
  std::size_t fft_size() const override { return hop_size() + kDelaySamples; }
  std::size_t lookahead() const override { return 0; }

  Result<float> process(std::span<const float> in, std::span<float> out) override {
    if (auto r = process_stream(*apm_, stream_, in, out); !r) return err(r.error());
    return 0.0f;  // this suppressor gives no local SNR estimate
  }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_;
};

}  // namespace

Result<std::unique_ptr<EchoCanceller>> create_apm_echo_canceller(const EchoSettings& s) {
  webrtc::AudioProcessing::Config c;
  c.pipeline.maximum_internal_processing_rate = 48000;
  c.echo_canceller.enabled = true;
  c.echo_canceller.mobile_mode = false;
  c.echo_canceller.export_linear_aec_output = s.linear_output;
  c.high_pass_filter.enabled = s.high_pass_filter;
  c.noise_suppression.enabled = s.noise_suppression;
  c.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kModerate;
  c.noise_suppression.analyze_linear_aec_output_when_available = false;
  c.gain_controller1.enabled = false;
  // This module's AGC2 has no input-volume controller; with no applied volume ever given it
  // would have no effect anyway.
  c.gain_controller2.enabled = s.gain_control;
  c.gain_controller2.fixed_digital.gain_db = s.fixed_gain_db;
  c.gain_controller2.adaptive_digital.enabled = s.adaptive_gain;
  c.gain_controller2.adaptive_digital.headroom_db = s.headroom_db;
  c.gain_controller2.adaptive_digital.max_gain_db = s.max_gain_db;
  c.gain_controller2.adaptive_digital.initial_gain_db = s.initial_gain_db;
  c.gain_controller2.adaptive_digital.max_gain_change_db_per_second = s.max_gain_change_db_per_second;
  c.gain_controller2.adaptive_digital.max_output_noise_level_dbfs = s.max_output_noise_level_dbfs;
  auto apm = make_apm(c, s.sample_rate);
  if (!apm) return err(apm.error());
  if (int r = (*apm)->set_stream_delay_ms(s.delay_hint_ms); r != webrtc::AudioProcessing::kNoError) {
    return err(apm_error_text(r));
  }
  auto canceller = std::make_unique<ApmEchoCanceller>(std::move(*apm), s.sample_rate);
  if (auto r = canceller->prime(); !r) return err(r.error());
  return std::unique_ptr<EchoCanceller>(std::move(canceller));
}

Result<std::unique_ptr<NoiseSuppressor>> create_apm_noise_suppressor(const NoiseSettings& s) {
  if (s.channels != 1) return err(apm_error_text(webrtc::AudioProcessing::kBadNumberChannelsError));
  webrtc::AudioProcessing::Config c;
  c.pipeline.maximum_internal_processing_rate = 48000;
  c.noise_suppression.enabled = true;
  // The strongest level (about 21 dB at most) comes nearest to the 25 dB attenuation limit.
  c.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kVeryHigh;
  auto apm = make_apm(c, kChainRate);
  if (!apm) return err(apm.error());
  return std::unique_ptr<NoiseSuppressor>(std::make_unique<ApmNoiseSuppressor>(std::move(*apm)));
}

ChainFactories default_chain_factories() {
  ChainFactories f;
  f.echo = create_apm_echo_canceller;
  f.noise_name = "Supressor de ruído do WebRTC";
  f.noise = create_apm_noise_suppressor;
  return f;
}

}  // namespace tv::voice_mic

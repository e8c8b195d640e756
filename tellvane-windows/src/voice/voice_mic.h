#pragma once
// The native microphone: the voice-mic thread a `/mic` connection starts, the choice of the
// capture and render endpoints from the page's Device names, opening the microphone and the echo
// reference, and the processing chain of voice_chain.h.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_wire.h"
#include "audio/audio_ws.h"
#include "util/result.h"
#include "voice/voice_chain.h"
#include "audio/voice_mic_config.h"

namespace tv::voice_mic {

inline constexpr std::string_view kLogTarget = "tellvane_windows::voice_mic";

// ---- The audio system as the microphone sees it (platform layer) ----

using platform::endpoints::AudioSystem;
using platform::endpoints::Direction;
using platform::endpoints::Endpoint;
using platform::endpoints::Role;

using AudioSystemFactory = std::function<Result<std::unique_ptr<AudioSystem>>()>;

struct EndpointChoice {
  Endpoint endpoint;
  std::string name;
};

// "communications" and "default" pick the defaults; an empty label the console default;
// otherwise the first active endpoint whose name equals the label, then the first whose
// non-empty name begins the label, then the first whose non-empty name occurs in it; with none
// the console default (and a warning). A default without a readable name is named "padrão".
Result<EndpointChoice> choose_endpoint(AudioSystem& system, Direction direction, const Device& device);

// ---- The voice-mic thread ----

struct VoiceMicOptions {
  AudioSystemFactory audio;  // empty: the PulseAudio backing
  ChainFactories chain;      // empty echo factory: default_chain_factories()
  SteadyClock clock;         // empty: steady_clock
  bool realtime = true;      // ask for real-time scheduling (silently skipped when refused)
};

// The microphone producer of the audio server. Each start runs one "voice-mic" thread that first
// waits for the thread started before it, so at most one records at a time.
class VoiceMicSource final : public audio_ws::MicSource {
 public:
  explicit VoiceMicSource(VoiceMicOptions options = {});
  // Raises the flag of every thread still running and waits for the last one.
  ~VoiceMicSource() override;
  VoiceMicSource(const VoiceMicSource&) = delete;
  VoiceMicSource& operator=(const VoiceMicSource&) = delete;

  audio_ws::StopFlag start_voice_mic(MicConfig config, audio_wire::MicSender sender) override;

 private:
  VoiceMicOptions options_;
  std::mutex last_mu_;
  std::thread last_thread_;  // last_voice_mic_thread
  std::vector<std::weak_ptr<std::atomic<bool>>> flags_;
};

// The pipeline of one thread once its predecessor has ended: open, build the chain, describe,
// run the loop. Exposed for tests.
Result<void> voice_mic_pipeline(const MicConfig& config, audio_wire::MicSender& sender, const std::atomic<bool>& stop,
                                const VoiceMicOptions& options);

}  // namespace tv::voice_mic

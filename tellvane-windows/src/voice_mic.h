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

#include "audio_wire.h"
#include "audio_ws.h"
#include "util/result.h"
#include "voice_chain.h"
#include "voice_mic_config.h"

namespace tv::voice_mic {

inline constexpr std::string_view kLogTarget = "tellvane_windows::voice_mic";

// ---- The audio system as the microphone sees it (platform layer) ----

enum class Direction { Capture, Render };
enum class Role { Console, Communications };

struct Endpoint {
  std::string id;
  std::optional<std::string> name;  // friendly name; nothing when it cannot be read
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual Result<Endpoint> default_endpoint(Direction direction, Role role) = 0;
  // Active endpoints of a direction in the system's order.
  virtual Result<std::vector<Endpoint>> active_endpoints(Direction direction) = 0;
  // The microphone stream; `communications` asks for the system's communications processing,
  // `raw` for none of the driver's.
  virtual Result<std::unique_ptr<SampleSource>> open_mic(const Endpoint& endpoint, bool communications, bool raw) = 0;
  // What a render endpoint plays, recorded as the echo reference.
  virtual Result<std::unique_ptr<SampleSource>> open_loopback(const Endpoint& endpoint) = 0;
  // Names the render endpoint as the system's echo reference for the microphone stream; false
  // when the system has no such control or refuses.
  virtual bool set_echo_reference(SampleSource& mic, const Endpoint& render) = 0;
};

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

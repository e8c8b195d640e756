#pragma once
// The audio system as the native microphone sees it: capture and render endpoints with their
// friendly names, the defaults of each role, the microphone stream and the echo reference (what a
// render endpoint plays). Backed by the sound-server layer (platform/linux/pulse_mic.cpp): sources
// are the capture endpoints (sink monitors left out by name), sinks the render endpoints,
// descriptions their names, the server's defaults serve both roles, and a sink's monitor gives the
// echo reference. There is no system echo control to name a reference to.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tv::platform::endpoints {

// A stream of mono float samples at 48 kHz: the microphone or the echo reference.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Waits at most `wait` for data (no wait for 0), then appends everything the stream holds.
  virtual Result<void> read(std::chrono::milliseconds wait, std::vector<float>& out) = 0;
};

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

// Connects to the sound server of the environment (PULSE_SERVER, or the default socket).
Result<std::unique_ptr<AudioSystem>> connect_audio_system(std::string client_name = "Tellvane");

}  // namespace tv::platform::endpoints

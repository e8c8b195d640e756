#pragma once
// The audio system as the native microphone sees it: capture and render endpoints with their
// friendly names, the defaults of each role, the microphone stream and the echo reference (what a
// render endpoint plays). Backed by the sound-server layer (platform/linux/pulse_mic.cpp): sources
// are the capture endpoints (sink monitors left out by name), sinks the render endpoints,
// descriptions their names, the server's defaults serve both roles, and a sink's monitor gives the
// echo reference. The system's echo control is the sound server's echo canceller: naming a
// reference loads it between the microphone and the chosen output, for as long as the
// microphone stream lives.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tv::platform::endpoints {

// When a stream's samples were recorded, from when they arrived: a server may deliver in bursts
// (PipeWire: 20 to 120 ms at once), so the arrival of one packet says little, but the earliest
// arrival of each sample count over a while says when sample 0 was taken. The minimum is kept
// over the last 30 s, so that a device clock that drifts is followed.
class SampleClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::uint32_t kRate = 48000;

  // `n` more samples came at `now`.
  void delivered(std::size_t n, time_point now) {
    total_ += n;
    auto t0 = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(total_) / kRate));
    if (buckets_.empty() || now - buckets_.back().since >= std::chrono::seconds(1)) {
      buckets_.push_back({now, t0});
      while (buckets_.size() > 30) {
        buckets_.erase(buckets_.begin());
        first_dropped_ = true;
      }
    } else if (t0 < buckets_.back().origin) {
      buckets_.back().origin = t0;
    }
  }
  // The `n` oldest samples not yet read were thrown away: the reader's count starts later.
  void dropped(std::size_t n) { dropped_ += n; }
  // The time of the first sample a reader got (or will get); nothing before any came.
  std::optional<time_point> origin() const {
    if (buckets_.empty()) return std::nullopt;
    // A stream's first second is left out once there is more: a server starts a stream with
    // what it had buffered, which would date it too early.
    auto first = buckets_.begin() + (buckets_.size() > 1 && !first_dropped_ ? 1 : 0);
    auto o = first->origin;
    for (auto b = first; b != buckets_.end(); ++b) o = std::min(o, b->origin);
    return o + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(static_cast<double>(dropped_) / kRate));
  }

 private:
  struct Bucket {
    time_point since;
    time_point origin;
  };
  std::uint64_t total_ = 0;
  std::uint64_t dropped_ = 0;
  std::vector<Bucket> buckets_;
  bool first_dropped_ = false;
};

// A stream of mono float samples at 48 kHz: the microphone or the echo reference.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Waits at most `wait` for data (no wait for 0), then appends everything the stream holds.
  virtual Result<void> read(std::chrono::milliseconds wait, std::vector<float>& out) = 0;
  // When the first sample it gave was recorded (SampleClock); nothing when it cannot tell.
  virtual std::optional<std::chrono::steady_clock::time_point> origin() { return std::nullopt; }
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
  // Names the render endpoint as the system's echo reference for the microphone stream, which
  // from then on gives the cancelled sound; false (and the stream unchanged) when the system has
  // no such control or refuses.
  virtual bool set_echo_reference(SampleSource& mic, const Endpoint& render) = 0;
};

// Removes what the echo control of a run that has ended left on the sound server (a crash leaves
// the server's canceller loaded); never what a running process set up.
void remove_stale_echo_control();

// Connects to the sound server of the environment (PULSE_SERVER, or the default socket).
Result<std::unique_ptr<AudioSystem>> connect_audio_system(std::string client_name = "Tellvane");

}  // namespace tv::platform::endpoints

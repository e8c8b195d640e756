#pragma once
// Application and system sound for the app-audio socket: process-loopback captures (the sound of
// one process tree, or of everything but one process tree), the capture loop that chooses what
// to capture, and the capture thread that runs it for one connection.
//
// Process loopback is built on the sound server here: one record stream per playback stream
// (sink input), each on its own sink input alone, chosen by the sink input's process id against
// the process tree, and summed. Format: 48 kHz, 2 channels, signed 16-bit little-endian.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_wire.h"
#include "audio/audio_ws.h"
#include "util/result.h"
#include "audio/win.h"

namespace tv::loopback {

inline constexpr std::string_view kLogTarget = "tellvane_windows::loopback";
inline constexpr std::string_view kActivationTimeout = "ativação do process loopback não respondeu";
inline constexpr std::int64_t kLoopBufferDuration = 200'000;   // 20 ms in 100 ns units
inline constexpr std::int64_t kMixBufferDuration = 2'000'000;  // 200 ms

// Time and sleeping, injectable so the rules can run on a fake clock.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::microseconds d) = 0;
};
Clock& real_clock();

// One running process-loopback capture.
class LoopbackCapture {
 public:
  virtual ~LoopbackCapture() = default;
  // Waits up to wait_ms for sound, then appends every stereo frame that is ready to `out`
  // (silence as zeros). An error when the capture broke.
  virtual Result<void> read_packets(std::uint32_t wait_ms, std::vector<std::uint8_t>& out) = 0;
};
using CapturePtr = std::unique_ptr<LoopbackCapture>;

struct ActivateRequest {
  std::uint32_t pid = 0;
  bool include_tree = true;  // true: only pid's tree; false: everything but pid's tree
  std::int64_t buffer_duration = kLoopBufferDuration;
  // Trees left out even inside an included tree (the web view's browser when the host's own tree
  // is captured).
  std::vector<std::uint32_t> also_excluded;
};

// Activation on the sound server: connects, picks the playback streams of the tree and starts
// them, all within 5 s.
Result<CapturePtr> activate_process_loopback(const ActivateRequest& req);
inline Result<CapturePtr> activate_process_loopback(std::uint32_t pid, bool include_tree,
                                                    std::int64_t buffer_duration) {
  return activate_process_loopback(ActivateRequest{pid, include_tree, buffer_duration, {}});
}
// Drains `capture` into `out`.
inline Result<void> read_capture_packets(LoopbackCapture& capture, std::uint32_t wait_ms,
                                         std::vector<std::uint8_t>& out) {
  return capture.read_packets(wait_ms, out);
}

// ---- The capture loop ----

using Flag = std::atomic<bool>;

// What the mixer gets from the loop (see mix.h).
struct MixerCall {
  const Flag& stop_requested;
  const Flag& target_changed;
  const Flag& watch_changed;
  audio_wire::CaptureSender& sender;
  std::uint64_t& frame_index;
  std::string excluded_name;
};

// A running process watcher; destroying it stops its thread and waits for it.
class Watch {
 public:
  virtual ~Watch() = default;
};

// Everything the loop reaches outside itself.
struct LoopEnv {
  Clock* clock = nullptr;
  std::uint32_t own_pid = 0;
  std::function<Result<CapturePtr>(const ActivateRequest&)> activate;
  std::function<std::optional<std::uint32_t>(const std::string& name)> find_root_process;
  std::function<bool(std::uint32_t pid, const std::string& name)> pid_has_exe_name;
  std::function<win::ProcessMap()> process_map;
  std::function<std::vector<std::uint32_t>(const win::ProcessMap&)> browser_pids;
  // Starts a watcher thread on `name` raising `changed`; nothing when the thread cannot start.
  std::function<std::unique_ptr<Watch>(const std::string& name, std::shared_ptr<Flag> changed)> start_watch;
  std::function<Result<void>(MixerCall&)> run_mixer;
};
// The real ones: the sound server, /proc, the process watcher and the application mixer.
LoopEnv real_loop_env();

enum class LoopOutcome { Stopped, GaveUp, Error };
struct LoopResult {
  LoopOutcome outcome = LoopOutcome::Stopped;
  std::string error;
};

LoopResult run_loopback_capture(const LoopEnv& env, audio_ws::CaptureControl& control,
                                audio_wire::CaptureSender& sender, std::uint64_t& frame_index);

// Sends the frames of silence that are due: `due` frames since the start of a gap of which
// `sent` were sent. A backlog over one second (a stalled or suspended machine) only advances
// the index, so the page sees a drop instead of a burst of stale silence.
void fill_silence(audio_wire::CaptureSender& sender, std::uint64_t& frame_index, std::uint64_t due,
                  std::uint64_t& sent);
inline constexpr std::uint64_t kMaxBacklogFrames = 48'000;

// Frames due after `elapsed` at 48 kHz (whole microseconds, fraction dropped).
std::uint64_t frames_due(std::chrono::steady_clock::duration elapsed);

// ---- Capture threads ----

// Starts one "audio-capture" thread per app-audio connection. A new thread waits until the one
// started before it has ended, so only one captures at a time.
class LoopbackCaptureSource : public audio_ws::CaptureSource {
 public:
  explicit LoopbackCaptureSource(LoopEnv env);
  LoopbackCaptureSource() : LoopbackCaptureSource(real_loop_env()) {}
  ~LoopbackCaptureSource() override = default;

  audio_ws::CaptureHandle start_capture_thread(std::string excluded_app, audio_wire::CaptureSender sender) override;

  // Waits until the most recently started thread has ended (tests, orderly exit).
  bool wait_idle(std::chrono::milliseconds timeout);

  // Test knob: the next start fails as if the system refused a thread.
  std::atomic<bool> fail_next_spawn{false};

 private:
  struct Ended;
  LoopEnv env_;
  std::mutex last_mu_;
  std::shared_ptr<Ended> last_;
};

}  // namespace tv::loopback

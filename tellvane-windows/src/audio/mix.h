#pragma once
// The application mixer: the broadcast sound as the sum of one include-mode process-loopback
// capture per application with a playback stream, leaving out the excluded application's trees
// and the host's own web view; its session scan on the thread "audio-mix-scan"; and the list of
// applications playing sound.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_wire.h"
#include "audio/loopback.h"
#include "util/result.h"
#include "audio/win.h"

namespace tv::mix {

inline constexpr std::string_view kLogTarget = "tellvane_windows::mix";
inline constexpr std::size_t kMaxSources = 16;
inline constexpr std::size_t kPrimeSamples = 1'920;    // 20 ms stereo
inline constexpr std::size_t kOverflowFrames = 5'760;  // 120 ms
// A server that delivers in bursts (PipeWire: up to 120 ms at once) would leave a source dry
// between two: it is primed with its largest delivery instead, up to 100 ms, and its overflow
// limit grows by as much.
inline constexpr std::size_t kMaxPrimeFrames = 4'800;

// ---- Sessions ----

// Process ids with a playback stream on any output device: those with a running stream first,
// then those with paused streams only; no repeats; streams without a process id are skipped.
Result<std::vector<std::uint32_t>> audio_session_pids();

struct SessionStream {
  std::uint32_t sink = 0;
  std::optional<std::uint32_t> pid;
  bool active = false;
};
// The ordering rule on a listing (devices in order, streams in order within each).
std::vector<std::uint32_t> order_session_pids(const std::vector<std::uint32_t>& sinks,
                                              const std::vector<SessionStream>& streams);

// File name of the host's own executable.
std::optional<std::string> own_exe_name();
// Sorted names (bytes), no repeats, without the host's own name (ASCII case ignored) and without the
// processes of its web view.
Result<std::vector<std::string>> list_audio_session_names();
std::vector<std::string> session_names(const std::vector<std::uint32_t>& pids,
                                       const std::function<std::optional<std::string>(std::uint32_t)>& exe_name,
                                       const std::optional<std::string>& own);
// The body of the command list_audio_sessions: a JSON array of names, or the error text.
Result<nlohmann::ordered_json> list_audio_sessions();

// ---- Mixer sources ----

struct MixSource {
  std::string name;
  std::deque<std::int16_t> ring;
  loopback::CapturePtr capture;
  std::uint64_t arrived_frames = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t max_backlog_frames = 0;
  std::uint32_t underruns = 0;
  bool primed = false;
  std::size_t largest_read_frames = 0;  // the largest delivery while it took part
};

// Frames a source needs before it is mixed: 20 ms, or its largest delivery while it took part,
// up to 100 ms.
std::size_t prime_frames(const MixSource& s);
// A read's bytes into the ring: counters, the overflow rule (120 ms, or the priming and the
// largest delivery together when more; down to the priming), priming.
void push_samples(MixSource& s, std::span<const std::uint8_t> bytes);
// One chunk of n frames: the sum of every primed source, clamped; primed sources give up what
// they contribute (and fall back to unprimed when they run dry).
std::vector<std::uint8_t> mix_chunk(std::unordered_map<std::uint32_t, MixSource>& sources, std::size_t n);

// ---- Scan ----

struct NewSource {
  std::uint32_t pid = 0;
  std::string name;
  loopback::CapturePtr capture;
};
struct Sessions {
  std::vector<std::pair<std::uint32_t, std::string>> list;
};
using ScanMessage = std::variant<NewSource, Sessions>;

// Unbounded queue from the scan thread to the mixer; either side may leave.
class ScanQueue {
 public:
  bool send(ScanMessage m);  // false when the receiver is gone
  std::vector<ScanMessage> take_all();
  void close_receiver();  // drops what is queued
  bool receiver_gone() const;

 private:
  mutable std::mutex mu_;
  std::deque<ScanMessage> items_;
  bool receiver_gone_ = false;
};

// The rules of one scan thread: who is eligible, and the 30 s / 2 s blocks.
class SessionScan {
 public:
  explicit SessionScan(std::string excluded_name) : excluded_(std::move(excluded_name)) {}
  // The pass's list: eligible processes with their names, outermost only, at most 16.
  std::vector<std::pair<std::uint32_t, std::string>> eligible(const std::vector<std::uint32_t>& session_pids,
                                                              const win::ProcessMap& map,
                                                              const std::vector<std::uint32_t>& browser_pids);
  // Forgets failures 30 s old and starts 2 s old (whole seconds).
  void expire(loopback::Clock::time_point now);
  // Whether p may be started now.
  bool may_start(std::uint32_t pid, const std::set<std::uint32_t>& active) const;
  void started(std::uint32_t pid, loopback::Clock::time_point now) { started_[pid] = now; }
  void failed(std::uint32_t pid, loopback::Clock::time_point now) { failed_[pid] = now; }

 private:
  std::string excluded_;
  std::unordered_map<std::uint32_t, loopback::Clock::time_point> failed_;
  std::unordered_map<std::uint32_t, loopback::Clock::time_point> started_;
  std::unordered_set<std::uint32_t> reported_above_;
};

// ---- Mixer ----

struct MixEnv {
  loopback::Clock* clock = nullptr;
  std::function<Result<std::vector<std::uint32_t>>()> session_pids;
  std::function<Result<loopback::CapturePtr>(std::uint32_t pid)> activate;  // include mode, 200 ms
  std::function<win::ProcessMap()> process_map;
  std::function<std::vector<std::uint32_t>(const win::ProcessMap&)> browser_pids;
  bool fail_scan_spawn = false;  // test knob: the scan thread cannot be started
};
MixEnv real_mix_env();

struct ActiveSources {
  std::mutex mu;
  std::set<std::uint32_t> pids;
};

// The scan thread's body: passes once a second until `stop` or the mixer leaves.
void scan_audio_sessions(const MixEnv& env, std::string excluded_name, std::vector<std::uint32_t> session_pids,
                         std::shared_ptr<ActiveSources> active, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<ScanQueue> queue);

// The mixer state of one run: sources, pacing since the start, statistics every 10 s.
class MixCore {
 public:
  MixCore(loopback::Clock& clock, audio_wire::CaptureSender& sender, std::uint64_t& frame_index);
  // Applies one scan message; true when the sources changed.
  bool handle(ScanMessage m);
  // Reads every source, then sends the frames due and logs the statistics when due; true when a
  // source was dropped.
  bool read_mix_and_report();
  std::set<std::uint32_t> keys() const;
  std::unordered_map<std::uint32_t, MixSource>& sources() { return sources_; }
  std::uint64_t produced_frames() const { return produced_; }

 private:
  loopback::Clock& clock_;
  audio_wire::CaptureSender& sender_;
  std::uint64_t& frame_index_;
  std::unordered_map<std::uint32_t, MixSource> sources_;
  loopback::Clock::time_point mix_start_;
  loopback::Clock::time_point stats_start_;
  std::uint64_t produced_ = 0;
  std::vector<std::uint8_t> buf_;
};

// Mix mode: returns once a flag of `call` is raised, or an error when mixing cannot start.
Result<void> run_mixer(const MixEnv& env, loopback::MixerCall& call);

}  // namespace tv::mix

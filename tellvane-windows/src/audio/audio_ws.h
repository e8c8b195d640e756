#pragma once
// The local audio WebSocket server: 127.0.0.1 on a port the system picks, a fresh token per run,
// application audio on `/` and the native microphone on `/mic`. Only the newest connection of
// each kind is served. Producers (capture thread, voice-mic thread) plug in through the source
// interfaces below and hand their output over the bounded queues of audio_wire.h.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "audio/audio_wire.h"
#include "util/result.h"
#include "audio/voice_mic_config.h"

namespace tv::audio_ws {

inline constexpr std::string_view kLogTarget = "tellvane_windows::audio_ws";

// ---- What the page needs to connect ----

struct AudioWsInfo {
  std::uint16_t port = 0;
  std::string token;  // 64 lower-case hex digits; never logged
};
// {"port":N,"token":"..."} in that order: the value of the get_audio_ws_info command.
nlohmann::ordered_json to_json(const AudioWsInfo& info);

// ---- Application-audio producer seam ----

// The process tree whose sound follows a shared window; absent means system sound.
struct SharedWindowProcess {
  std::string exe_name;
  std::uint32_t root_pid = 0;
  bool operator==(const SharedWindowProcess&) const = default;
};

// Cells shared by an application-audio connection and its capture thread. The connection writes
// through the setters; the thread clears `target_changed` and then reads both cells once per
// cycle, and ends once it sees `stop_requested`.
class CaptureControl {
 public:
  explicit CaptureControl(std::string excluded_app) : excluded_app_(std::move(excluded_app)) {}

  std::atomic<bool> stop_requested{false};
  std::atomic<bool> target_changed{false};

  void set_excluded_app(std::string app) {
    {
      std::lock_guard lk(app_mu_);
      excluded_app_ = std::move(app);
    }
    target_changed.store(true, std::memory_order_release);
  }
  void set_capture_target(std::optional<SharedWindowProcess> target) {
    {
      std::lock_guard lk(target_mu_);
      capture_target_ = std::move(target);
    }
    target_changed.store(true, std::memory_order_release);
  }
  std::string excluded_app() const {
    std::lock_guard lk(app_mu_);
    return excluded_app_;
  }
  std::optional<SharedWindowProcess> capture_target() const {
    std::lock_guard lk(target_mu_);
    return capture_target_;
  }

 private:
  mutable std::mutex app_mu_;
  std::string excluded_app_;
  mutable std::mutex target_mu_;
  std::optional<SharedWindowProcess> capture_target_;
};

// Held by the connection; destroying it raises the capture's stop flag.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  explicit CaptureHandle(std::shared_ptr<CaptureControl> c) : c_(std::move(c)) {}
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& o) noexcept {
    if (this != &o) {
      stop();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~CaptureHandle() { stop(); }

  const std::shared_ptr<CaptureControl>& control() const { return c_; }
  void set_excluded_app(std::string app) {
    if (c_) c_->set_excluded_app(std::move(app));
  }
  void set_capture_target(std::optional<SharedWindowProcess> t) {
    if (c_) c_->set_capture_target(std::move(t));
  }
  void stop() {
    if (c_) c_->stop_requested.store(true, std::memory_order_release);
    c_.reset();
  }

 private:
  std::shared_ptr<CaptureControl> c_;
};

// Starts one capture thread for a connection. The thread is the queue's only sender: it puts
// frames with audio_wire::send_audio_frame (index from 0), texts with send_capture_status /
// send_capture_mode, and after eight failures in a row send_gave_up (the connection closes with
// 4001 "gave up"); it ends when it sees stop_requested, dropping the sender. Never fails: when
// no thread can be started, drop the sender and return the handle (the connection then ends).
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual CaptureHandle start_capture_thread(std::string excluded_app, audio_wire::CaptureSender sender) = 0;
};

// ---- Microphone producer seam ----

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Starts one voice-mic thread for a valid request. The thread puts 480-frame mono frames with
// audio_wire::send_mic_frame (index from 0), `status`/`stats` texts with send_mic_status /
// send_mic_stats, and on an error send_mic_failed (the page gets `failed`); it ends when the
// returned flag is set, dropping the sender. Always returns the flag.
class MicSource {
 public:
  virtual ~MicSource() = default;
  virtual StopFlag start_voice_mic(voice_mic::MicConfig config, audio_wire::MicSender sender) = 0;
};

// ---- Window resolution (process helpers, supplied by the platform layer) ----

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;
};

struct WindowQueries {
  // Process id of the window's owner; nothing when the handle is not a live window.
  std::function<std::optional<std::uint32_t>(std::int64_t hwnd)> window_process_id;
  std::function<std::optional<std::string>(std::uint32_t pid)> process_exe_name;
  std::function<std::vector<ProcessEntry>()> snapshot_processes;
};

// Finds the process tree of a shared window: the window's process, then up through parents of the
// same executable name (at most 64 steps). Absent (system sound) for a dead window, an unreadable
// process, or ApplicationFrameHost.exe. Logs its choice.
std::optional<SharedWindowProcess> resolve_window_process(const WindowQueries& q, std::int64_t hwnd);

// ---- Handshake ----

std::string decode_query_component(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

enum class Mode { AppAudio, Mic };
struct Admission {
  Mode mode = Mode::AppAudio;
  std::string app;  // executable to keep out of the capture; empty for none
};
// Admits a request target ("/mic?token=...") when its first `token` pair matches; compares in
// constant time. Nothing means HTTP 401.
std::optional<Admission> check_audio_ws_handshake(std::string_view target, std::string_view token);
bool constant_time_equal(std::string_view a, std::string_view b);

std::string encode_token_hex(std::span<const std::uint8_t> bytes);

// ---- Ownership: only the newest connection of a kind is served ----

class OwnerSlot {
 public:
  using Callback = std::function<void()>;
  class Watcher;

  std::uint64_t owner() const {
    std::shared_lock lk(mu_);
    return owner_id_;
  }
  std::uint64_t version() const {
    std::shared_lock lk(mu_);
    return version_;
  }
  // Writes the owner, bumps the version and wakes every watcher.
  void set_owner(std::uint64_t id);
  // Registers `cb` (called on the writer's thread after every write) for the watcher's life.
  std::unique_ptr<Watcher> watch(Callback cb);

  class Watcher {
   public:
    Watcher(OwnerSlot& slot, std::uint64_t id, std::uint64_t seen) : slot_(slot), id_(id), seen_(seen) {}
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    // Current owner, marking its version seen; nothing when no write happened since last time.
    std::optional<std::uint64_t> changed();

   private:
    OwnerSlot& slot_;
    std::uint64_t id_;
    std::uint64_t seen_;
  };

 private:
  mutable std::shared_mutex mu_;
  std::uint64_t owner_id_ = 0;
  std::uint64_t version_ = 0;
  std::mutex cb_mu_;
  std::uint64_t next_watcher_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> callbacks_;
};

// ---- Server ----

struct Sources {
  std::shared_ptr<CaptureSource> capture;  // none: app-audio connections end at once
  std::shared_ptr<MicSource> mic;          // none: /mic connections end right after the request
  WindowQueries windows;                   // empty functions: every window counts as not found
};

// Largest message the page may send. Every valid one is short: a `target` text naming an
// executable, a `window` handle, or the microphone request with two device ids and labels
// (well under 2 KiB). A larger message closes its connection with 1009.
inline constexpr std::size_t kMaxPageMessageBytes = 64 * 1024;

struct Options {
  std::chrono::milliseconds handshake_timeout{10'000};   // whole HTTP upgrade
  std::chrono::milliseconds mic_request_timeout{5'000};  // first /mic message
  std::chrono::milliseconds write_timeout{10'000};       // each frame or text sent
  std::chrono::milliseconds close_timeout{2'000};        // a close frame (and a write cut short by it)
  std::chrono::milliseconds accept_backoff_min{50};      // after a failed accept
  std::chrono::milliseconds accept_backoff_max{1'000};
  std::chrono::milliseconds accept_warn_interval{5'000};  // at most one accept warning per interval
  // Kernel send buffer of each connection. Left to autotuning it grows to megabytes, so a page
  // that stalls would later get seconds of stale audio instead of gaps; 0 keeps the default.
  int send_buffer_bytes = 64 * 1024;
};

class Server {
 public:
  // Binds 127.0.0.1:0, draws the token and starts accepting on `io` (a detached task: the server
  // lives as long as the io_context runs). Returns the port and token, or the failing step's
  // system error. Does not block.
  static Result<AudioWsInfo> start(boost::asio::io_context& io, Sources sources, Options options = {});
};

// The shell's entry point: Server::start with the default options.
inline Result<AudioWsInfo> start_audio_ws_server(boost::asio::io_context& io, Sources sources) {
  return Server::start(io, std::move(sources));
}

}  // namespace tv::audio_ws

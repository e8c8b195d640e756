#pragma once
// The SFU bridge's supervisor: starts the `tellvane-sfu` sidecar with kill-on-close, restarts it
// when it ends (and gives up after three quick ends in a row), logs its standard error and turns
// its output lines into events. SfuState is the bridge's record.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_spawn.h"
#include "sfu/records.h"
#include "util/result.h"

namespace tv::sfu {

inline constexpr std::string_view kTarget = "tellvane_windows::sfu";
inline constexpr std::string_view kSidecarTarget = "sfu";  // the sidecar's own standard error
inline constexpr std::string_view kSidecarName = "tellvane-sfu";
inline constexpr std::string_view kEventProcessRestarted = "sfu:process-restarted";
inline constexpr std::string_view kEventUnavailable = "sfu:unavailable";

// ---- The running sidecar ----

using EventSink = std::function<void(const std::string& event, const ojson& payload)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Spawner = std::function<Result<platform::Spawned>(const platform::SpawnOptions&)>;

// The kill-on-close arrangement, fixed at start: `ok` when children can be made to die with
// the host.
struct SidecarJob {
  bool ok = false;
};

// The slot of the running sidecar's handle, empty while none runs. An exception that leaves a
// holder of the lock marks it poisoned; every later command then fails.
class ChildSlot {
 public:
  class Guard {
   public:
    explicit Guard(ChildSlot& s);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return slot_.poisoned_; }
    std::unique_ptr<platform::ChildHandle>& child() { return slot_.child_; }

   private:
    ChildSlot& slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::unique_ptr<platform::ChildHandle> child_;
};

struct SfuOptions {
  std::filesystem::path sidecar;                   // empty: `tellvane-sfu` beside the host's executable
  EventSink emit;                                  // events to the page and the host's listeners
  Clock clock;                                     // steady clock when empty
  Spawner spawner;                                 // platform::spawn_process when empty
  std::chrono::milliseconds write_deadline{1000};  // longest a command may wait on the pipe
  bool kill_on_close = true;
};

class Supervisor;

// The bridge's record (managed state of the six commands).
class SfuState {
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit SfuState(Key) {}
  ~SfuState();  // shutdown()
  SfuState(const SfuState&) = delete;
  SfuState& operator=(const SfuState&) = delete;

  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<const SidecarJob> job;
  std::chrono::milliseconds write_deadline{1000};

  // Stops supervising (no event is emitted after it returns) and closes the sidecar's input,
  // which ends the sidecar; later commands answer "sidecar SFU indisponível". Idempotent. Call
  // it before the event sink's target goes away (the host: at its exit event).
  void shutdown();
  // The running sidecar's process id, if one runs.
  std::optional<uint32_t> pid();
  // True once the bridge has given up or could not start a sidecar.
  bool unavailable() const;

 private:
  friend std::shared_ptr<SfuState> start_sfu(SfuOptions options);
  std::shared_ptr<Supervisor> supervisor_;
};

// Starts the bridge and its first sidecar on the calling thread; never fails (faults are logged
// and end in `sfu:unavailable`).
std::shared_ptr<SfuState> start_sfu(SfuOptions options);

}  // namespace tv::sfu

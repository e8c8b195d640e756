#pragma once
// The operating system's view of processes: a snapshot of every process (id, parent, executable
// name), the executable name of one process, and start/exec/exit notifications.
// Backed by /proc and the netlink process connector on Linux (platform/linux/proc*.cpp).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tv::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // file name of the executable image; empty when it cannot be read
};

// Every process, in the order the system lists them; empty when the list cannot be read.
std::vector<ProcessInfo> list_processes();
// File name of the process's executable image (" (deleted)" removed); nothing when the process
// is gone or its image cannot be read.
std::optional<std::string> process_exe_name(std::uint32_t pid);
// Parent process id; nothing when the process is gone.
std::optional<std::uint32_t> process_parent(std::uint32_t pid);
std::uint32_t current_pid();
// Full path of this program's executable; nothing when it cannot be read.
std::optional<std::string> own_exe_path();

// Process start and stop notifications (netlink process connector; needs CAP_NET_ADMIN).
struct ProcessEvent {
  enum class Kind { Fork, Exec, Exit };
  Kind kind = Kind::Exec;
  std::uint32_t pid = 0;         // the process (the child, for Fork)
  std::uint32_t parent_pid = 0;  // Fork only
};

class ProcessEvents {
 public:
  virtual ~ProcessEvents() = default;
  // Waits up to `timeout` for events; an empty list on a time-out. `lost` is set when the kernel
  // dropped events (the caller then looks at /proc again).
  virtual Result<std::vector<ProcessEvent>> wait(std::chrono::milliseconds timeout, bool& lost) = 0;
};

// Subscribes to the process connector; an error when the system refuses it.
Result<std::unique_ptr<ProcessEvents>> open_process_events();

}  // namespace tv::platform

#pragma once
// Child processes with piped standard streams: start errors reported synchronously, per-line
// output events, a termination event, and optional kill-on-close (the child dies with the host).
//
// Kill-on-close is PR_SET_PDEATHSIG. The kernel sends that signal when the *thread* that forked
// the child ends, so such children are forked from one process-wide spawner thread that lives
// until the process ends. Children should also end on their own when their standard input
// closes, which covers a host that loses the signal (for example across a setuid exec).
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tv::platform {

struct ProcessEvent {
  enum class Kind { Stdout, Stderr, IoError, Terminated };
  Kind kind = Kind::Stdout;
  // Stdout/Stderr: the line's bytes, terminator included. IoError: the error's text.
  std::string data;
  // Terminated: the exit code when the child exited, the signal number when a signal ended it.
  std::optional<int32_t> code;
  std::optional<int32_t> signal;
};

// The ordered events of one child. Both output streams are read by threads of their own and
// handed over through a queue that holds one event, so a reader waits until the previous event
// was taken. Terminated comes last, after both streams reached their end.
class ProcessEvents {
 public:
  virtual ~ProcessEvents() = default;
  // Waits for the next event; nullopt once the stream has ended or was cancelled.
  virtual std::optional<ProcessEvent> next() = 0;
  // Makes next() return nullopt from now on (any thread). Does not touch the child.
  virtual void cancel() = 0;
};

// The host's side of a child: its id and its standard input. Destroying it closes the input
// and never terminates the process.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual uint32_t pid() const = 0;
  // Writes every byte of `bytes` to the child's input within `deadline`. A write the child
  // does not take up in time fails; its unwritten rest goes out before the next buffer, so
  // the bytes the child reads are never interleaved. Thread-safe.
  virtual Result<void> write_all(std::string_view bytes, std::chrono::milliseconds deadline) = 0;
};

struct SpawnOptions {
  std::filesystem::path program;  // used as given (no PATH search)
  std::vector<std::string> args;  // after argv[0]
  bool kill_on_close = false;     // the child is sent `death_signal` when the host ends
  int death_signal = SIGKILL;
};

struct Spawned {
  std::unique_ptr<ChildHandle> child;
  std::unique_ptr<ProcessEvents> events;
  // Set when kill-on-close was asked for but could not be applied to this child, which then
  // runs without it.
  std::optional<std::string> kill_on_close_error;
};

// Starts the spawner thread that kill-on-close children are forked from (idempotent). An error
// means no child can get kill-on-close in this process.
Result<void> start_kill_on_close();

// For a child between fork and exec (async-signal-safe): the child gets `signal` when the thread
// that forked it ends, which a child forked from the main thread means when the host ends.
void end_with_parent(int signal);

// Starts `options.program` with the host's environment and working folder, in a process group
// of its own (no terminal signals), its three standard streams on pipes and every other
// descriptor closed. A program that cannot be executed is an error here, with the system's
// text; no events follow then.
Result<Spawned> spawn_process(const SpawnOptions& options);

// The host's own executable, and a program named `name` in the same folder.
Result<std::filesystem::path> current_executable();
Result<std::filesystem::path> beside_executable(std::string_view name);

// Splits a buffer into lines the way the output readers do: a line ends at a line feed; when
// the data at hand holds none, a carriage return ends it instead (one at the very end waits
// for more data unless `at_end`); terminators stay in the line; at the end a last stretch
// without terminator is a line too. Consumed bytes are removed from `buffer`.
std::vector<std::string> take_lines(std::string& buffer, bool at_end);

}  // namespace tv::platform

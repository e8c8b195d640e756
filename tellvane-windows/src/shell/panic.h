#pragma once
// The crash hook and the crash record `last-panic.json`.
//
// A panic is the host's fatal internal-error path: an exception that escapes a thread or task
// body (caught by guard() or a top-level catch that calls record()), std::terminate, or a fatal
// signal. Each one is logged at error level under `tellvane_windows::panic` as
// "Panic: <message> (<file:line:column>|local desconhecido)" and leaves a record that the page
// takes once with the command take_last_panic.
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace tv::panic {

inline constexpr std::string_view kTarget = "tellvane_windows::panic";
inline constexpr std::string_view kNoMessage = "panic sem mensagem";
inline constexpr std::size_t kMaxMessageChars = 1000;

struct LastPanic {
  std::string message;
  std::optional<std::string> location;  // "file:line:column"
};

// {"message":...,"location":...|null}, keys in that order.
nlohmann::ordered_json to_json(const LastPanic& p);

// An exception that carries where it was raised; throw it through fail().
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::string location)
      : std::runtime_error(std::move(message)), location_(std::move(location)) {}
  const std::string& location() const { return location_; }

 private:
  std::string location_;
};
std::string location_text(const std::source_location& loc);
[[noreturn]] void fail(std::string message, std::source_location loc = std::source_location::current());

// Installs the hook: records go to <data_dir>/last-panic.json (the path is set at most once per
// process; nullopt leaves it unset, so panics are only logged). Replaces the terminate handler
// and handles SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT with pre-formatted writes; the
// previous handlers run afterwards. Creates no folder or file.
void install(const std::optional<std::filesystem::path>& data_dir);
// Same, resolving the application data folder itself.
void install();
// The installed record path, if any.
std::optional<std::filesystem::path> record_path();

// The panic path for a caught exception: log line, record (when the path is set), then a short
// note on standard error. Never throws, never waits on the log lock.
void record(std::string_view message, std::optional<std::string> location) noexcept;
// Same, for a payload that is not a text.
void record_without_message(std::optional<std::string> location) noexcept;
// Records the exception in flight; call it only inside a catch block.
void record_current_exception() noexcept;

// Runs `fn` under the top-level catch of a thread or task body: an exception that escapes it is
// recorded as a panic and ends the body (the process goes on). Returns false after a panic.
template <class F>
bool guard(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    record_current_exception();
    return false;
  }
}

// Gives the calling thread its own alternate signal stack (once), so a stack overflow on it
// still reaches the fatal-signal record. guarded_thread() calls it; the stack is released when
// the thread ends.
void ensure_signal_stack();

// A std::thread whose body runs under guard(), with its own alternate signal stack.
template <class F>
std::thread guarded_thread(F&& fn) {
  return std::thread([f = std::forward<F>(fn)]() mutable noexcept {
    ensure_signal_stack();
    guard(f);
  });
}

// ---- The record file (public for tests and tools) ----
// Writes one record to `path`: create or truncate, whole buffer, close; the folder is not
// created; failures are dropped. The message is cut to its first 1000 Unicode scalar values
// (bytes that are not UTF-8 are replaced by U+FFFD first).
void write_record(const std::filesystem::path& path, std::string_view message,
                  const std::optional<std::string>& location) noexcept;
// The text write_record writes.
std::string encode_record(std::string_view message, const std::optional<std::string>& location);
// A record's text read back: null unless it is one UTF-8 JSON object of at most
// kMaxRecordBytes, without a byte-order mark, whose `message` is a text and `location` a text
// or null (or absent); other keys are ignored.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;
nlohmann::ordered_json parse_record(std::string_view text);
// Takes the record at `path`: null when unreadable or not UTF-8 (file left in place); else the
// file is deleted, then parsed; null when it is not a valid record (a file over
// kMaxRecordBytes is deleted unread beyond the limit).
nlohmann::ordered_json take_record(const std::filesystem::path& path);

// The command: takes the record at the installed path, null when none.
nlohmann::ordered_json take_last_panic();
// Same, for the record in `data_dir`.
nlohmann::ordered_json take_last_panic(const std::filesystem::path& data_dir);

// Cuts UTF-8 text to its first `max` Unicode scalar values (text must be valid UTF-8).
std::string cut_scalars(std::string_view text, std::size_t max);
bool is_utf8(std::string_view text);

}  // namespace tv::panic

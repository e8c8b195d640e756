#pragma once
// The host's logging facade: levels error, warn and info, one line layout, the log context set
// by the page, and a rolling file writer in the log folder. Every line also goes to standard
// output. Any thread may log; lines are never interleaved. Logging never fails its caller.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace tv::log {

// Debug and Trace exist for library records; they never pass the info threshold.
enum class Level { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Writes one record. Records below info are dropped.
void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }

// Like write(), but gives up (returns false) instead of waiting when another thread, or this one,
// holds the output lock. Used by the crash hook.
bool try_write(Level level, std::string_view target, std::string_view message);

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Options {
  std::filesystem::path logs_dir;  // created with its parents when missing
  std::string product_name;        // current file is <product_name>.log; empty: "Tellvane"
  std::string version;             // empty: the package version
  std::uint64_t max_file_bytes = 5'000'000;
  std::size_t keep_rotated = 3;
  bool to_stdout = true;
  Clock clock;  // system clock when empty
};

// Starts the rolling file writer (before it, lines go to standard output only). Opening the
// file, rotating an oversized one and pruning old ones happen here; any failure is returned and
// nothing changes. Calling it again replaces the writer (tests).
Result<void> init(Options options);
// Stops the file output; lines go to standard output only again (tests, orderly exit).
void shutdown();
// Version text printed in every line; settable before init() (defaults to the package version).
void set_version(std::string version);

// ---- Log context (room and user name, as the page reports them) ----
struct LogContext {
  std::string room;
  std::string name;
};
// Replaces both fields at once (kept as the page sent them).
void set_context(std::string_view room, std::string_view name);
// "[sala <room>]" when room is not empty, then "[<name>]" when name is not empty. Control
// characters in room and name are escaped here, so page text cannot forge log lines.
std::string context_prefix();
// Both fields as the page sent them, copied under one lock (for problem reports).
LogContext context_snapshot();

// ---- Page-relayed lines ----
// Exactly "warn" -> Warn, exactly "error" -> Error, anything else -> Info.
Level frontend_level(std::string_view level);
// Writes a line relayed from the page under target "frontend", control characters escaped.
void write_frontend(std::string_view level, std::string_view message);
// CR, LF and TAB become \r \n \t; other C0 controls and DEL become \xHH; C1 controls (UTF-8
// U+0080..U+009F) become \u00HH. Everything else is kept byte for byte.
std::string escape_control(std::string_view text);

// ---- Line layout ----
// "[YYYY-MM-DD][HH:MM:SS.mmmZ][target][LEVEL][v<version>]<context> <message>" (no line feed).
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view version, std::string_view context, std::string_view message);
// The same with the current time, the configured version and the current context.
std::string format_log_line(std::string_view target, Level level, std::string_view message);
// Rotated-file time stamp: "YYYY-MM-DD_HH-MM-SS" (UTC).
std::string rotation_stamp(std::chrono::system_clock::time_point when);

// ---- Rolling file writer (used by init(); public for tests) ----
class RollingFile {
 public:
  struct Settings {
    std::filesystem::path dir;
    std::string product_name;  // empty: "Tellvane"
    std::uint64_t max_file_bytes = 5'000'000;
    std::size_t keep_rotated = 3;
    Clock clock;
  };
  // Creates the folder, opens <product>.log for appending, rotates when it is already at the
  // limit, then prunes rotated files down to keep_rotated.
  static Result<std::unique_ptr<RollingFile>> open(Settings settings);
  struct Private {};
  RollingFile(Private, Settings settings) : s_(std::move(settings)) {}
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Writes `line` (line feed included by the caller) whole, rotating first when the file is not
  // empty and the line would take it past the limit. Not thread-safe: callers serialise.
  Result<void> write_line(std::string_view line);
  std::uint64_t size() const { return size_; }
  // Descriptor of the current file, or -1 (for the fatal-signal path).
  int fd() const { return fd_; }
  std::filesystem::path current_path() const;

 private:
  Result<void> open_current();
  Result<void> rotate();
  Result<void> prune(std::size_t keep);
  std::chrono::system_clock::time_point now() const;

  Settings s_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Descriptor of the open log file or -1; safe to read from a signal handler.
int signal_safe_log_fd();
// The configured version text; stable once init()/set_version() ran (for pre-formatting).
std::string version();

}  // namespace tv::log

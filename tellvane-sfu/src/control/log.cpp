#include "control/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

namespace tv::sfu {
namespace {

std::timed_mutex& log_mu() {
  static std::timed_mutex mu;
  return mu;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void write_line(std::string_view message) {
  if (auto& sink = log_sink()) {
    sink(message);
    return;
  }
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Log(std::string_view message) {
  std::lock_guard lock(log_mu());
  write_line(message);
}

void LogBeforeExit(std::string_view message) {
  std::unique_lock lock(log_mu(), std::defer_lock);
  (void)lock.try_lock_for(std::chrono::milliseconds(200));
  // A full pipe drops the line rather than block; a terminal or file is left as it is, since
  // its flags are shared with whoever else has it open.
  struct stat st {};
  if (!log_sink() && ::fstat(STDERR_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0) ::fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  }
  write_line(message);
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mu());
  log_sink() = std::move(sink);
}

}  // namespace tv::sfu

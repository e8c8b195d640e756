#include "control/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tv::sfu {
namespace {

std::mutex& log_mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& log_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void Log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  std::lock_guard lock(log_mu());
  if (auto& sink = log_sink()) {
    sink(message);
    return;
  }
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

void SetLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(log_mu());
  log_sink() = std::move(sink);
}

}  // namespace tv::sfu

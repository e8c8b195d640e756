/*
 * Hands each message to the installed sink, or writes it to standard error when the sink is empty.
 */
#include "rtc/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace tv::rtc {
namespace {

std::mutex& sink_mu() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void log(std::string_view message) {
  std::function<void(std::string_view)> s;
  {
    // Copied under the lock but called after it, so a sink may itself call log or set_log_sink
    // without deadlock.
    std::lock_guard<std::mutex> lk(sink_mu());
    s = sink();
  }
  if (s) {
    s(message);
    return;
  }
  std::string line(message);
  line += '\n';
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

void set_log_sink(std::function<void(std::string_view)> s) {
  std::lock_guard<std::mutex> lk(sink_mu());
  sink() = std::move(s);
}

}  // namespace tv::rtc

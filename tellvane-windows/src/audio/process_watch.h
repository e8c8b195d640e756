#pragma once
// The process watcher: a thread that raises a flag whenever a process of one executable name
// starts or ends, so the capture loop can choose again. It listens to the kernel's process
// connector (fork, exec, exit) and falls back to looking at /proc once a second.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "audio/loopback.h"
#include "util/result.h"

namespace tv::process_watch {

inline constexpr std::string_view kLogTarget = "tellvane_windows::process_watch";

struct Options {
  bool force_polling = false;                     // skip the process connector
  std::chrono::milliseconds wait_step{250};       // longest wait before the stop flag is seen
  std::chrono::milliseconds poll_interval{1000};  // /proc look-ups in the fallback form
};
// Process-wide switch that makes every new watcher use the /proc fallback (tests).
void set_force_polling(bool on);
Options default_options();

// Watches until `stop` is raised (success) or an error ends it.
Result<void> watch_process(const std::string& name, std::atomic<bool>& changed, const std::atomic<bool>& stop,
                           const Options& options);

// A watcher thread named "process-watch"; destroying it raises its stop flag and waits for it.
class ProcessWatch final : public loopback::Watch {
 public:
  ProcessWatch(std::string name, std::shared_ptr<std::atomic<bool>> changed, Options options);
  ~ProcessWatch() override;
  const std::string& name() const { return name_; }
  bool running() const { return thread_.joinable(); }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

// Starts a watcher on `name`. When the thread cannot be started the record keeps the name
// without a thread (nothing is reported).
std::unique_ptr<ProcessWatch> start_process_watch(const std::string& name, std::shared_ptr<std::atomic<bool>> changed,
                                                  Options options = default_options());

}  // namespace tv::process_watch

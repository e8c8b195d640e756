#pragma once
// The browser process behind the web view: Chromium started with its debugging pipe on
// descriptors 3 and 4, an environment without foreign browser switches, and its end bound to
// the host's (pipe closed, or the host gone).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/display.h"
#include "util/result.h"

namespace tv::webview {

struct LaunchOptions {
  std::string executable = "/usr/lib/chromium/chromium";
  std::filesystem::path user_data_dir;
  std::string app_url;               // opened as the app window
  std::vector<std::string> args;     // the configuration's browser arguments
  platform::DisplaySession session;  // decides the browser's platform and session type
  bool reset_zoom = false;           // drop the page zoom the profile keeps per site
};

// How a child process ended, from its wait status: "código N" or "sinal N".
std::string describe_exit(int wait_status);
// The browser's own reason from the tail of its output: its last error lines, without their
// "[pid:tid:time:ERROR:file]" prefix, at most three, joined with " / ". Empty when none.
std::string browser_failure_reason(std::string_view output);

// Environment variables that would change the browser's switches behind the host's back.
const std::vector<std::string>& scrubbed_environment_names();
// The argument list of a launch (argv[0] first).
std::vector<std::string> browser_argv(const LaunchOptions& opts);
// Sets the profile's preferences the web view relies on (no speculative connections, no
// password or autofill bubbles), keeping the others; run before each launch.
Result<void> prepare_profile(const std::filesystem::path& user_data_dir, bool reset_zoom = false);
// Splits a switch list written as one text on blanks.
std::vector<std::string> split_args(std::string_view text);

class Browser {
 public:
  static Result<std::unique_ptr<Browser>> launch(const LaunchOptions& opts);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  pid_t pid() const { return pid_; }
  // Our ends of the pipe; the CDP client takes them over.
  int take_write_fd() { return std::exchange(write_fd_, -1); }
  int take_read_fd() { return std::exchange(read_fd_, -1); }
  // Waits up to `timeout` for the process to end after its pipe was closed, then kills it.
  // Returns the wait status the first time the process is reaped.
  std::optional<int> stop(std::chrono::milliseconds timeout);
  // The last bytes the browser wrote to its standard output and error.
  std::string output_tail() const;

 private:
  Browser() = default;
  void read_output(int fd, int stop, bool forward);
  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1;
  int stop_output_[2] = {-1, -1};  // written to end the output reader
  std::thread output_reader_;
  mutable std::mutex output_mu_;
  std::string output_;
};

}  // namespace tv::webview

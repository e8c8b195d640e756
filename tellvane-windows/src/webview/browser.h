#pragma once
// The browser process behind the web view: Chromium started with its debugging pipe on
// descriptors 3 and 4, an environment without foreign browser switches, and its end bound to
// the host's (pipe closed, or the host gone).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "util/result.h"

namespace tv::webview {

struct LaunchOptions {
  std::string executable = "/usr/lib/chromium/chromium";
  std::filesystem::path user_data_dir;
  std::string app_url;            // opened as the app window
  std::vector<std::string> args;  // the configuration's browser arguments
  bool reset_zoom = false;        // drop the page zoom the profile keeps per site
};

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
  void stop(std::chrono::milliseconds timeout);

 private:
  Browser() = default;
  pid_t pid_ = -1;
  int write_fd_ = -1, read_fd_ = -1;
};

}  // namespace tv::webview

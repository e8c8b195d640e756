#pragma once
// While a page captures the screen or a window, Chromium floats a bar of its own ("… is sharing
// your screen", Stop sharing / Hide) as a separate top-level window of the browser's process.
// The web view shows none: each such bar is iconified as soon as it maps, as its own "Hide" link
// does. The capture goes on, and the bar ends with it.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <thread>

namespace tv::platform {

class CaptureBarHider {
 public:
  // Watches the display of $DISPLAY for the bars of `browser_pid`; null without a display.
  static std::unique_ptr<CaptureBarHider> start(pid_t browser_pid);
  ~CaptureBarHider();
  CaptureBarHider(const CaptureBarHider&) = delete;
  CaptureBarHider& operator=(const CaptureBarHider&) = delete;

  // Bars hidden so far.
  int hidden() const { return hidden_; }

 private:
  CaptureBarHider() = default;
  void run();

  pid_t pid_ = 0;
  void* dpy_ = nullptr;  // Display*
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> hidden_{0};
  std::thread thread_;
};

}  // namespace tv::platform

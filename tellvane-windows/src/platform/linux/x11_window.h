#pragma once
// The main window's operations on its X11 top-level (the browser's window, found by the
// browser's process id), over a connection of our own: hide (withdraw), show, minimize,
// unminimize, focus (EWMH active-window request), the minimum size, and state changes reported
// to a callback on the window's event thread. That thread also keeps the window's identity: the
// title (_NET_WM_NAME, WM_NAME and their icon-name forms) and _NET_WM_ICON, written again
// whenever the browser replaces them.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/window.h"
#include "util/result.h"

namespace tv::x11 {

class X11Window final : public tray::WindowOps {
 public:
  // Connects to $DISPLAY; the window is looked up lazily (the browser maps it after launch).
  static Result<std::shared_ptr<X11Window>> open(std::function<void()> changed, pid_t browser_pid, int min_width,
                                                 int min_height, platform::WindowIdentity identity = {});
  ~X11Window() override;

  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<void> hide() override;
  Result<void> show() override;
  Result<void> unminimize() override;
  Result<void> minimize() override;
  Result<void> set_focus() override;

  // The client window (0 while not found).
  unsigned long window();

 private:
  struct Impl;
  explicit X11Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::x11

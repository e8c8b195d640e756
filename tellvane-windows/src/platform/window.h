#pragma once
// The main window's own operations (hide, show, minimize, unminimize, focus) on the desktop's
// window system, found by the browser's process id. Backed by our own X11 connection
// (platform/linux/x11_window.cpp).
#include <sys/types.h>

#include <functional>
#include <memory>

#include "util/result.h"

namespace tv::tray {

// The operations on the main window that this module uses; errors are values.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> set_focus() = 0;
};

}  // namespace tv::tray

namespace tv::platform {

// Connects to the window system; the browser's top-level is looked up lazily (the browser maps it
// after launch) and gets the minimum size. `changed` runs on a thread of the window's own
// whenever the window's size or state changes.
Result<std::shared_ptr<tray::WindowOps>> open_main_window(pid_t browser_pid, int min_width, int min_height,
                                                          std::function<void()> changed);

}  // namespace tv::platform

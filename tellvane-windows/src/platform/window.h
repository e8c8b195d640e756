#pragma once
// The main window's own operations (hide, show, minimize, unminimize, focus) on the desktop's
// window system, found by the browser's process id. Backed by our own X11 connection
// (platform/linux/x11_window.cpp).
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/tray.h"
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

// What a dock or window list shows of the window: its title and its icon in several sizes. The
// browser sets its own (the page's title and favicon); these are kept on the window instead.
struct WindowIdentity {
  std::string title;               // empty: the browser's
  std::vector<tray::Image> icons;  // empty: the browser's
  // The class docks group windows by (WM_CLASS: its lower-case form as the instance name, this
  // as the class); the browser starts with this class but names the instance after its page.
  std::string wm_class;  // empty: the browser's
};

// Connects to the window system; the browser's top-level is looked up as soon as the browser
// makes it, gets the minimum size and keeps `identity`. `changed` runs on a thread of the
// window's own whenever the window's size or state changes.
Result<std::shared_ptr<tray::WindowOps>> open_main_window(pid_t browser_pid, int min_width, int min_height,
                                                          std::function<void()> changed, WindowIdentity identity = {});

}  // namespace tv::platform

// The capture bar hider under a private Xvfb: it hides a bar of the watched process and no
// other window, and while windows vanish under it the process's own X error handler still sees
// every error of the other connections and none of the hider's.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/capture_bar.h"
#include "support/process.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;

namespace {

struct SeenError {
  Display* display;
  int code;
};
std::mutex g_mu;
std::vector<SeenError> g_seen;

int record(Display* d, XErrorEvent* e) {
  std::lock_guard lock(g_mu);
  g_seen.push_back({d, e->error_code});
  return 0;
}

constexpr pid_t kBrowser = 424242;

Window top_level(Display* d, pid_t pid, bool with_class) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 40, 0, 0, 0);
  long p = pid;
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&p), 1);
  long every = 0xFFFFFFFFl;
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&every), 1);
  if (with_class) {
    char name[] = "tellvane", cls[] = "Tellvane";
    XClassHint hint{name, cls};
    XSetClassHint(d, w, &hint);
  }
  XMapWindow(d, w);
  return w;
}

}  // namespace

TEST(CaptureBarHider, HidesOnlyTheBarAndLeavesOtherConnectionsErrorsToTheirHandler) {
  tv::test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  XSetErrorHandler(record);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);

  auto hider = tv::platform::CaptureBarHider::start(kBrowser);
  ASSERT_TRUE(hider);
  // The app's own window (it has a class) and another process's bar are left alone.
  Window app = top_level(d, kBrowser, true);
  Window other = top_level(d, kBrowser + 1, false);
  XSync(d, False);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hider->hidden(), 0);

  Window bar = top_level(d, kBrowser, false);
  XSync(d, False);
  EXPECT_TRUE(tv::test::wait_until([&] { return hider->hidden() > 0; }, 5s));

  // Bars that vanish while the hider looks at them: its requests fail on its own connection.
  for (int i = 0; i < 300; ++i) {
    Window w = top_level(d, kBrowser, false);
    XFlush(d);
    if (i % 3) std::this_thread::sleep_for(1ms);
    XDestroyWindow(d, w);
  }
  XSync(d, False);
  std::this_thread::sleep_for(300ms);

  // An error of this connection reaches the handler set before the hider started.
  XUnmapWindow(d, 0x7ffffff0);
  XSync(d, False);
  hider.reset();
  std::lock_guard lock(g_mu);
  ASSERT_FALSE(g_seen.empty());
  for (const auto& e : g_seen) {
    EXPECT_EQ(e.display, d) << "an error of the hider's connection reached the process's handler";
  }
  EXPECT_EQ(g_seen.back().code, BadWindow);
  EXPECT_EQ(g_seen.size(), 1u);

  XDestroyWindow(d, app);
  XDestroyWindow(d, other);
  XDestroyWindow(d, bar);
  XCloseDisplay(d);
}

// The main window under Xvfb with openbox and real Chromium: a close request through
// WM_DELETE_WINDOW hides the window and keeps the page, showing brings it back, minimising is
// logged once.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/commands.h"
#include "shell/config.h"
#include "platform/linux/x11_window.h"
#include "app/services.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "shell/tray.h"
#include "webview/webview.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tv;
using nlohmann::json;

namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(WindowX11, CloseHidesKeepsThePageAndShowComesBack) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
  test::TempDir tmp{"tv-window"};
  test::Xvfb xvfb(true);
  ASSERT_TRUE(xvfb.ok());
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  log::Options lo;
  lo.logs_dir = tmp / "logs";
  lo.to_stdout = false;
  ASSERT_TRUE(log::init(lo));
  auto logtext = [&] { return test::read_file(tmp / "logs" / "Tellvane.log"); };

  auto app = shell::Builder()
                 .access_list(shell::build_access_list().value())
                 .invoke_handler(commands::make_dispatcher(services::command_bodies()))
                 .on_window_event(tray::handle_window_event)
                 .build()
                 .value();
  std::vector<std::string> events;
  for (const char* e : {"window-hidden", "window-shown"})
    app->listen(e, [&events, e](const shell::ojson&) { events.push_back(e); });

  webview::WebviewOptions o;
  o.data_dir = tmp.path();
  o.init_script = services::init_script(tv::Channel::Stable);
  o.browser_args = webview::split_args(tv::config::kAdditionalBrowserArgs);
  auto wv = webview::Webview::create(*app, o);
  ASSERT_TRUE(wv) << wv.error();
  auto view = wv.value();
  app->add_window(view);
  auto eval = [&](const std::string& expr) -> json {
    std::optional<Result<json>> out;
    view->evaluate(expr, [&](Result<json> r) { out = std::move(r); });
    app->pump_until([&] { return out.has_value(); }, std::chrono::seconds(10));
    return out && out->ok() ? out->value() : json("error");
  };
  ASSERT_TRUE(app->pump_until(
      [&] {
        return eval("document.readyState === 'complete' && location.origin") == json("http://tellvane.localhost");
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(eval("window.__count = 41"), json(41));

  auto ops = x11::X11Window::open(tray::window_changes(*app, "main"), view->browser_pid(), 400, 300);
  ASSERT_TRUE(ops) << ops.error();
  app->manage(std::make_shared<tray::MainWindow>(tray::MainWindow{ops.value()}));
  unsigned long win = 0;
  ASSERT_TRUE(app->pump_until([&] { return (win = ops.value()->window()) != 0 && ops.value()->is_visible().value(); },
                              std::chrono::seconds(15)));

  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  // The minimum size is on the window.
  XSizeHints* h = XAllocSizeHints();
  long supplied = 0;
  XGetWMNormalHints(d, win, h, &supplied);
  EXPECT_TRUE(h->flags & PMinSize);
  EXPECT_EQ(h->min_width, 400);
  XFree(h);

  // The window manager's close.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = win;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, win, False, NoEventMask, &e);
  XFlush(d);
  ASSERT_TRUE(app->pump_until([&] { return !events.empty(); }, std::chrono::seconds(15))) << logtext();
  EXPECT_EQ(events, std::vector<std::string>{"window-hidden"});
  EXPECT_TRUE(app->pump_until([&] { return !ops.value()->is_visible().value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(count(logtext(), "Janela escondida na bandeja (X, Alt+F4 ou barra de tarefas)"), 1u);
  EXPECT_EQ(eval("window.__count + 1"), json(42));  // the same page lives on

  tray::show_main_window(*app, "clique na bandeja");
  EXPECT_TRUE(app->pump_until([&] { return ops.value()->is_visible().value(); }, std::chrono::seconds(5)));
  app->pump_until([&] { return events.size() >= 2; }, std::chrono::seconds(5));
  EXPECT_EQ(events, (std::vector<std::string>{"window-hidden", "window-shown"}));
  EXPECT_EQ(count(logtext(), "Janela reaberta (clique na bandeja)"), 1u);

  // A second close works the same way.
  XSendEvent(d, win, False, NoEventMask, &e);
  XFlush(d);
  EXPECT_TRUE(app->pump_until([&] { return events.size() >= 3; }, std::chrono::seconds(15)));
  EXPECT_EQ(eval("window.__count"), json(41));
  tray::show_main_window(*app, "menu da bandeja");
  EXPECT_TRUE(app->pump_until([&] { return ops.value()->is_visible().value(); }, std::chrono::seconds(5)));

  // A reload key is not a close: the page reloads and the window stays.
  {
    XSetInputFocus(d, win, RevertToParent, CurrentTime);
    XKeyEvent k{};
    k.type = KeyPress;
    k.display = d;
    k.window = win;
    k.root = DefaultRootWindow(d);
    k.time = CurrentTime;
    k.same_screen = True;
    k.keycode = XKeysymToKeycode(d, XStringToKeysym("F5"));
    XSendEvent(d, win, True, KeyPressMask, reinterpret_cast<XEvent*>(&k));
    k.type = KeyRelease;
    XSendEvent(d, win, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
    XFlush(d);
    EXPECT_TRUE(
        app->pump_until([&] { return eval("typeof window.__count") == json("undefined"); }, std::chrono::seconds(10)));
    app->pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(events.size(), 4u);  // no window-hidden
    EXPECT_TRUE(ops.value()->is_visible().value());
    EXPECT_EQ(count(logtext(), "Janela escondida na bandeja"), 2u);
  }

  // Minimising: logged once however many reports follow.
  XIconifyWindow(d, win, DefaultScreen(d));
  XFlush(d);
  EXPECT_TRUE(app->pump_until([&] { return count(logtext(), "Janela minimizada") == 1; }, std::chrono::seconds(10)))
      << logtext();
  app->pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(count(logtext(), "Janela minimizada"), 1u);
  tray::show_main_window(*app, "clique na bandeja");
  EXPECT_TRUE(app->pump_until([&] { return count(logtext(), "Janela restaurada") == 1; }, std::chrono::seconds(10)))
      << logtext();
  XCloseDisplay(d);
  app.reset();
  view.reset();
  log::shutdown();
}

}  // namespace

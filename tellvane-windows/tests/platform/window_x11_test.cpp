// The main window under Xvfb with openbox and real Chromium, its tray a real StatusNotifierItem
// on a private session bus: with a tray host (a watcher of the test's own, speaking the protocol
// a tray host speaks) a close request through WM_DELETE_WINDOW hides the window and keeps the
// page; without one it minimises the window, which stays on the taskbar. What a dock shows of
// the window (class, title, icon) and the zoom keys are read from the real window.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/commands.h"
#include "app/services.h"
#include "platform/linux/sni.h"
#include "platform/linux/x11_window.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/tray.h"
#include "support/dbus_session.h"
#include "support/process.h"
#include "support/sni_watcher.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "webview/webview.h"

// Last: Xlib's macros (None, Bool, Status) clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tv;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

tray::Image solid(uint32_t side, uint8_t r, uint8_t g, uint8_t b) {
  tray::Image img{side, side, {}};
  for (uint32_t i = 0; i < side * side; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 255});
  return img;
}

// One window with its web view, its X11 operations and the tray, on a private display and bus.
struct Rig {
  test::TempDir tmp{"tv-window"};
  test::Xvfb xvfb{true};
  test::DbusSession bus{false};
  std::unique_ptr<shell::App> app;
  std::shared_ptr<webview::Webview> view;
  std::shared_ptr<x11::X11Window> ops;
  tray::QuitHandshake quit;
  std::vector<std::string> events;
  Display* d = nullptr;
  unsigned long win = 0;
  std::string error;

  Rig() {
    if (!xvfb.ok() || !bus.ok()) {
      error = "no display or bus";
      return;
    }
    bus.export_env();  // (it unsets DISPLAY)
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    log::Options lo;
    lo.logs_dir = tmp / "logs";
    lo.to_stdout = false;
    if (!log::init(lo)) error = "log";
    app = shell::Builder()
              .access_list(shell::build_access_list().value())
              .invoke_handler(commands::make_dispatcher(services::command_bodies()))
              .on_window_event(tray::handle_window_event)
              .build()
              .value();
    for (const char* e : {"window-hidden", "window-shown", "quit-requested"})
      app->listen(e, [this, e](const shell::ojson&) { events.push_back(e); });
    auto built = tray::build_tray(
        *app,
        [](tray::TrayDescription td) {
          return tray::make_sni_tray(std::move(td), g_main_context_get_thread_default());
        },
        "Tellvane", solid(32, 40, 90, 200), quit);
    if (!built) error = built.error();

    webview::WebviewOptions o;
    o.data_dir = tmp.path();
    o.init_script = services::init_script(tv::Channel::Stable);
    o.browser_args = webview::split_args(tv::config::kAdditionalBrowserArgs);
    auto wv = webview::Webview::create(*app, o);
    if (!wv) {
      error = wv.error();
      return;
    }
    view = wv.value();
    app->add_window(view);
    if (!app->pump_until(
            [&] {
              return eval("document.readyState === 'complete' && location.origin") == json("http://tellvane.localhost");
            },
            20s)) {
      error = "page did not load";
      return;
    }
    platform::WindowIdentity id;
    id.title = "Tellvane";
    id.wm_class = "Tellvane";
    id.icons = {solid(32, 40, 90, 200), solid(64, 40, 90, 200)};
    auto x = x11::X11Window::open(tray::window_changes(*app, "main"), view->browser_pid(), 400, 300, id);
    if (!x) {
      error = x.error();
      return;
    }
    ops = x.value();
    app->manage(std::make_shared<tray::MainWindow>(tray::MainWindow{ops}));
    if (!app->pump_until([&] { return (win = ops->window()) != 0 && ops->is_visible().value(); }, 15s))
      error = "window not shown";
    d = XOpenDisplay(xvfb.display().c_str());
  }
  ~Rig() {
    if (d) XCloseDisplay(d);
    ops.reset();
    app.reset();
    view.reset();
    log::shutdown();
  }

  json eval(const std::string& expr) {
    std::optional<Result<json>> out;
    view->evaluate(expr, [&](Result<json> r) { out = std::move(r); });
    app->pump_until([&] { return out.has_value(); }, 10s);
    return out && out->ok() ? out->value() : json("error");
  }
  std::string logtext() { return test::read_file(tmp / "logs" / "Tellvane.log"); }
  void pump(std::chrono::milliseconds ms) {
    app->pump_until([] { return false; }, ms);
  }
  // The window manager's close (the title bar's X, Alt+F4, the taskbar's close).
  void close() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, win, False, NoEventMask, &e);
    XFlush(d);
  }
  long wm_state() {
    Atom ws = XInternAtom(d, "WM_STATE", False), actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    long st = -1;  // no WM_STATE
    if (XGetWindowProperty(d, win, ws, 0, 2, False, ws, &actual, &format, &n, &after, &data) == Success && data &&
        n >= 1)
      st = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return st;
  }
  std::string text_prop(const char* name) {
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d, win, XInternAtom(d, name, False), 0, 1024, False, AnyPropertyType, &actual, &format, &n,
                           &after, &data) == Success &&
        data)
      out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
  }
  // Real input through the X server's test extension, as a keyboard and mouse would give it.
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    test::Process::Options o;
    o.env = {{"DISPLAY", xvfb.display()}};
    test::Process p(args, o);
    p.wait(10s);
  }
};

constexpr long kNormal = 1, kIconic = 3;

bool have_tools() { return access(kChromium, X_OK) == 0 && access("/usr/bin/xdotool", X_OK) == 0; }

TEST(WindowX11, WithATrayHostCloseHidesKeepsThePageAndShowComesBack) {
  if (!have_tools()) GTEST_SKIP() << "chromium or xdotool missing";
  Rig rig;
  ASSERT_EQ(rig.error, "");
  test::FakeWatcher watcher;
  ASSERT_TRUE(rig.app->pump_until([&] { return tray::tray_shown(*rig.app); }, 10s));
  EXPECT_EQ(rig.eval("window.__count = 41"), json(41));

  // The minimum size is on the window.
  XSizeHints* h = XAllocSizeHints();
  long supplied = 0;
  XGetWMNormalHints(rig.d, rig.win, h, &supplied);
  EXPECT_TRUE(h->flags & PMinSize);
  EXPECT_EQ(h->min_width, 400);
  XFree(h);

  rig.close();
  ASSERT_TRUE(rig.app->pump_until([&] { return !rig.events.empty(); }, 15s)) << rig.logtext();
  EXPECT_EQ(rig.events, std::vector<std::string>{"window-hidden"});
  EXPECT_TRUE(rig.app->pump_until([&] { return !rig.ops->is_visible().value(); }, 5s));
  EXPECT_EQ(count(rig.logtext(), "Janela escondida na bandeja (X, Alt+F4 ou barra de tarefas)"), 1u);
  EXPECT_EQ(rig.eval("window.__count + 1"), json(42));  // the same page lives on

  tray::show_main_window(*rig.app, "clique na bandeja");
  EXPECT_TRUE(rig.app->pump_until([&] { return rig.ops->is_visible().value(); }, 5s));
  rig.app->pump_until([&] { return rig.events.size() >= 2; }, 5s);
  EXPECT_EQ(rig.events, (std::vector<std::string>{"window-hidden", "window-shown"}));
  EXPECT_EQ(count(rig.logtext(), "Janela reaberta (clique na bandeja)"), 1u);

  // A reload key is not a close: the page reloads and the window stays.
  {
    XSetInputFocus(rig.d, rig.win, RevertToParent, CurrentTime);
    XKeyEvent k{};
    k.type = KeyPress;
    k.display = rig.d;
    k.window = rig.win;
    k.root = DefaultRootWindow(rig.d);
    k.time = CurrentTime;
    k.same_screen = True;
    k.keycode = XKeysymToKeycode(rig.d, XStringToKeysym("F5"));
    XSendEvent(rig.d, rig.win, True, KeyPressMask, reinterpret_cast<XEvent*>(&k));
    k.type = KeyRelease;
    XSendEvent(rig.d, rig.win, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&k));
    XFlush(rig.d);
    EXPECT_TRUE(rig.app->pump_until([&] { return rig.eval("typeof window.__count") == json("undefined"); }, 10s));
    rig.pump(300ms);
    EXPECT_EQ(rig.events.size(), 2u);  // no window-hidden
    EXPECT_TRUE(rig.ops->is_visible().value());
  }

  // Minimising: logged once however many reports follow.
  XIconifyWindow(rig.d, rig.win, DefaultScreen(rig.d));
  XFlush(rig.d);
  EXPECT_TRUE(rig.app->pump_until([&] { return count(rig.logtext(), "Janela minimizada") == 1; }, 10s))
      << rig.logtext();
  rig.pump(500ms);
  EXPECT_EQ(count(rig.logtext(), "Janela minimizada"), 1u);
  tray::show_main_window(*rig.app, "clique na bandeja");
  EXPECT_TRUE(rig.app->pump_until([&] { return count(rig.logtext(), "Janela restaurada") == 1; }, 10s))
      << rig.logtext();
}

TEST(WindowX11, WithoutATrayHostCloseMinimisesUntilATrayHostComes) {
  if (!have_tools()) GTEST_SKIP() << "chromium or xdotool missing";
  Rig rig;
  ASSERT_EQ(rig.error, "");
  rig.pump(500ms);
  ASSERT_FALSE(tray::tray_shown(*rig.app));
  EXPECT_EQ(rig.eval("window.__count = 7"), json(7));

  rig.close();
  ASSERT_TRUE(rig.app->pump_until([&] { return rig.wm_state() == kIconic; }, 15s)) << rig.logtext();
  EXPECT_TRUE(rig.ops->is_minimized().value());
  rig.pump(300ms);
  EXPECT_EQ(rig.events, std::vector<std::string>{});  // no window-hidden: the page shows no tray hint
  EXPECT_EQ(count(rig.logtext(), "Janela minimizada em vez de escondida: não há área de notificação"), 1u);
  EXPECT_EQ(count(rig.logtext(), "Janela escondida na bandeja"), 0u);
  EXPECT_EQ(rig.eval("window.__count"), json(7));

  // Back from the taskbar.
  tray::show_main_window(*rig.app, "barra de tarefas");
  ASSERT_TRUE(rig.app->pump_until([&] { return rig.wm_state() == kNormal; }, 10s));

  // A tray host comes: the tray's rule again.
  test::FakeWatcher watcher;
  ASSERT_TRUE(rig.app->pump_until([&] { return tray::tray_shown(*rig.app); }, 10s));
  EXPECT_FALSE(watcher.item().empty());
  rig.events.clear();
  rig.close();
  ASSERT_TRUE(rig.app->pump_until([&] { return !rig.events.empty(); }, 15s)) << rig.logtext();
  EXPECT_EQ(rig.events, std::vector<std::string>{"window-hidden"});
  EXPECT_TRUE(rig.app->pump_until([&] { return !rig.ops->is_visible().value(); }, 5s));
  EXPECT_NE(rig.wm_state(), kIconic);
}

TEST(WindowX11, ClassTitleIconAndNoZoomKeys) {
  if (!have_tools()) GTEST_SKIP() << "chromium or xdotool missing";
  Rig rig;
  ASSERT_EQ(rig.error, "");
  // The identity is kept by the window's event thread, which takes the window over in its own
  // time once it exists: up to its next look, 50 ms later, the browser's own instance name stands.
  rig.app->pump_until(
      [&] {
        XClassHint c{};
        if (!XGetClassHint(rig.d, rig.win, &c)) return false;
        bool ours = c.res_name && std::string_view(c.res_name) == "tellvane";
        XFree(c.res_name);
        XFree(c.res_class);
        return ours;
      },
      5s);
  XClassHint ch{};
  ASSERT_TRUE(XGetClassHint(rig.d, rig.win, &ch));
  EXPECT_STREQ(ch.res_name, "tellvane");
  EXPECT_STREQ(ch.res_class, "Tellvane");
  XFree(ch.res_name);
  XFree(ch.res_class);

  // The page's own title never reaches the window's.
  rig.eval("document.title = 'Sala geral - outra coisa'");
  rig.pump(500ms);
  EXPECT_EQ(rig.text_prop("_NET_WM_NAME"), "Tellvane");
  EXPECT_EQ(rig.text_prop("WM_NAME"), "Tellvane");

  // _NET_WM_ICON: the 32 and the 64 pixel images, ARGB, not the page's favicon.
  {
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    ASSERT_EQ(XGetWindowProperty(rig.d, rig.win, XInternAtom(rig.d, "_NET_WM_ICON", False), 0, 1 << 20, False,
                                 XA_CARDINAL, &actual, &format, &n, &after, &data),
              Success);
    ASSERT_TRUE(data);
    const long* v = reinterpret_cast<long*>(data);
    std::vector<std::pair<long, long>> sizes;
    size_t bad = 0;
    for (size_t i = 0; i + 2 <= n;) {
      long w = v[i], h = v[i + 1];
      sizes.emplace_back(w, h);
      for (long p = 0; p < w * h && i + 2 + size_t(p) < n; ++p)
        if ((unsigned long)(v[i + 2 + p]) % (1ul << 32) != 0xff285ac8ul) ++bad;  // Xlib widens to long
      i += 2 + size_t(w * h);
    }
    XFree(data);
    EXPECT_EQ(sizes, (std::vector<std::pair<long, long>>{{32, 32}, {64, 64}}));
    EXPECT_EQ(bad, 0u);
  }

  // Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl+wheel leave the zoom alone; the page still has the keys.
  rig.eval("window.__keys = []; addEventListener('keydown', (e) => __keys.push(e.key)); 0");
  ASSERT_EQ(rig.eval("devicePixelRatio"), json(1));
  rig.xdotool(
      {"key", "--window", std::to_string(rig.win), "ctrl+plus", "ctrl+equal", "ctrl+KP_Add", "ctrl+minus", "ctrl+0"});
  rig.xdotool({"mousemove", "--window", std::to_string(rig.win), "300", "300", "keydown", "ctrl", "click", "4", "click",
               "4", "keyup", "ctrl"});
  rig.pump(700ms);
  EXPECT_EQ(rig.eval("devicePixelRatio"), json(1));
  EXPECT_EQ(rig.eval("visualViewport.scale"), json(1));
  EXPECT_EQ(rig.eval("__keys.filter((k) => k !== 'Control' && k !== 'Shift').join(' ')"), json("+ = + - 0"));
}

}  // namespace

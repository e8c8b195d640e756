/*
 * Finds the top-level X11 window of a browser process by its pid and lets the program show, hide,
 * minimise, restore and focus it. Two connections share the work: the public operations use one
 * under a mutex, while a background thread uses the other to report state changes and put back the
 * title, class and icons when the browser overwrites them. Operations send a request to the window
 * manager, then poll until its effect shows or a second has passed. Each side searches for the
 * window by itself.
 */
#include "platform/linux/x11_window.h"

#include "platform/linux/x11_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tv::x11 {

namespace {
// The state value a window manager stores in WM_STATE for an iconified window (ICCCM).
constexpr long kIconicState = 3;
// The title the window keeps, in each property a window manager or dock may show.
constexpr const char* kTitleProps[] = {"_NET_WM_NAME", "WM_NAME", "_NET_WM_ICON_NAME", "WM_ICON_NAME"};
}  // namespace

// Everything behind X11Window. `dpy` and `win` belong to the operations and are used under `mu`;
// once the thread runs, `ev_dpy` is its alone. The atoms, pid, sizes and identity are filled in
// before the thread starts and only read afterwards, so they need no lock.
struct X11Window::Impl {
  // Called on the event thread without `mu` held, so it may call the window's operations.
  std::function<void()> changed;
  pid_t pid = 0;
  int min_w = 0, min_h = 0;
  platform::WindowIdentity identity;
  std::mutex mu;  // the operations' connection
  Display* dpy = nullptr;
  Window win = 0;
  Atom net_wm_pid = 0, wm_client_leader = 0, wm_state = 0, net_wm_state = 0, net_hidden = 0, net_active = 0,
       wm_change_state = 0;
  // The event thread's own connection.
  Display* ev_dpy = nullptr;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};

  // The order matters: the flag and the pipe byte wake the thread, the join ends its use of
  // `ev_dpy`, and only then are the connections and pipe closed. The last reference must not be
  // dropped inside `changed`, because the thread would then be joining itself.
  ~Impl() {
    stop = true;
    if (stop_pipe[1] >= 0) (void)!::write(stop_pipe[1], "x", 1);
    if (thread.joinable()) thread.join();
    for (Display* d : {ev_dpy, dpy})
      if (d) {
        // The connection is still registered while it closes, so errors that arrive during the
        // close are dropped too.
        XCloseDisplay(d);
        x11::disown_errors(d);
      }
    for (int fd : stop_pipe)
      if (fd >= 0) ::close(fd);
  }

  // Reads the first value of a 32-bit property of the given type. A missing property, another type
  // or a vanished window gives false and leaves `out` as it was.
  bool prop_card(Display* d, Window w, Atom prop, Atom type, long& out) {
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) != Success) return false;
    bool ok = data && n >= 1 && format == 32;
    // Xlib returns format 32 data as an array of longs, 8 bytes each on 64-bit systems, so reading
    // it as 32-bit integers would be wrong.
    if (ok) out = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return ok;
  }

  // Depth-first over the tree for a window with our pid, a class and WM_STATE-able size.
  Window search(Display* d, Window w) {
    long p = 0;
    long leader = 0;
    // The browser's client leader (its own leader, never mapped) carries the pid and class too.
    if (w != DefaultRootWindow(d) && prop_card(d, w, net_wm_pid, XA_CARDINAL, p) && p == pid &&
        !(prop_card(d, w, wm_client_leader, XA_WINDOW, leader) && Window(leader) == w)) {
      XClassHint ch{};
      if (XGetClassHint(d, w, &ch)) {
        if (ch.res_name) XFree(ch.res_name);
        if (ch.res_class) XFree(ch.res_class);
        XWindowAttributes a;
        // Input-only windows and override-redirect ones, such as menus and tooltips, are passed
        // over; the search then goes on into their children.
        if (XGetWindowAttributes(d, w, &a) && a.c_class == InputOutput && !a.override_redirect) return w;
      }
    }
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    // A window destroyed during the walk fails here and counts as an empty subtree, so the search
    // carries on with its siblings.
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = search(d, kids[i]);
    if (kids) XFree(kids);
    return found;
  }

  // Nothing is done when neither minimum is positive; otherwise both are written, so 800 and 0
  // sets a width of 800 and a height of 0. The current hints are read first so that the browser's
  // other hints survive the write.
  void set_min_size(Display* d, Window w) {
    if (min_w <= 0 && min_h <= 0) return;
    XSizeHints* h = XAllocSizeHints();
    long supplied = 0;
    XGetWMNormalHints(d, w, h, &supplied);
    if (!(h->flags & PMinSize) || h->min_width != min_w || h->min_height != min_h) {
      h->flags |= PMinSize;
      h->min_width = min_w;
      h->min_height = min_h;
      XSetWMNormalHints(d, w, h);
    }
    XFree(h);
  }

  // Needs `mu` held. The first hit stays in `win`, so later calls skip the walk, and a window that
  // is withdrawn or hidden afterwards is still reachable. Until the browser has made its window,
  // each call searches again and returns the error.
  Result<Window> find() {
    if (win) return win;
    win = search(dpy, DefaultRootWindow(dpy));
    if (!win) return err("janela do navegador não encontrada");
    set_min_size(dpy, win);
    XFlush(dpy);
    return win;
  }

  // The text property's bytes, or nothing.
  std::optional<std::string> read_text(Display* d, Window w, Atom prop) {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so 4096 reads up to 16384 bytes.
    if (XGetWindowProperty(d, w, prop, 0, 4096, False, AnyPropertyType, &actual, &format, &n, &after, &data) !=
            Success ||
        !data)
      return std::nullopt;
    std::optional<std::string> out;
    if (format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }

  // Whether the 32-bit property holds exactly `want`.
  bool prop_is(Display* d, Window w, Atom prop, const std::vector<long>& want) {
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for one value more than expected so that a longer property shows up: with 3 wanted and
    // 5 stored, 4 come back and the sizes differ.
    if (XGetWindowProperty(d, w, prop, 0, long(want.size()) + 1, False, AnyPropertyType, &actual, &format, &n, &after,
                           &data) != Success ||
        !data)
      return false;
    bool same = format == 32 && n == want.size() && after == 0;
    // Xlib hands 32-bit values as longs, sign-extended: compared as the values that were set.
    for (unsigned long i = 0; same && i < n; ++i)
      same = static_cast<uint32_t>(reinterpret_cast<long*>(data)[i]) == static_cast<uint32_t>(want[i]);
    XFree(data);
    return same;
  }

  // Writes the title and the icons where the browser put its own (on its own connection `d`).
  void keep_identity(Display* d, Window w) {
    if (!identity.wm_class.empty()) {
      std::string instance = identity.wm_class;
      // The instance name is the class in lower case: "MyApp" gives "myapp" and "MyApp".
      for (char& c : instance) c = char(std::tolower(static_cast<unsigned char>(c)));
      XClassHint ch{};
      bool same = false;
      if (XGetClassHint(d, w, &ch)) {
        same = ch.res_name && ch.res_class && instance == ch.res_name && identity.wm_class == ch.res_class;
        if (ch.res_name) XFree(ch.res_name);
        if (ch.res_class) XFree(ch.res_class);
      }
      if (!same) {
        XClassHint want{instance.data(), identity.wm_class.data()};
        XSetClassHint(d, w, &want);
      }
    }
    const auto& title = identity.title;
    if (!title.empty()) {
      Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
      for (const char* name : kTitleProps) {
        Atom a = XInternAtom(d, name, False);
        if (read_text(d, w, a) == title) continue;
        XChangeProperty(d, w, a, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                        int(title.size()));
      }
    }
    if (!icons.empty()) {
      Atom a = XInternAtom(d, "_NET_WM_ICON", False);
      if (!prop_is(d, w, a, icons))
        XChangeProperty(d, w, a, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(icons.data()),
                        int(icons.size()));
    }
    XFlush(d);
  }

  // _NET_WM_ICON: width, height, then ARGB pixels, for each size; one long per value.
  std::vector<long> icons;
  // Runs once, before the thread starts. An image whose byte count does not match its dimensions,
  // or whose width is 0, is skipped. A 1x1 image with the RGBA bytes 11 22 33 FF (hex) becomes the
  // three values 1, 1 and FF112233.
  void pack_icons() {
    for (const auto& img : identity.icons) {
      if (img.rgba.size() != size_t(img.width) * img.height * 4 || img.width == 0) continue;
      icons.push_back(long(img.width));
      icons.push_back(long(img.height));
      for (size_t i = 0; i < img.rgba.size(); i += 4)
        icons.push_back(long((unsigned long)img.rgba[i + 3] << 24 | (unsigned long)img.rgba[i] << 16 |
                             (unsigned long)img.rgba[i + 1] << 8 | img.rgba[i + 2]));
    }
  }

  // Sends a request about `w` to the root window, where the window manager listens through the
  // substructure masks. It uses `dpy`, so the caller holds `mu`.
  void client_message(Window w, Atom type, long a0, long a1 = 0) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // Either sign is enough: the iconic state in WM_STATE, or the hidden atom among the first 64
  // entries of _NET_WM_STATE.
  bool minimized(Window w) {
    long st = 0;
    // WM_STATE is the name of both the property and its type, hence the same atom twice.
    if (prop_card(dpy, w, wm_state, wm_state, st) && st == kIconicState) return true;
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    bool hidden = false;
    if (XGetWindowProperty(dpy, w, net_wm_state, 0, 64, False, XA_ATOM, &actual, &format, &n, &after, &data) ==
            Success &&
        data) {
      for (unsigned long i = 0; i < n; ++i)
        if (reinterpret_cast<Atom*>(data)[i] == net_hidden) hidden = true;
      XFree(data);
    }
    return hidden;
  }

  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable;
  }

  // The window the window manager names as active, or 0 when it names none; 0 never equals a
  // window that was found.
  Window active_window() {
    long w = 0;
    return prop_card(dpy, DefaultRootWindow(dpy), net_active, XA_WINDOW, w) ? Window(w) : 0;
  }

  // The window manager answers a request in its own time: up to a second for `done`.
  bool settle(const std::function<bool()>& done) {
    // 100 rounds of 10 ms. `mu` stays held throughout, so other operations wait behind this one.
    for (int i = 0; i < 100; ++i) {
      XSync(dpy, False);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits up to `ms` for the stop pipe; true when stopping.
  bool stopping(int ms) {
    pollfd p{stop_pipe[0], POLLIN, 0};
    // The byte written at shutdown is never read, so the pipe stays readable and later polls
    // return at once.
    return stop || ::poll(&p, 1, ms) > 0;
  }

  // The event thread: finds the browser's window as soon as it exists (the window manager may
  // map it any moment), then follows its state and keeps its identity.
  void start_events() {
    ev_dpy = XOpenDisplay(nullptr);
    // Without a second connection or a pipe no thread starts: the operations still work through
    // their own search, but `changed` is not called and the identity is not applied.
    if (!ev_dpy || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    x11::own_errors(ev_dpy);  // windows looked at may be gone meanwhile
    pack_icons();
    thread = std::thread([this] {
      Window w = 0;
      // Tries every 50 ms for the first 100 rounds, about five seconds, then every half second
      // until the window appears or shutdown begins.
      for (int i = 0; !(w = search(ev_dpy, DefaultRootWindow(ev_dpy))); ++i)
        if (stopping(i < 100 ? 50 : 500)) return;
      // Events are selected before the first writes, so a change the browser makes right after
      // them is still noticed.
      XSelectInput(ev_dpy, w, StructureNotifyMask | PropertyChangeMask);
      set_min_size(ev_dpy, w);
      keep_identity(ev_dpy, w);
      std::vector<Atom> kept = {XA_WM_CLASS, XInternAtom(ev_dpy, "_NET_WM_ICON", False)};
      for (const char* name : kTitleProps) kept.push_back(XInternAtom(ev_dpy, name, False));
      while (!stop) {
        bool identity_touched = false;
        // Drains the queue before sleeping, because poll sees only the socket and not events Xlib
        // has already read. Several property changes in one batch lead to a single identity check.
        while (XPending(ev_dpy)) {
          XEvent e;
          XNextEvent(ev_dpy, &e);
          bool report =
              e.type == ConfigureNotify || e.type == MapNotify || e.type == UnmapNotify ||
              (e.type == PropertyNotify && (e.xproperty.atom == wm_state || e.xproperty.atom == net_wm_state));
          if (e.type == PropertyNotify)
            for (Atom a : kept) identity_touched |= e.xproperty.atom == a;
          if (e.type == MapNotify) identity_touched = true;
          if (report && changed) changed();
        }
        if (identity_touched) keep_identity(ev_dpy, w);
        pollfd fds[2] = {{ConnectionNumber(ev_dpy), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        // The replies read in keep_identity can bring events into Xlib's queue without leaving the
        // socket readable; the one-second limit bounds how long those wait.
        if (::poll(fds, 2, 1000) < 0) break;
        if (fds[1].revents) break;
      }
    });
  }
};

X11Window::X11Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Window::~X11Window() = default;

// Succeeds once the display is open, without waiting for the browser's window; operations called
// too early return find()'s error. The atoms must be interned before start_events, since the
// thread's search reads them immediately.
Result<std::shared_ptr<X11Window>> X11Window::open(std::function<void()> changed, pid_t browser_pid, int min_width,
                                                   int min_height, platform::WindowIdentity identity) {
  auto impl = std::make_unique<Impl>();
  impl->changed = std::move(changed);
  impl->identity = std::move(identity);
  impl->pid = browser_pid;
  impl->min_w = min_width;
  impl->min_h = min_height;
  impl->dpy = XOpenDisplay(nullptr);
  if (!impl->dpy) return err("não foi possível abrir o display X");
  x11::own_errors(impl->dpy);
  Display* d = impl->dpy;
  impl->net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  impl->wm_client_leader = XInternAtom(d, "WM_CLIENT_LEADER", False);
  impl->wm_state = XInternAtom(d, "WM_STATE", False);
  impl->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  impl->net_hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  impl->net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  impl->wm_change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  impl->start_events();
  return std::shared_ptr<X11Window>(new X11Window(std::move(impl)));
}

// The window's id, or 0 while it has not been found.
unsigned long X11Window::window() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  return w ? w.value() : 0;
}

Result<bool> X11Window::is_minimized() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  return impl_->minimized(w.value());
}

Result<bool> X11Window::is_visible() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  XWindowAttributes a;
  if (!XGetWindowAttributes(impl_->dpy, w.value(), &a)) return err("atributos da janela indisponíveis");
  // A compositing window manager (mutter) keeps a minimised window mapped.
  return a.map_state == IsViewable && !impl_->minimized(w.value());
}

Result<void> X11Window::hide() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  // Withdrawing unmaps the window and also sends the root a synthetic UnmapNotify, so the window
  // manager lets go of it even if it was already unmapped, as an iconified window can be.
  XWithdrawWindow(impl_->dpy, w.value(), DefaultScreen(impl_->dpy));
  if (!impl_->settle([&] { return !impl_->viewable(w.value()); })) return err("a janela continua na tela");
  return {};
}

Result<void> X11Window::show() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  XMapRaised(impl_->dpy, w.value());
  if (!impl_->settle([&] { return impl_->viewable(w.value()); }))
    return err("o gerenciador de janelas não mostrou a janela");
  return {};
}

// Does nothing to a window that is not minimised.
Result<void> X11Window::unminimize() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  if (impl_->minimized(w.value())) {
    XMapRaised(impl_->dpy, w.value());
    // Mapping has no effect on a window that was kept mapped while minimised, so activation is
    // requested as well. The 1 marks the request as coming from an application.
    impl_->client_message(w.value(), impl_->net_active, 1, CurrentTime);
    if (!impl_->settle([&] { return !impl_->minimized(w.value()); }))
      return err("o gerenciador de janelas não restaurou a janela");
  }
  XFlush(impl_->dpy);
  return {};
}

Result<void> X11Window::minimize() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  // This only asks the window manager; zero means the request could not be sent, and settle() then
  // checks that it was carried out.
  if (!XIconifyWindow(impl_->dpy, w.value(), DefaultScreen(impl_->dpy))) return err("a janela não pôde ser minimizada");
  if (!impl_->settle([&] { return impl_->minimized(w.value()); }))
    return err("o gerenciador de janelas não minimizou a janela");
  return {};
}

Result<void> X11Window::set_focus() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  impl_->client_message(w.value(), impl_->net_active, 1, CurrentTime);
  // A window manager may refuse focus, so success is reported only once the root window names this
  // window as active.
  if (!impl_->settle([&] { return impl_->active_window() == w.value(); }))
    return err("o gerenciador de janelas não deu o foco à janela");
  return {};
}

}  // namespace tv::x11

namespace tv::platform {

// Gives the caller the window through the tray::WindowOps interface; the shared pointer owns the
// connections and the event thread, which end with its last copy.
Result<std::shared_ptr<tray::WindowOps>> open_main_window(pid_t browser_pid, int min_width, int min_height,
                                                          std::function<void()> changed, WindowIdentity identity) {
  auto w = x11::X11Window::open(std::move(changed), browser_pid, min_width, min_height, std::move(identity));
  if (!w) return err(w.error());
  return std::shared_ptr<tray::WindowOps>(w.value());
}

}  // namespace tv::platform

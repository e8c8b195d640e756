#include "platform/linux/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

namespace tv::x11 {

namespace {
constexpr long kIconicState = 3;
}

struct X11Window::Impl {
  std::function<void()> changed;
  pid_t pid = 0;
  int min_w = 0, min_h = 0;
  std::mutex mu;  // the operations' connection
  Display* dpy = nullptr;
  Window win = 0;
  Atom net_wm_pid = 0, wm_state = 0, net_wm_state = 0, net_hidden = 0, net_active = 0, wm_change_state = 0;
  // The event thread's own connection.
  Display* ev_dpy = nullptr;
  int stop_pipe[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};

  ~Impl() {
    stop = true;
    if (stop_pipe[1] >= 0) (void)!::write(stop_pipe[1], "x", 1);
    if (thread.joinable()) thread.join();
    if (ev_dpy) XCloseDisplay(ev_dpy);
    if (dpy) XCloseDisplay(dpy);
    for (int fd : stop_pipe)
      if (fd >= 0) ::close(fd);
  }

  bool prop_card(Display* d, Window w, Atom prop, Atom type, long& out) {
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) != Success) return false;
    bool ok = data && n >= 1 && format == 32;
    if (ok) out = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return ok;
  }

  // Depth-first over the tree for a window with our pid, a class and WM_STATE-able size.
  Window search(Window w) {
    long p = 0;
    if (w != DefaultRootWindow(dpy) && prop_card(dpy, w, net_wm_pid, XA_CARDINAL, p) && p == pid) {
      XClassHint ch{};
      if (XGetClassHint(dpy, w, &ch)) {
        if (ch.res_name) XFree(ch.res_name);
        if (ch.res_class) XFree(ch.res_class);
        XWindowAttributes a;
        if (XGetWindowAttributes(dpy, w, &a) && a.c_class == InputOutput && !a.override_redirect) return w;
      }
    }
    Window root, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &kids, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = search(kids[i]);
    if (kids) XFree(kids);
    return found;
  }

  Result<Window> find() {
    if (win) return win;
    win = search(DefaultRootWindow(dpy));
    if (!win) return err("janela do navegador não encontrada");
    if (min_w > 0 || min_h > 0) {
      XSizeHints* h = XAllocSizeHints();
      long supplied = 0;
      XGetWMNormalHints(dpy, win, h, &supplied);
      h->flags |= PMinSize;
      h->min_width = min_w;
      h->min_height = min_h;
      XSetWMNormalHints(dpy, win, h);
      XFree(h);
    }
    XFlush(dpy);
    start_events(win);
    return win;
  }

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

  bool minimized(Window w) {
    long st = 0;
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

  void start_events(Window w) {
    if (thread.joinable()) return;
    ev_dpy = XOpenDisplay(nullptr);
    if (!ev_dpy || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    XSelectInput(ev_dpy, w, StructureNotifyMask | PropertyChangeMask);
    XFlush(ev_dpy);
    thread = std::thread([this] {
      Atom ws = XInternAtom(ev_dpy, "WM_STATE", False), nws = XInternAtom(ev_dpy, "_NET_WM_STATE", False);
      while (!stop) {
        while (XPending(ev_dpy)) {
          XEvent e;
          XNextEvent(ev_dpy, &e);
          bool report = e.type == ConfigureNotify || e.type == MapNotify || e.type == UnmapNotify ||
                        (e.type == PropertyNotify && (e.xproperty.atom == ws || e.xproperty.atom == nws));
          if (report && changed) changed();
        }
        pollfd fds[2] = {{ConnectionNumber(ev_dpy), POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0) break;
        if (fds[1].revents) break;
      }
    });
  }
};

X11Window::X11Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Window::~X11Window() = default;

Result<std::shared_ptr<X11Window>> X11Window::open(std::function<void()> changed, pid_t browser_pid, int min_width,
                                                   int min_height) {
  auto impl = std::make_unique<Impl>();
  impl->changed = std::move(changed);
  impl->pid = browser_pid;
  impl->min_w = min_width;
  impl->min_h = min_height;
  impl->dpy = XOpenDisplay(nullptr);
  if (!impl->dpy) return err("não foi possível abrir o display X");
  Display* d = impl->dpy;
  impl->net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  impl->wm_state = XInternAtom(d, "WM_STATE", False);
  impl->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  impl->net_hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  impl->net_active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  impl->wm_change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  return std::shared_ptr<X11Window>(new X11Window(std::move(impl)));
}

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
  return a.map_state == IsViewable;
}

Result<void> X11Window::hide() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  XWithdrawWindow(impl_->dpy, w.value(), DefaultScreen(impl_->dpy));
  XFlush(impl_->dpy);
  return {};
}

Result<void> X11Window::show() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  XMapRaised(impl_->dpy, w.value());
  XFlush(impl_->dpy);
  return {};
}

Result<void> X11Window::unminimize() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  if (impl_->minimized(w.value())) {
    XMapRaised(impl_->dpy, w.value());
    impl_->client_message(w.value(), impl_->net_active, 1, CurrentTime);
  }
  XFlush(impl_->dpy);
  return {};
}

Result<void> X11Window::minimize() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  if (!XIconifyWindow(impl_->dpy, w.value(), DefaultScreen(impl_->dpy))) return err("a janela não pôde ser minimizada");
  XFlush(impl_->dpy);
  return {};
}

Result<void> X11Window::set_focus() {
  std::lock_guard lk(impl_->mu);
  auto w = impl_->find();
  if (!w) return err(w.error());
  impl_->client_message(w.value(), impl_->net_active, 1, CurrentTime);
  XFlush(impl_->dpy);
  return {};
}

}  // namespace tv::x11

namespace tv::platform {

Result<std::shared_ptr<tray::WindowOps>> open_main_window(pid_t browser_pid, int min_width, int min_height,
                                                          std::function<void()> changed) {
  auto w = x11::X11Window::open(std::move(changed), browser_pid, min_width, min_height);
  if (!w) return err(w.error());
  return std::shared_ptr<tray::WindowOps>(w.value());
}

}  // namespace tv::platform

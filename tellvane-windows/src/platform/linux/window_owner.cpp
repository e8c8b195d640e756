// X11 backing of the window-to-process lookup, on a connection of its own per call (xcb: an
// error comes back with its request and touches no other connection of the process).
#include "platform/window_owner.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace tv::platform {

namespace {

// How deep a frame may nest its client (openbox: frame > client; others add a level or two).
constexpr int kMaxDepth = 4;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c) xcb_disconnect(c);
  }
};

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Whether `w` carries `prop` at all, and its first 32-bit value when it is one.
bool property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, std::optional<std::uint32_t>* value) {
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), &e));
  std::free(e);
  if (!r || r->type == XCB_ATOM_NONE) return false;
  if (value && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4) {
    std::uint32_t v;
    std::memcpy(&v, xcb_get_property_value(r.get()), 4);
    *value = v;
  }
  return true;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), &e));
  std::free(e);
  if (!r) return {};
  auto* first = xcb_query_tree_children(r.get());
  return std::vector<xcb_window_t>(first, first + xcb_query_tree_children_length(r.get()));
}

struct Atoms {
  xcb_atom_t pid = XCB_ATOM_NONE;
  xcb_atom_t wm_state = XCB_ATOM_NONE;
};

// The client window at or under `w` (the one the window manager marked with WM_STATE), the
// topmost first: a frame holds its client among its children.
std::optional<xcb_window_t> client_window(xcb_connection_t* c, xcb_window_t w, const Atoms& a, int depth) {
  if (property(c, w, a.wm_state, nullptr)) return w;
  if (depth >= kMaxDepth) return std::nullopt;
  auto kids = children(c, w);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it)
    if (auto found = client_window(c, *it, a, depth + 1)) return found;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> window_process_id(std::int64_t window) {
  if (window <= 0 || window > 0xFFFFFFFFll) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  Connection conn;
  conn.c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(conn.c)) return std::nullopt;
  auto w = static_cast<xcb_window_t>(window);
  {
    // Not a window (or gone): an error instead of attributes.
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(conn.c, xcb_get_window_attributes(conn.c, w), &e));
    std::free(e);
    if (!r) return std::nullopt;
  }
  Atoms a{atom(conn.c, "_NET_WM_PID"), atom(conn.c, "WM_STATE")};
  if (a.pid == XCB_ATOM_NONE) return std::nullopt;  // no client ever declared a process
  std::optional<std::uint32_t> pid;
  if (property(conn.c, w, a.pid, &pid)) return pid && *pid != 0 ? pid : std::nullopt;
  if (a.wm_state == XCB_ATOM_NONE) return std::nullopt;
  auto client = client_window(conn.c, w, a, 0);
  if (!client || *client == w) return std::nullopt;
  if (property(conn.c, *client, a.pid, &pid) && pid && *pid != 0) return pid;
  return std::nullopt;
}

}  // namespace tv::platform

#pragma once
// The desktop session the web view's window goes to, read from the environment the host was
// started in: an X server, a Wayland compositor with its X server, a Wayland compositor alone,
// or nothing. It decides the browser's platform and the session type the browser is given
// (its screen capturer follows that, not its platform).
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tv::platform {

struct DisplaySession {
  enum class Kind {
    X11,       // an X server and no Wayland compositor
    XWayland,  // a Wayland session with its X server: the window on X11, capture by the desktop portal
    Wayland,   // a Wayland compositor without an X server: the window on Wayland
    None,      // neither: the browser cannot open a window
  };
  Kind kind = Kind::None;
  std::string display;         // the X display's name
  std::string wayland_socket;  // the compositor's socket, absolute; empty when none is reachable

  // The browser's --ozone-platform value, empty for None.
  std::string ozone_platform() const;
  // Variables the browser runs with in place of the environment's.
  std::vector<std::pair<std::string, std::string>> browser_environment() const;
  // One line for the log.
  std::string describe() const;
};

using EnvLookup = std::function<const char*(const char*)>;
// A compositor's socket counts only when it exists (a name relative to the runtime folder is
// looked up there). `env` defaults to the process's environment.
DisplaySession display_session(const EnvLookup& env);
DisplaySession display_session();

}  // namespace tv::platform

#include "platform/display.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tv::platform {

namespace {

std::string env_text(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return v ? std::string(v) : std::string();
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

DisplaySession display_session(const EnvLookup& env) {
  DisplaySession s;
  s.display = env_text(env, "DISPLAY");
  const std::string type = env_text(env, "XDG_SESSION_TYPE");
  std::string name = env_text(env, "WAYLAND_DISPLAY");
  // A Wayland session without the variable: clients take the compositor's default name.
  if (name.empty() && type == "wayland") name = "wayland-0";
  if (!name.empty()) {
    std::string path = name;
    if (name.front() != '/') {
      const std::string runtime = env_text(env, "XDG_RUNTIME_DIR");
      path = runtime.empty() ? std::string() : runtime + "/" + name;
    }
    if (is_socket(path)) s.wayland_socket = path;
  }
  using K = DisplaySession::Kind;
  // An X server in a session that says it is Wayland is its XWayland, even when the compositor's
  // socket is out of reach from here (another runtime folder).
  if (!s.display.empty()) s.kind = (type == "wayland" || !s.wayland_socket.empty()) ? K::XWayland : K::X11;
  else s.kind = s.wayland_socket.empty() ? K::None : K::Wayland;
  return s;
}

DisplaySession display_session() {
  return display_session([](const char* name) { return std::getenv(name); });
}

std::string DisplaySession::ozone_platform() const {
  switch (kind) {
    case Kind::X11:
    case Kind::XWayland:
      return "x11";
    case Kind::Wayland:
      return "wayland";
    case Kind::None:
      break;
  }
  return "";
}

std::vector<std::pair<std::string, std::string>> DisplaySession::browser_environment() const {
  // Chromium picks its screen capturer from the session type: on XWayland its X11 capturer
  // sees only black, the desktop portal sees the screen.
  if (kind == Kind::XWayland || kind == Kind::Wayland) return {{"XDG_SESSION_TYPE", "wayland"}};
  return {};
}

std::string DisplaySession::describe() const {
  switch (kind) {
    case Kind::X11:
      return "X11 (DISPLAY " + display + ")";
    case Kind::XWayland:
      return "Wayland com XWayland (DISPLAY " + display +
             "): janela no X11, captura de tela pelo portal da área de trabalho";
    case Kind::Wayland:
      return "Wayland (" + wayland_socket + ", sem DISPLAY): janela no Wayland, captura de tela pelo portal";
    case Kind::None:
      break;
  }
  return "nenhuma (DISPLAY vazio e nenhum compositor Wayland em WAYLAND_DISPLAY)";
}

}  // namespace tv::platform

// The desktop session read from the environment: its kind, the compositor's socket, and the
// browser's platform and session type that follow from it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/display.h"
#include "support/temp_dir.h"
#include "webview/browser.h"

using namespace tv;

namespace {

// A listening UNIX socket at `path`, as a compositor's; closed with the object.
struct SocketFile {
  // Binds and listens for real, so the path becomes a socket in the file system and not just a
  // name. bind creates only the last part of the path: the folder has to exist first, or ok stays
  // false.
  explicit SocketFile(const std::filesystem::path& path) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path has to fit sun_path, 108 bytes on Linux with the terminator; snprintf cuts a longer
    // one short and the socket would lie under another name.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  }
  // Closing the descriptor leaves the socket's entry in the folder.
  ~SocketFile() { close(fd); }
  int fd = -1;
  bool ok = false;
};

}  // namespace

TEST(DisplaySession, KindAndBrowserPlatformFromTheEnvironment) {
  test::TempDir tmp("tv-session");
  std::filesystem::create_directories(tmp / "run");
  SocketFile compositor(tmp / "run" / "wayland-7");
  ASSERT_TRUE(compositor.ok);
  // This name exists but is a plain file, so the case that uses it tells a check for a socket from
  // a check for mere existence.
  test::write_file(tmp / "run" / "not-a-socket", "x");
  const std::string run = (tmp / "run").string();
  const std::string socket = run + "/wayland-7";
  using K = platform::DisplaySession::Kind;
  // One environment and what has to follow from it. An empty socket means none was found, an empty
  // platform means the browser gets no platform flag, and an empty session_type means nothing is
  // added to its environment.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    K kind;
    std::string socket;
    std::string platform, session_type;
  };
  const std::vector<Case> cases = {
      {"an X11 desktop", {{"DISPLAY", ":3"}, {"XDG_SESSION_TYPE", "x11"}}, K::X11, "", "x11", ""},
      {"X11 without a session type", {{"DISPLAY", ":3"}}, K::X11, "", "x11", ""},
      {"a Wayland session with XWayland",
       {{"DISPLAY", ":3"}, {"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", run}},
       K::XWayland,
       socket,
       "x11",
       "wayland"},
      // Started from a console: the variable says tty, the compositor is there all the same.
      {"a compositor without the session type",
       {{"DISPLAY", ":3"}, {"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_SESSION_TYPE", "tty"}, {"XDG_RUNTIME_DIR", run}},
       K::XWayland,
       socket,
       "x11",
       "wayland"},
      // Another runtime folder (a second client): the name points nowhere, the session is Wayland.
      {"a relative name into another runtime folder",
       {{"DISPLAY", ":3"},
        {"WAYLAND_DISPLAY", "wayland-7"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_RUNTIME_DIR", run + "/elsewhere"}},
       K::XWayland,
       "",
       "x11",
       "wayland"},
      {"Wayland without an X server",
       {{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", run}},
       K::Wayland,
       socket,
       "wayland",
       "wayland"},
      {"an absolute name in any runtime folder",
       {{"WAYLAND_DISPLAY", socket}, {"XDG_RUNTIME_DIR", "/nowhere"}},
       K::Wayland,
       socket,
       "wayland",
       "wayland"},
      {"the default name of a Wayland session",
       {{"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", run}},
       K::None,
       "",
       "",
       ""},
      {"a name that is no socket",
       {{"WAYLAND_DISPLAY", "not-a-socket"}, {"XDG_RUNTIME_DIR", run}},
       K::None,
       "",
       "",
       ""},
      {"a relative name into another runtime folder, no X server",
       {{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_RUNTIME_DIR", run + "/elsewhere"}},
       K::None,
       "",
       "",
       ""},
      {"nothing at all", {}, K::None, "", "", ""},
      {"an empty DISPLAY", {{"DISPLAY", ""}}, K::None, "", "", ""},
  };
  for (const auto& c : cases) {
    // Stands in for getenv: a variable missing from the map gives null, one set to nothing gives
    // "", so an unset DISPLAY and an empty one are two different cases. The pointers belong to
    // c.env, which outlives the call.
    auto s = platform::display_session([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.kind, c.kind) << c.what;
    EXPECT_EQ(s.wayland_socket, c.socket) << c.what;
    EXPECT_EQ(s.ozone_platform(), c.platform) << c.what;
    auto env = s.browser_environment();
    // When a session type is expected, the map has to hold that one entry and no other.
    if (c.session_type.empty()) EXPECT_TRUE(env.empty()) << c.what;
    else EXPECT_EQ(env, (decltype(env){{"XDG_SESSION_TYPE", c.session_type}})) << c.what;
    webview::LaunchOptions o;
    o.session = s;
    auto argv = webview::browser_argv(o);
    // rfind with position 0 matches only at the start of an argument, so the text inside another
    // argument does not count.
    auto flag = std::find_if(argv.begin(), argv.end(),
                             [](const std::string& a) { return a.rfind("--ozone-platform=", 0) == 0; });
    if (c.platform.empty()) EXPECT_EQ(flag, argv.end()) << c.what;
    else {
      ASSERT_NE(flag, argv.end()) << c.what;
      EXPECT_EQ(*flag, "--ozone-platform=" + c.platform) << c.what;
      // The flag has to stand before the last argument. The find returns the first argument equal
      // to the last one, so a flag that was itself last would find itself and fail: with five
      // arguments, 4 < 4 is false.
      EXPECT_LT(flag - argv.begin(), std::find(argv.begin(), argv.end(), argv.back()) - argv.begin());
    }
  }
}

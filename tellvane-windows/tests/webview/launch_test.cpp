// The web view's browser launch: its platform and session type, its output kept, and what the
// browser says when it ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "webview/browser.h"

using namespace tv;

TEST(WebviewLaunch, TheBrowserRunsWithTheSessionTypeAndItsOutputIsKept) {
  // A stand-in executable that writes what it was given, then ends as Chromium does when it
  // cannot open its window.
  test::TempDir tmp("tv-launch");
  const auto exe = tmp / "browser";
  test::write_file(
      exe,
      "#!/bin/sh\n"
      "env > \"$(dirname \"$0\")/env.txt\"\n"
      "echo \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
      "echo '[1:1:0101/000000.000000:ERROR:dbus/bus.cc(405)] Failed to connect to the bus: no socket' >&2\n"
      "echo '[1:1:0101/000000.000001:WARNING:foo.cc(1)] harmless' >&2\n"
      "echo 'DevTools listening on ws://x' >&2\n"
      "echo '[1:1:0101/000000.000002:ERROR:ui/ozone/platform/wayland/host/wayland_connection.cc(200)] "
      "Failed to connect to Wayland display: No such file or directory (2)' >&2\n"
      "echo '[1:1:0101/000000.000003:ERROR:ui/aura/env.cc(257)] The platform failed to initialize.  "
      "Exiting.' >&2\n"
      "exit 1\n");
  // launch executes the file itself, so the script needs its execute bit.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  // The parent says "tty" on purpose: finding "wayland" in the child's environment later proves
  // that launch replaced the value and did not just pass it on.
  setenv("XDG_SESSION_TYPE", "tty", 1);
  setenv("CHROMIUM_FLAGS", "--planted", 1);
  webview::LaunchOptions o;
  o.executable = exe.string();
  o.app_url = "data:text/html,";
  // XWayland splits the two settings: the session type must read wayland while the browser is told
  // to draw through x11.
  o.session.kind = platform::DisplaySession::Kind::XWayland;
  auto b = webview::Browser::launch(o);
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("CHROMIUM_FLAGS");
  ASSERT_TRUE(b) << b.error();
  auto status = b.value()->stop(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_EQ(webview::describe_exit(*status), "código 1");
  // The browser's last lines may be read after its exit is known, so the test waits for the final
  // word before judging the text.
  EXPECT_TRUE(test::wait_until([&] { return b.value()->output_tail().find("Exiting.") != std::string::npos; },
                               std::chrono::seconds(2)));
  // The bus error is left out although it is an ERROR line. Two reasons remain, fewer than the
  // three that the next test allows, so it was dropped for its content and not for lack of room.
  EXPECT_EQ(webview::browser_failure_reason(b.value()->output_tail()),
            "Failed to connect to Wayland display: No such file or directory (2) / The platform failed to initialize.  "
            "Exiting.");
  std::string env = test::read_file(tmp / "env.txt");
  EXPECT_NE(env.find("XDG_SESSION_TYPE=wayland\n"), std::string::npos);
  EXPECT_EQ(env.find("XDG_SESSION_TYPE=tty"), std::string::npos);
  EXPECT_EQ(env.find("CHROMIUM_FLAGS"), std::string::npos);
  EXPECT_NE(test::read_file(tmp / "args.txt").find("--ozone-platform=x11"), std::string::npos);
}

TEST(WebviewLaunch, FailureReasonIsTheBrowsersLastErrorLines) {
  struct Case {
    std::string output, reason;
  };
  // Four error lines give "two / three / four": the last three, without their bracketed prefix,
  // and FATAL counts like ERROR. Warnings give nothing, and a last line without a newline still
  // counts.
  const std::vector<Case> cases = {
      {"", ""},
      {"[1:2:0101/1.1:WARNING:a.cc(1)] only a warning\n", ""},
      {"[1:2:0101/1.1:ERROR:a.cc(1)] one\n[1:2:0101/1.1:ERROR:a.cc(1)] two\n[1:2:0101/1.1:FATAL:a.cc(1)] three\n"
       "[1:2:0101/1.1:ERROR:a.cc(1)] four\n",
       "two / three / four"},
      // The profile is in use by another browser: it hands the window over and ends.
      {"Opening in existing browser session.\n", "Opening in existing browser session."},
      {"[1:2:0101/1.1:ERROR:a.cc(1)] no newline at the end", "no newline at the end"},
      {"[broken prefix without its end\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webview::browser_failure_reason(c.output), c.reason) << c.output;
}

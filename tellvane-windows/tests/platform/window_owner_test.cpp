// The owner of a shared window under a private Xvfb with openbox: a real application's window
// (Tk, declaring its process as GTK and Qt programs do), named by its client window or by the
// window manager's frame around it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/window_owner.h"
#include "support/process.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;

namespace {

struct Player {
  std::unique_ptr<tv::test::Process> p;
  std::int64_t client = 0, frame = 0;
  std::uint32_t pid = 0;
};

Player start_player(const std::string& display, const std::string& title, bool declare_pid = true) {
  tv::test::Process::Options o;
  o.env["DISPLAY"] = display;
  o.pipe_stdin = false;
  std::vector<std::string> argv = {"/usr/bin/python3", TV_HOST_TESTS_DIR "/audio/window_player.py", title, "0", "none"};
  if (!declare_pid) argv.push_back("--no-pid");
  Player pl;
  pl.p = std::make_unique<tv::test::Process>(argv, o);
  auto line = pl.p->read_stdout_line(15s);
  EXPECT_TRUE(line) << pl.p->drain_stderr();
  if (!line) return pl;
  std::istringstream in(*line);
  std::string word;
  in >> word >> pl.client >> pl.frame >> pl.pid;
  EXPECT_EQ(word, "ready");
  return pl;
}

class WindowOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    if (const char* d = std::getenv("DISPLAY")) old_ = d;
    ::setenv("DISPLAY", x.display().c_str(), 1);
  }
  void TearDown() override {
    if (old_) ::setenv("DISPLAY", old_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  tv::test::Xvfb x{true};
  std::optional<std::string> old_;
};

}  // namespace

TEST_F(WindowOwner, ClientWindowAndItsFrameNameTheApplication) {
  auto pl = start_player(x.display(), "Tone player");
  ASSERT_NE(pl.client, 0);
  ASSERT_NE(pl.frame, pl.client);
  EXPECT_EQ(tv::platform::window_process_id(pl.client), pl.pid);
  // The window manager's frame holds the client: followed down to it.
  EXPECT_EQ(tv::platform::window_process_id(pl.frame), pl.pid);
  // Gone with the application.
  pl.p.reset();
  EXPECT_TRUE(tv::test::wait_until([&] { return !tv::platform::window_process_id(pl.client); }, 5s));
  EXPECT_FALSE(tv::platform::window_process_id(pl.frame));
}

TEST_F(WindowOwner, WindowsThatNameNoProcess) {
  auto pl = start_player(x.display(), "No pid", false);
  ASSERT_NE(pl.client, 0);
  EXPECT_FALSE(tv::platform::window_process_id(pl.client));
  EXPECT_FALSE(tv::platform::window_process_id(pl.frame));
  // Ids that are no window, or cannot be one.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{0x1FFFFFFFF}, std::int64_t{0x7fffff01}})
    EXPECT_FALSE(tv::platform::window_process_id(id)) << id;
  // The root window is a window of no application.
  auto root = tv::test::Process({"/bin/sh", "-c", "xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'"},
                                {{{"DISPLAY", x.display()}}, {}, "", false});
  auto line = root.read_stdout_line(5s);
  ASSERT_TRUE(line);
  EXPECT_FALSE(tv::platform::window_process_id(std::stoll(*line, nullptr, 16)));
}

TEST(WindowOwnerNoDisplay, NothingWithoutADisplay) {
  const char* old = std::getenv("DISPLAY");
  std::string keep = old ? old : "";
  ::unsetenv("DISPLAY");
  EXPECT_FALSE(tv::platform::window_process_id(0x400004));
  ::setenv("DISPLAY", ":65000", 1);  // no server there
  EXPECT_FALSE(tv::platform::window_process_id(0x400004));
  if (old) ::setenv("DISPLAY", keep.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

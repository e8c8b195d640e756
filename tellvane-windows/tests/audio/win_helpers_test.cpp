// Process helpers: ancestor chains, roots, the web view's browser list and name checks, on
// hand-made snapshots and on real processes in /proc.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include "support/process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "audio/win.h"

using namespace std::chrono_literals;
using tv::win::ProcessEntry;

namespace {

tv::win::ProcessMap map_of(std::vector<ProcessEntry> e) { return tv::win::process_map(e); }

}  // namespace

TEST(WinHelpers, AncestorChains) {
  // 1 <- 10 <- 20 <- 30; 40's parent is gone; 50 has parent 0; 60 and 61 point at each other.
  auto m = map_of({{1, 0, "init"},
                   {10, 1, "shell"},
                   {20, 10, "game.exe"},
                   {30, 20, "game.exe"},
                   {40, 999, "orphan"},
                   {50, 0, "root"},
                   {60, 61, "a"},
                   {61, 60, "b"}});
  EXPECT_EQ(tv::win::process_ancestors(m, 30), (std::vector<std::uint32_t>{30, 20, 10, 1}));
  EXPECT_EQ(tv::win::process_ancestors(m, 40), (std::vector<std::uint32_t>{40}));
  EXPECT_EQ(tv::win::process_ancestors(m, 50), (std::vector<std::uint32_t>{50}));
  EXPECT_EQ(tv::win::process_ancestors(m, 60), (std::vector<std::uint32_t>{60, 61}));  // stops before repeating
  EXPECT_EQ(tv::win::process_ancestors(m, 777), (std::vector<std::uint32_t>{777}));    // not in the map

  // A chain longer than 64 parents is cut at 65 ids.
  std::vector<ProcessEntry> deep;
  for (std::uint32_t i = 1; i <= 100; ++i) deep.push_back({i, i - 1, "x"});
  auto chain = tv::win::process_ancestors(map_of(deep), 100);
  ASSERT_EQ(chain.size(), 65u);
  EXPECT_EQ(chain.back(), 36u);

  EXPECT_EQ(tv::win::map_exe_name(m, 20), "game.exe");
  EXPECT_EQ(tv::win::map_exe_name(m, 21), std::nullopt);
}

TEST(WinHelpers, RootProcess) {
  // A launcher with two children of the same name: the launcher, whatever started it.
  std::vector<ProcessEntry> launcher = {{5, 1, "Game.EXE"}, {9, 5, "game.exe"}, {7, 5, "game.exe"}, {1, 0, "init"}};
  EXPECT_EQ(tv::win::find_root_process(launcher, "game.exe"), 5u);
  // Two unrelated instances: the lower id.
  std::vector<ProcessEntry> two = {{300, 1, "game.exe"}, {200, 2, "game.exe"}, {201, 200, "game.exe"}};
  EXPECT_EQ(tv::win::find_root_process(two, "GAME.exe"), 200u);
  EXPECT_EQ(tv::win::find_root_process(two, "other.exe"), std::nullopt);
  EXPECT_EQ(tv::win::find_root_process(two, "game.ex"), std::nullopt);
}

TEST(WinHelpers, BrowserList) {
  const std::uint32_t own = 100;
  // The browser's file name is whatever it is called here: the host's children tell.
  auto m = map_of({{own, 1, "tellvane_windows"},
                   {110, own, "web-view"},
                   {111, 110, "web-view"},
                   {120, own, "web-view"},
                   {125, own, "WEB-VIEW"},
                   {130, 5, "web-view"},
                   {140, own, "sidecar"},
                   {150, 7, "notepad"}});
  // Recorded browser first, the host's other children of that executable next, own pid last.
  EXPECT_EQ(tv::win::webview2_browser_pids(m, own, 110), (std::vector<std::uint32_t>{110, 120, own}));
  // A recorded id that is not (or no longer) the host's child is no browser of its own: one that
  // ended and whose id went to another program, or one reused at once.
  EXPECT_EQ(tv::win::webview2_browser_pids(m, own, 130), (std::vector<std::uint32_t>{own}));
  EXPECT_EQ(tv::win::webview2_browser_pids(m, own, 150), (std::vector<std::uint32_t>{own}));
  EXPECT_EQ(tv::win::webview2_browser_pids(m, own, 999), (std::vector<std::uint32_t>{own}));
  // Nothing known: just the host.
  EXPECT_EQ(tv::win::webview2_browser_pids(map_of({{own, 1, "x"}}), own, 0), (std::vector<std::uint32_t>{own}));

  // The web view's processes: the browsers and everything under them, not the host's others.
  auto browsers = tv::win::webview2_browser_pids(m, own, 110);
  EXPECT_TRUE(tv::win::in_web_view(m, browsers, 111));
  EXPECT_TRUE(tv::win::in_web_view(m, browsers, 120));
  EXPECT_FALSE(tv::win::in_web_view(m, browsers, 140));
  EXPECT_FALSE(tv::win::in_web_view(m, browsers, own));
  EXPECT_FALSE(tv::win::in_web_view(m, {own}, 111));
}

TEST(WinHelpers, WindowsNamesFollowTheLinuxExecutable) {
  struct Case {
    const char* running;
    const char* wanted;
    bool match;
  } cases[] = {
      {"Discord", "Discord.exe", true},
      {"discord", "Discord.exe", true},
      {"Discord.exe", "discord.EXE", true},
      {"DISCORD", "discord.exe", true},
      {"Discord", "Discord", true},
      {"Discord.exe", "Discord", false},
      {"Discordo", "Discord.exe", false},
      {"", ".exe", false},
      {"exe", ".exe", false},
      {"game", "game.exe.exe", false},
      {"game.exe", "game.exe.exe", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tv::win::exe_name_matches(c.running, c.wanted), c.match) << c.running << " / " << c.wanted;
  // The root of an application given by its Windows name.
  std::vector<tv::win::ProcessEntry> e = {{10, 1, "discord"}, {11, 10, "discord"}, {12, 1, "Discord.exe"}};
  EXPECT_EQ(tv::win::find_root_process(e, "Discord.exe"), 10u);
}

TEST(WinHelpers, ExeNameCheck) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"Game (x64) v1.2.exe", true},
      {"Música_Ação-2+.exe", true},
      {"ゲーム.exe", true},
      {"", false},
      {"it's.exe", false},
      {"C:\\Games\\game.exe", false},
      {"a/b", false},
      {"game*.exe", false},
      {"\"q\".exe", false},
      {std::string(260, 'a'), true},
      {std::string(261, 'a'), false},
      {std::string(130, 'a') + "é" + std::string(128, 'a'), true},   // 260 bytes
      {std::string(130, 'a') + "é" + std::string(129, 'a'), false},  // 261 bytes, 260 characters
      {std::string("bad\xff.exe"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::win::is_valid_exe_name(c.text), c.ok) << c.text;
  EXPECT_TRUE(tv::win::ascii_iequal("Game.EXE", "game.exe"));
  EXPECT_FALSE(tv::win::ascii_iequal("É.exe", "é.exe"));  // only ASCII letters fold
}

TEST(WinHelpers, RealProcesses) {
  tv::test::TempDir dir("tv-win");
  // Names of this run only, so a leftover of another run cannot be taken for ours.
  const std::string tag = std::to_string(::getpid());
  const std::string name = "Helper Game " + tag + ".exe";
  auto sleeper = tv::test::copy_program(tv::test::find_program("sleep"), dir.path(), name);
  tv::test::Process::Options o;
  o.pipe_stdin = false;
  // A shell copy named like the game starts a child of the same name: the shell is the root.
  auto sh = tv::test::copy_program("/bin/sh", dir.path(), "helper game " + tag + ".EXE");
  tv::test::Process parent({sh.string(), "-c", "'" + sleeper.string() + "' 30 & wait"}, o);
  std::uint32_t child = 0;
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        for (const auto& e : tv::win::snapshot_processes())
          if (e.parent_pid == static_cast<std::uint32_t>(parent.pid()) && e.exe_name == name) child = e.pid;
        return child != 0;
      },
      5s));
  EXPECT_EQ(tv::win::process_exe_name(child), name);
  EXPECT_TRUE(tv::win::pid_has_exe_name(child, "helper game " + tag + ".exe"));
  EXPECT_EQ(tv::win::find_root_process("HELPER GAME " + tag + ".EXE"), static_cast<std::uint32_t>(parent.pid()));

  auto map = tv::win::process_map();
  auto chain = tv::win::process_ancestors(map, child);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[1], static_cast<std::uint32_t>(parent.pid()));
  EXPECT_EQ(chain[2], static_cast<std::uint32_t>(::getpid()));

  // An image deleted while it runs keeps its name.
  std::filesystem::remove(sleeper);
  EXPECT_EQ(tv::win::process_exe_name(child), name);

  ::kill(static_cast<pid_t>(child), SIGKILL);
  parent.signal(SIGKILL);
  parent.wait(5s);
  EXPECT_EQ(tv::win::process_exe_name(static_cast<std::uint32_t>(parent.pid())), std::nullopt);
  EXPECT_FALSE(tv::win::pid_has_exe_name(static_cast<std::uint32_t>(parent.pid()), "helper game " + tag + ".exe"));
}

TEST(WinHelpers, RecordBrowserPid) {
  tv::win::record_webview2_browser_pid(std::nullopt, "sem navegador");
  EXPECT_EQ(tv::win::recorded_browser_pid().load(), 0u);
  tv::win::record_webview2_browser_pid(4242, "");
  EXPECT_EQ(tv::win::recorded_browser_pid().load(), 4242u);
}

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
  auto m = map_of({{own, 1, "tellvane_windows"},
                   {110, own, "chromium"},
                   {111, 110, "chromium"},
                   {120, own, "CHROMIUM"},
                   {130, 5, "chromium"},
                   {140, own, "sidecar"},
                   {150, 7, "notepad"}});
  // Recorded browser first, the host's other browser children next (no repeats), own pid last.
  auto l = tv::win::webview2_browser_pids(m, own, 110);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l.front(), 110u);
  EXPECT_EQ(l.back(), own);
  EXPECT_NE(std::find(l.begin(), l.end(), 120u), l.end());  // name in capitals matches
  // A browser that is not the host's child counts only when it is the recorded one.
  EXPECT_EQ(tv::win::webview2_browser_pids(m, own, 130).front(), 130u);
  EXPECT_EQ(tv::win::webview2_browser_pids(m, own, 130).size(), 4u);
  // A recorded id reused by another program is left out.
  auto reused = tv::win::webview2_browser_pids(m, own, 150);
  EXPECT_EQ(std::count(reused.begin(), reused.end(), 150u), 0);
  // Nothing known: just the host.
  EXPECT_EQ(tv::win::webview2_browser_pids(map_of({{own, 1, "x"}}), own, 0), (std::vector<std::uint32_t>{own}));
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

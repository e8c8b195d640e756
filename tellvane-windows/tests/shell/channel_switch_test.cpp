// set_channel's restart with real processes: the file is written, the process comes back on the
// new channel with the same id, and it is the one running instance (a later start hands over).
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string g_seen;  // every line read so far

std::optional<std::string> next_line(tv::test::Process& p, const std::string& prefix) {
  while (auto l = p.read_stdout_line(20s)) {
    g_seen += *l + "\n";
    if (l->rfind(prefix, 0) == 0) return l;
  }
  return std::nullopt;
}

TEST(ChannelSwitch, RestartLeavesOneHostOnTheNewChannel) {
  tv::test::TempDir tmp("tv-switch");
  fs::create_directories(tmp / "run");
  tv::test::Process::Options o;
  o.env = {{"XDG_RUNTIME_DIR", (tmp / "run").string()},
           {"XDG_DATA_HOME", (tmp / "data").string()},
           {"TV_SWITCH_TO", "beta"}};
  tv::test::Process host({TV_SWITCH_HELPER}, o);
  auto first = next_line(host, "start ");
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("window.__TELLVANE_CHANNEL__ = 'stable'"), std::string::npos) << *first;
  auto second = next_line(host, "start ");
  ASSERT_TRUE(second) << host.drain_stdout();
  EXPECT_NE(second->find("window.__TELLVANE_CHANNEL__ = 'beta'"), std::string::npos) << *second;
  // The same process image after exec: the pid is the same.
  EXPECT_EQ(first->substr(0, first->find(' ', 6)), second->substr(0, second->find(' ', 6)));
  EXPECT_EQ(tv::test::read_file(tmp / "data" / "com.quorvenhallet.tellvane" / "channel.json"), R"({"channel":"beta"})");
  EXPECT_NE(g_seen.find("Canal trocado para beta, reiniciando"), std::string::npos) << g_seen;

  // The restarted host holds the instance: a new start hands over and ends with 0.
  o.env.erase("TV_SWITCH_TO");
  tv::test::Process again({TV_SWITCH_HELPER}, o);
  again.close_stdin();
  EXPECT_EQ(again.wait(20s), 0);
  EXPECT_EQ(again.drain_stdout(), "");
  EXPECT_TRUE(host.running());
}

TEST(ChannelSwitch, ReadOnlyFileFailsAndNothingRestarts) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
  tv::test::TempDir tmp("tv-switch-ro");
  fs::create_directories(tmp / "run");
  auto dir = tmp / "data" / "com.quorvenhallet.tellvane";
  fs::create_directories(dir);
  tv::test::write_file(dir / "channel.json", R"({"channel":"stable"})");
  fs::permissions(dir / "channel.json", fs::perms::owner_read);
  tv::test::Process::Options o;
  o.env = {{"XDG_RUNTIME_DIR", (tmp / "run").string()},
           {"XDG_DATA_HOME", (tmp / "data").string()},
           {"TV_SWITCH_TO", "beta"}};
  tv::test::Process host({TV_SWITCH_HELPER}, o);
  ASSERT_TRUE(next_line(host, "start "));
  auto failed = next_line(host, "set_channel failed: ");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("(os error 13)"), std::string::npos) << *failed;
}

}  // namespace

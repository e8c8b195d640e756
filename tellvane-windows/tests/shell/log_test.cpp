/*
 * Checks what the logging facade and its rolling file leave on disk, byte for byte where a fixed
 * clock allows it. Facade tests call init() with a folder of their own, log through info(),
 * write() or write_frontend(), and read Tellvane.log back; rotation and pruning tests mostly open
 * a RollingFile directly through small(). The sink, the context and the version belong to the
 * whole process, so the fixture puts them back after a test, and two tests must not run at once in
 * one process. Rotated files are named after the clock, which makes the expected folder listings
 * exact.
 */
#include "shell/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tv::test::read_file;
using tv::test::TempDir;
using tv::test::write_file;

namespace {

// timegm() reads the fields as UTC, so the result does not depend on the machine's time zone.
// Years count from 1900 and months from 0: January 2026 becomes 126 and 0. A time_t holds whole
// seconds, so milliseconds and microseconds are added afterwards.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0, int us = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  return t + std::chrono::milliseconds(ms) + std::chrono::microseconds(us);
}

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines, and an empty text
// gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Bare names of the direct entries, folders included. The set makes comparisons independent of the
// order in which the folder is listed.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> s;
  for (auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

// Restores the logging facade to standard output only after each test.
class LogTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, since that leaves only the test body. The version put back is
  // the one the expected lines spell out, so both change together.
  void TearDown() override {
    tv::log::shutdown();
    tv::log::set_context("", "");
    tv::log::set_version("0.27.0-build.58");
  }
  // Standard output is off so that log lines do not mix with the test report. Clock, size limit
  // and number of kept files stay at their defaults until a test sets them.
  tv::log::Options options(const fs::path& dir) {
    tv::log::Options o;
    o.logs_dir = dir;
    o.to_stdout = false;
    return o;
  }
};

TEST_F(LogTest, ExampleLineByteForByte) {
  TempDir tmp;
  auto o = options(tmp / "logs");
  // 18:05:09.042 and 900 µs: the part below a millisecond is dropped.
  o.clock = [] { return utc(2026, 1, 31, 18, 5, 9, 42, 900); };
  ASSERT_TRUE(tv::log::init(o).ok());
  tv::log::set_context("ab12cd34ef", "user42");
  tv::log::info("tellvane_windows::tray", "Sair pedido pela bandeja");
  // Read while the logger is still open: the line has to be in the file by the time info()
  // returns.
  EXPECT_EQ(read_file(tmp / "logs" / "Tellvane.log"),
            "[2026-01-31][18:05:09.042Z][tellvane_windows::tray][INFO][v0.27.0-build.58]"
            "[sala ab12cd34ef][user42] Sair pedido pela bandeja\n");
}

TEST_F(LogTest, LevelsThresholdAndMultiLineMessages) {
  TempDir tmp;
  auto o = options(tmp / "logs");
  o.clock = [] { return utc(2026, 1, 2, 3, 4, 5, 6); };
  ASSERT_TRUE(tv::log::init(o).ok());
  tv::log::error("t", "e");
  tv::log::warn("t", "w");
  // Debug and Trace fall below the threshold; neither "never" may show up in the text compared
  // below.
  tv::log::write(tv::log::Level::Debug, "t", "never");
  tv::log::write(tv::log::Level::Trace, "t", "never");
  // A newline in the program's own message stays as it is, so this one entry spans two lines of
  // the file. Relayed page messages are treated differently, see FrontendLinesLevelsAndEscaping.
  tv::log::info("t", "a\nb");
  EXPECT_EQ(read_file(tmp / "logs" / "Tellvane.log"),
            "[2026-01-02][03:04:05.006Z][t][ERROR][v0.27.0-build.58] e\n"
            "[2026-01-02][03:04:05.006Z][t][WARN][v0.27.0-build.58] w\n"
            "[2026-01-02][03:04:05.006Z][t][INFO][v0.27.0-build.58] a\nb\n");
}

// The room is wrapped as "[sala X]" and the name as "[X]", and an empty one leaves out its
// brackets altogether. Square brackets inside the values are not escaped, only control characters
// are.
TEST_F(LogTest, ContextPrefixTable) {
  struct Case {
    const char* room;
    const char* name;
    const char* prefix;
  } cases[] = {
      {"", "", ""},
      {"", "user42", "[user42]"},
      {"abc", "", "[sala abc]"},
      {"ab12cd34ef", "user42", "[sala ab12cd34ef][user42]"},
      {"   ", "", "[sala    ]"},  // emptiness is by length, nothing is trimmed
      {"", " ", "[ ]"},
      {"sala]x", "[a]", "[sala sala]x][[a]]"},
      // Control characters would let page text forge lines: they are escaped.
      {"r\n[2026-01-01][x]", "n\r\tm\x01\x7f", "[sala r\\n[2026-01-01][x]][n\\r\\tm\\x01\\x7f]"},
      {"ação", "名前", "[sala ação][名前]"},
  };
  for (const auto& c : cases) {
    tv::log::set_context(c.room, c.name);
    EXPECT_EQ(tv::log::context_prefix(), c.prefix) << c.room << "|" << c.name;
    // Escaping belongs to the rendering of the prefix; the stored values must come back with their
    // raw control characters.
    auto snap = tv::log::context_snapshot();  // kept as the page sent them
    EXPECT_EQ(snap.room, c.room);
    EXPECT_EQ(snap.name, c.name);
  }
  // No context: the version field is followed directly by the space.
  tv::log::set_context("", "");
  // format_line() gets time, version and prefix as arguments, so it is checked here without init()
  // or a file.
  EXPECT_EQ(tv::log::format_line(utc(2026, 1, 31, 0, 0, 0), "x", tv::log::Level::Info, "1.0.0",
                                 tv::log::context_prefix(), "m"),
            "[2026-01-31][00:00:00.000Z][x][INFO][v1.0.0] m");
}

TEST_F(LogTest, FrontendLinesLevelsAndEscaping) {
  TempDir tmp;
  auto o = options(tmp / "logs");
  o.clock = [] { return utc(2026, 1, 31, 18, 5, 9, 42); };
  ASSERT_TRUE(tv::log::init(o).ok());
  // Levels match by exact spelling: only "warn" and "error" keep their meaning. Another case, a
  // trailing space, an unknown word or an empty text all become INFO, and the line is still
  // written.
  struct Case {
    const char* level;
    const char* word;
  } cases[] = {{"warn", "WARN"}, {"error", "ERROR"}, {"info", "INFO"}, {"Warn", "INFO"},
               {"WARN", "INFO"}, {"debug", "INFO"},  {"", "INFO"},     {"error ", "INFO"}};
  // Grows in the order of the writes, because the whole file is compared once at the end.
  std::string expected;
  for (const auto& c : cases) {
    tv::log::write_frontend(c.level, "m");
    expected += std::string("[2026-01-31][18:05:09.042Z][frontend][") + c.word + "][v0.27.0-build.58] m\n";
  }
  // A relayed message cannot start a line of its own.
  tv::log::write_frontend("info", "a\n[2026-01-31][18:05:09.042Z][tellvane_windows][ERROR] x\r\x1b[2J\xc2\x85z");
  expected +=
      "[2026-01-31][18:05:09.042Z][frontend][INFO][v0.27.0-build.58] a\\n[2026-01-31]"
      "[18:05:09.042Z][tellvane_windows][ERROR] x\\r\\x1b[2J\\u0085z\n";
  EXPECT_EQ(read_file(tmp / "logs" / "Tellvane.log"), expected);
}

// Leaves the number of kept files at its default, which the pruning tests rely on being three.
// Tests that expect no rotation pass an empty clock.
tv::log::RollingFile::Settings small(const fs::path& dir, uint64_t max, tv::log::Clock clock) {
  tv::log::RollingFile::Settings s;
  s.dir = dir;
  s.max_file_bytes = max;
  s.clock = std::move(clock);
  return s;
}

// The limit itself is allowed: 90 + 10 = 100 bytes stay in one file, while 100 + 20 = 120 would
// pass it, so the file is moved away before the write.
TEST_F(LogTest, RotatesWhenTheNextLineWouldPassTheLimit) {
  TempDir tmp;
  const std::string old(90, 'o');
  write_file(tmp / "Tellvane.log", old);  // 10 bytes short of the limit
  auto f = tv::log::RollingFile::open(small(tmp.path(), 100, [] { return utc(2026, 1, 31, 18, 5, 9); }));
  ASSERT_TRUE(f.ok()) << f.error();
  // The count starts from the bytes already on disk; starting at 0 would let an existing file grow
  // past the limit.
  EXPECT_EQ((*f)->size(), 90u);
  // A 10-byte line fits exactly.
  ASSERT_TRUE((*f)->write_line("123456789\n").ok());
  EXPECT_EQ(read_file(tmp / "Tellvane.log"), old + "123456789\n");
  // A 20-byte line would pass it: rotate, and the line starts the new file.
  const std::string line = "0123456789abcdefghi\n";
  ASSERT_TRUE((*f)->write_line(line).ok());
  EXPECT_EQ(read_file(tmp / "Tellvane.log"), line);
  // The name carries the time of the rotation down to the second, with dashes in place of the
  // colons.
  EXPECT_EQ(read_file(tmp / "Tellvane_2026-01-31_18-05-09.log"), old + "123456789\n");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"Tellvane.log", "Tellvane_2026-01-31_18-05-09.log"}));
}

// The line has 26 bytes against a limit of 10. Rotating an empty file could not make it fit, so it
// is neither split nor refused and no rotated file appears.
TEST_F(LogTest, OversizedLineInEmptyFileIsWrittenWhole) {
  TempDir tmp;
  auto f = tv::log::RollingFile::open(small(tmp.path(), 10, {}));
  ASSERT_TRUE(f.ok());
  const std::string big(25, 'x');
  ASSERT_TRUE((*f)->write_line(big + "\n").ok());
  EXPECT_EQ(read_file(tmp / "Tellvane.log"), big + "\n");
  EXPECT_EQ(names_in(tmp.path()).size(), 1u);
}

// Opening is stricter than writing: a file of exactly 100 bytes may be filled by a write, but is
// rotated at the next open. 99 bytes are kept and appended to.
TEST_F(LogTest, RotatesAtOpenWhenAtOrPastTheLimit) {
  for (size_t size : {100u, 150u}) {
    TempDir tmp;
    write_file(tmp / "Tellvane.log", std::string(size, 'o'));
    auto f = tv::log::RollingFile::open(small(tmp.path(), 100, [] { return utc(2025, 12, 1, 0, 0, 1); }));
    ASSERT_TRUE(f.ok());
    // The fresh file exists right after opening, before any line is written.
    EXPECT_EQ((*f)->size(), 0u);
    EXPECT_EQ(read_file(tmp / "Tellvane.log"), "");
    EXPECT_EQ(read_file(tmp / "Tellvane_2025-12-01_00-00-01.log"), std::string(size, 'o'));
  }
  // One byte under the limit stays.
  TempDir tmp;
  write_file(tmp / "Tellvane.log", std::string(99, 'o'));
  auto f = tv::log::RollingFile::open(small(tmp.path(), 100, {}));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->size(), 99u);
  EXPECT_EQ(names_in(tmp.path()).size(), 1u);
}

TEST_F(LogTest, PrunesFiveRotatedFilesToThreeAtOpen) {
  TempDir tmp;
  // Written out of date order on purpose. Picking by order of creation would keep the files of 5,
  // 1 and 4 January; the expected set shows that the date in the name decides.
  for (const char* n :
       {"Tellvane_2026-01-03_00-00-00.log", "Tellvane_2025-12-31_23-59-59.log", "Tellvane_2026-01-05_00-00-00.log",
        "Tellvane_2026-01-01_10-00-00.log", "Tellvane_2026-01-04_00-00-00.log",
        // Never pruned: backups, other products, other extensions.
        "Tellvane_2020-01-01_00-00-00.log.bak", "Other_2020-01-01_00-00-00.log", "Tellvane-2020-01-01.log",
        "Tellvane_2020.txt", "notes.log"})
    write_file(tmp / n, "x");
  write_file(tmp / "Tellvane.log", "current\n");
  auto f = tv::log::RollingFile::open(small(tmp.path(), 5'000'000, {}));
  ASSERT_TRUE(f.ok());
  // The two oldest, of 31 December and 1 January, are gone. The current file does not count
  // towards the three.
  EXPECT_EQ(names_in(tmp.path()),
            (std::set<std::string>{"Tellvane.log", "Tellvane_2026-01-03_00-00-00.log",
                                   "Tellvane_2026-01-04_00-00-00.log", "Tellvane_2026-01-05_00-00-00.log",
                                   "Tellvane_2020-01-01_00-00-00.log.bak", "Other_2020-01-01_00-00-00.log",
                                   "Tellvane-2020-01-01.log", "Tellvane_2020.txt", "notes.log"}));
  EXPECT_EQ(read_file(tmp / "Tellvane.log"), "current\n");
}

TEST_F(LogTest, RotationKeepsAtMostThreeRotatedFiles) {
  TempDir tmp;
  int sec = 0;
  // The clock reads sec by reference, so the loop sets the second of the next rotation. sec is
  // declared before f and therefore outlives it.
  auto f = tv::log::RollingFile::open(small(tmp.path(), 10, [&] { return utc(2026, 2, 1, 0, 0, sec); }));
  ASSERT_TRUE(f.ok());
  for (int i = 0; i < 6; ++i) {
    sec = i;
    // Two such lines make 18 bytes, more than the limit of 10, so every write but the first
    // rotates.
    ASSERT_TRUE((*f)->write_line("line" + std::to_string(i) + "...\n").ok());  // 9 bytes
  }
  // Rotations at seconds 1..5 each moved the previous line away; the 3 newest stay.
  EXPECT_EQ(names_in(tmp.path()),
            (std::set<std::string>{"Tellvane.log", "Tellvane_2026-02-01_00-00-03.log",
                                   "Tellvane_2026-02-01_00-00-04.log", "Tellvane_2026-02-01_00-00-05.log"}));
  EXPECT_EQ(read_file(tmp / "Tellvane_2026-02-01_00-00-05.log"), "line4...\n");
  EXPECT_EQ(read_file(tmp / "Tellvane.log"), "line5...\n");
}

// The second rotation finds its target name taken. The file holding that name moves to .bak first,
// so the oldest line ends up in the backup and nothing is overwritten.
TEST_F(LogTest, TwoRotationsInOneSecondLeaveABackup) {
  TempDir tmp;
  auto f = tv::log::RollingFile::open(small(tmp.path(), 10, [] { return utc(2026, 1, 31, 18, 5, 9); }));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->write_line("first...\n").ok());
  ASSERT_TRUE((*f)->write_line("second..\n").ok());
  ASSERT_TRUE((*f)->write_line("third...\n").ok());
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"Tellvane.log", "Tellvane_2026-01-31_18-05-09.log",
                                                         "Tellvane_2026-01-31_18-05-09.log.bak"}));
  EXPECT_EQ(read_file(tmp / "Tellvane_2026-01-31_18-05-09.log.bak"), "first...\n");
  EXPECT_EQ(read_file(tmp / "Tellvane_2026-01-31_18-05-09.log"), "second..\n");
  EXPECT_EQ(read_file(tmp / "Tellvane.log"), "third...\n");
}

TEST_F(LogTest, OpenFailsWhenTheFileCannotBeOpened) {
  TempDir tmp;
  // A folder where the current file should be.
  fs::create_directories(tmp / "logs" / "Tellvane.log");
  auto r = tv::log::init(options(tmp / "logs"));
  ASSERT_FALSE(r.ok());
  // Only the form of the text is checked here; the second case below pins the number, 20, which is
  // ENOTDIR on Linux.
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  // A file where the folder should be.
  write_file(tmp / "file", "x");
  r = tv::log::init(options(tmp / "file" / "logs"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 20)"), std::string::npos) << r.error();
}

TEST_F(LogTest, FailedWriteLosesTheLineAndLoggingGoesOn) {
  TempDir tmp;
  auto o = options(tmp.path());
  o.max_file_bytes = 10;
  o.clock = [] { return utc(2026, 1, 31, 18, 5, 9); };
  ASSERT_TRUE(tv::log::init(o).ok());
  tv::log::info("t", "a");  // fills the file past its limit
  // The rotation's target and its backup name are folders: the rotation fails.
  fs::create_directories(tmp / "Tellvane_2026-01-31_18-05-09.log" / "x");
  fs::create_directories(tmp / "Tellvane_2026-01-31_18-05-09.log.bak" / "y");
  tv::log::info("t", "lost");  // must not throw or block
  fs::remove_all(tmp / "Tellvane_2026-01-31_18-05-09.log");
  fs::remove_all(tmp / "Tellvane_2026-01-31_18-05-09.log.bak");
  // With the obstacles gone, this line retries the rotation and succeeds.
  tv::log::info("t", "back");
  // That rotation moved "a" out of the current file, so all files are searched together.
  std::string all;
  for (auto& e : fs::directory_iterator(tmp.path())) all += read_file(e.path());
  EXPECT_EQ(all.find("lost"), std::string::npos);
  EXPECT_NE(all.find("] a\n"), std::string::npos);
  EXPECT_NE(read_file(tmp / "Tellvane.log").find("] back\n"), std::string::npos);
}

TEST_F(LogTest, EightThreadsNeverInterleave) {
  TempDir tmp;
  auto o = options(tmp / "logs");
  o.max_file_bytes = 64 * 1024;  // rotations happen while the threads write
  // With the default of three, pruning would delete lines that are counted at the end.
  o.keep_rotated = 1000;
  // Each reading of the clock is one second later, so no two rotations share a name.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  o.clock = [ticks] { return utc(2026, 3, 1, 0, 0, 0) + std::chrono::seconds(ticks->fetch_add(1)); };
  ASSERT_TRUE(tv::log::init(o).ok());
  constexpr int kThreads = 8, kLines = 1000;
  // Holds the threads back until all are created, so that their writes really overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &go] {
      while (!go.load()) std::this_thread::yield();
      // Letter and length both identify the thread: 20 times 'a' for thread 0, 69 times 'h' for
      // thread 7. A piece of another thread's line would break the pattern or the length.
      const std::string pad(static_cast<size_t>(20 + t * 7), static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        tv::log::info("tellvane_windows::t" + std::to_string(t), std::to_string(i) + " " + pad);
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  tv::log::shutdown();

  // The groups are thread, line number and padding. The whole line must match, so two lines run
  // together fail as well.
  const std::regex re(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\.\d{3}Z\]\[tellvane_windows::t(\d)\]\[INFO\]\[v0\.27\.0-build\.58\] (\d+) ([a-h]+))");
  std::vector<std::vector<int>> seen(kThreads);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(tmp / "logs")) {
    ++files;
    std::string text = read_file(e.path());
    ASSERT_EQ(text.back(), '\n');
    // No single line comes near the limit, so no file may exceed it.
    EXPECT_LE(text.size(), o.max_file_bytes);
    for (const auto& l : lines_of(text)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, re)) << l;
      int t = std::stoi(m[1]);
      EXPECT_EQ(m[3].str(), std::string(static_cast<size_t>(20 + t * 7), static_cast<char>('a' + t)));
      seen[t].push_back(std::stoi(m[2]));
    }
  }
  // Guards the test itself: without a rotation it would not have covered writing during one.
  EXPECT_GT(files, 1u);
  for (int t = 0; t < kThreads; ++t) {
    // Files are visited in no fixed order, so this proves completeness and not order: 1000 numbers
    // that equal 0 to 999 once sorted mean nothing lost and nothing doubled.
    std::sort(seen[t].begin(), seen[t].end());
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kLines)) << t;
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_F(LogTest, EveryLineAlsoGoesToStandardOutput) {
  TempDir tmp;
  auto o = options(tmp / "logs");
  o.to_stdout = true;
  o.clock = [] { return utc(2026, 1, 31, 18, 5, 9, 42); };
  ASSERT_TRUE(tv::log::init(o).ok());
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Text still buffered from before would otherwise end up in the pipe.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(p[1], STDOUT_FILENO);
  tv::log::info("t", "both");
  // Put back before any check, so that failure messages reach the real output. The line must have
  // been flushed by info() itself to be in the pipe by now.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // This was the last writing end: if nothing was logged, the read returns 0 instead of waiting
  // forever.
  close(p[1]);
  char buf[256];
  ssize_t n = read(p[0], buf, sizeof buf);
  close(p[0]);
  const std::string expected = "[2026-01-31][18:05:09.042Z][t][INFO][v0.27.0-build.58] both\n";
  // A failed read gives -1, which must not turn into a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), expected);
  EXPECT_EQ(read_file(tmp / "logs" / "Tellvane.log"), expected);
}

}  // namespace

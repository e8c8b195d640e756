/*
 * Checks how a data folder is judged to be new and how that answer is handed out once.
 * detect_first_run_in looks for the marker "first-run", then for earlier app data, writes the
 * marker and logs one line; FirstRun holds an answer that a single take() consumes.
 * detect_first_run and take_first_run join the two for the whole process. That state lasts as long
 * as the process, so an earlier detect_first_run call in the same run would upset the last test.
 */
#include "shell/first_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "shell/log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tv::test::read_file;
using tv::test::TempDir;
using tv::test::write_file;

namespace {

// These texts are compared in full, version included, so a new version number has to be entered
// here too.
constexpr const char* kNew =
    "[tellvane_windows::first_run][INFO][v0.27.0-build.58] Primeira abertura do app nesta pasta de dados\n";
constexpr const char* kEarlier =
    "[tellvane_windows::first_run][INFO][v0.27.0-build.58] Primeira abertura com o marcador, mas "
    "a pasta já tinha dados do app: não é uma instalação nova\n";
constexpr const char* kWarn =
    "[tellvane_windows::first_run][WARN][v0.27.0-build.58] Não foi possível marcar a primeira "
    "abertura do app: ";

// Each case logs into its own folder outside the data folder, so the log is not a trace.
class FirstRunTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no case is compared against a
  // log that did not open.
  void SetUp() override { ASSERT_TRUE(logs_.ok()); }
  // The log without time stamps (the first 27 bytes of every line).
  std::string log() {
    std::string text = logs_.text(), out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // Copies from after the stamp up to and including the line break. With pos 0 and the break
      // at 30, it takes 4 bytes from 27 on. Every line must be at least 27 bytes long and end in a
      // line break.
      out += text.substr(pos + 27, end + 1 - pos - 27);
      pos = end + 1;
    }
    return out;
  }
  // GoogleTest builds a new fixture for each test, so a log is shared by the cases of one test but
  // not between tests.
  tv::test::LogCapture logs_{"tv-first-run-logs"};
};

// Only the names count, not whether an entry is a file or a folder. The log folder and unknown
// names, even "first-run.bak", are no trace. An old folder gets the marker as well, so its notice
// is logged once.
TEST_F(FirstRunTest, TraceTable) {
  struct Case {
    const char* what;
    std::vector<std::string> files, dirs;
    bool first;
    const char* line;
  } cases[] = {
      {"empty folder", {}, {}, true, kNew},
      {"only the log folder", {}, {"logs"}, true, kNew},
      {"unrelated entries", {"other.json", "first-run.bak"}, {"cache"}, true, kNew},
      {"web view folder", {}, {"EBWebView"}, false, kEarlier},
      {"web view entry is a file", {"EBWebView"}, {}, false, kEarlier},
      {"update attempt", {"update-attempt.json"}, {}, false, kEarlier},
      {"channel file", {"channel.json"}, {}, false, kEarlier},
      {"crash record only", {"last-panic.json"}, {}, false, kEarlier},
      {"crash record as a folder", {}, {"last-panic.json"}, false, kEarlier},
      {"all traces", {"update-attempt.json", "channel.json", "last-panic.json"}, {"EBWebView"}, false, kEarlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    for (const auto& d : c.dirs) fs::create_directories(data / d);
    for (const auto& f : c.files) write_file(data / f, "x");
    // The cases share one log, and emptying it lets each compare the whole text with its own line.
    fs::resize_file(logs_.dir() / "Tellvane.log", 0);  // appends go on at the new end
    EXPECT_EQ(tv::detect_first_run_in(data.path()), c.first);
    EXPECT_TRUE(fs::is_regular_file(data / "first-run"));
    EXPECT_EQ(fs::file_size(data / "first-run"), 0u);
    EXPECT_EQ(log(), c.line);
    // The next start finds the marker: not first, nothing logged.
    EXPECT_FALSE(tv::detect_first_run_in(data.path()));
    EXPECT_EQ(log(), c.line);
  }
}

TEST_F(FirstRunTest, MissingDataFolderIsCreated) {
  TempDir tmp;
  EXPECT_TRUE(tv::detect_first_run_in(tmp / "a" / "b"));
  EXPECT_TRUE(fs::is_regular_file(tmp / "a" / "b" / "first-run"));
  EXPECT_EQ(log(), kNew);
}

TEST_F(FirstRunTest, MarkerPresentInAnyForm) {
  for (bool as_folder : {false, true}) {
    TempDir data;
    // A folder under the marker's name counts as the marker too.
    if (as_folder) fs::create_directories(data / "first-run");
    else write_file(data / "first-run", "");
    EXPECT_FALSE(tv::detect_first_run_in(data.path()));
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(data.path())) entries += (void(e), 1);
    EXPECT_EQ(entries, 1u);  // nothing written
  }
  EXPECT_EQ(log(), "");
}

TEST_F(FirstRunTest, UnresolvedFolderAndWriteFailures) {
  // With no folder known, the answer is false and nothing is logged.
  EXPECT_FALSE(tv::detect_first_run_in(std::nullopt));
  EXPECT_EQ(log(), "");
  // The folder cannot be created: a file stands where it should be.
  TempDir tmp;
  write_file(tmp / "file", "x");
  // If the marker cannot be written the answer is false; otherwise every later start would count
  // as the first again.
  EXPECT_FALSE(tv::detect_first_run_in(tmp / "file" / "data"));
  EXPECT_EQ(log(), std::string(kWarn) + "Not a directory (os error 20)\n");
  // A read-only folder (only meaningful without root's override of permissions).
  if (geteuid() != 0) {
    TempDir data;
    ::chmod(data.path().c_str(), 0555);
    // Mode 0555 allows reading and entering the folder but not creating the marker. The mode is
    // put back afterwards so that the folder can be cleaned up.
    EXPECT_FALSE(tv::detect_first_run_in(data.path()));
    ::chmod(data.path().c_str(), 0755);
    EXPECT_FALSE(fs::exists(data / "first-run"));
    // The log still holds the "Not a directory" line from above, so this searches the text and
    // does not compare all of it.
    EXPECT_NE(log().find(std::string(kWarn) + "Permission denied (os error 13)\n"), std::string::npos);
  }
}

TEST(FirstRunFlag, TakeHandsOutTrueOnce) {
  tv::FirstRun flag(true);
  EXPECT_TRUE(flag.take());
  EXPECT_FALSE(flag.take());
  tv::FirstRun never(false);
  EXPECT_FALSE(never.take());
}

// Reading the flag and clearing it must be one atomic step. If they were two, both threads could
// read true before either cleared it. That overlap is rare, hence the 200 rounds.
TEST(FirstRunFlag, ConcurrentTakesGiveExactlyOneTrue) {
  for (int round = 0; round < 200; ++round) {
    tv::FirstRun flag(true);
    std::atomic<int> ready{0}, trues{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        // Each thread spins until both have started, so that the two takes fall as close together
        // as possible.
        while (ready.load() < 2) {
        }
        if (flag.take()) trues.fetch_add(1);
      });
    }
    // Both threads are joined before the check, because a failed ASSERT returns at once and
    // destroying a joinable thread ends the program.
    for (auto& th : threads) th.join();
    ASSERT_EQ(trues.load(), 1) << round;
  }
}

TEST(FirstRunProcess, DetectOnceThenTakeOnce) {
  TempDir data;
  // Must come before detect_first_run, or the user's real data folder would be used. The variable
  // stays set for the rest of the process.
  ASSERT_EQ(setenv("XDG_DATA_HOME", data.path().c_str(), 1), 0);
  tv::detect_first_run();
  EXPECT_TRUE(fs::exists(data / "com.quorvenhallet.tellvane" / "first-run"));
  EXPECT_TRUE(tv::take_first_run());
  EXPECT_FALSE(tv::take_first_run());
  tv::detect_first_run();  // once per process
  EXPECT_FALSE(tv::take_first_run());
}

}  // namespace

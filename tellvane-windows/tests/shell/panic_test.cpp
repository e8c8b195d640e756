/*
 * Drives the panic recorder through guard(), guarded threads, direct record() calls,
 * std::terminate and fatal signals, and checks the two traces it leaves: one JSON file and one log
 * line. take_last_panic() is the reading side and normally removes the file, so the order of reads
 * within a test matters. Paths that end the process run in a child through EXPECT_EXIT; the child
 * writes into the data folder it shares with the parent, which then examines the files. The
 * fixture clears record and logs before it opens the log, so a test sees only its own traces.
 */
#include "shell/panic.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "shell/log.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tv::test::read_file;
using tv::test::write_file;

namespace {

// The record path is set once per process: every test of this binary shares one data folder.
const fs::path& data_dir() {
  // Created at the first call and kept until the process exits. The children end by a signal or by
  // _exit(), which run no static destructors, so they do not delete the folder the parent still
  // has to read.
  static tv::test::TempDir dir("tv-panic");
  return dir.path();
}

class PanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Repeated for every test, but only the first call of the process sets the path.
    tv::panic::install(data_dir());
    // remove_all copes with a missing file, a file, and the folder that one test leaves in the
    // record's place.
    fs::remove_all(data_dir() / "last-panic.json");
    // Has to come before init(): removing the folder afterwards would leave the logger writing to
    // a file that no longer has a name.
    fs::remove_all(data_dir() / "logs");
    tv::log::Options o;
    o.logs_dir = data_dir() / "logs";
    o.to_stdout = false;
    ASSERT_TRUE(tv::log::init(o).ok());
  }
  void TearDown() override { tv::log::shutdown(); }

  // The path of the record. Within the tests a plain record() means this one, while
  // tv::panic::record() writes a record.
  static fs::path record() { return data_dir() / "last-panic.json"; }
  static std::string log_text() { return read_file(data_dir() / "logs" / "Tellvane.log"); }
};

TEST_F(PanicTest, InstallSetsThePathOnceAndCreatesNothing) {
  EXPECT_EQ(tv::panic::record_path(), data_dir() / "last-panic.json");
  // A later call with another folder is ignored: the path stays, and the other folder is not even
  // created.
  tv::panic::install(data_dir() / "elsewhere");
  EXPECT_EQ(tv::panic::record_path(), data_dir() / "last-panic.json");
  EXPECT_FALSE(fs::exists(data_dir() / "elsewhere"));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(PanicTest, GuardRecordsAPanicWithItsLocation) {
  int line = 0;
  bool ok = tv::panic::guard([&] {
    // Gives the line of the fail() call below it, so these two statements must stay next to each
    // other.
    line = __LINE__ + 1;
    tv::panic::fail("estado inválido: \"x\"\\y");
  });
  EXPECT_FALSE(ok);
  auto j = tv::panic::take_last_panic();
  ASSERT_TRUE(j.is_object()) << j.dump();
  EXPECT_EQ(j["message"], "estado inválido: \"x\"\\y");
  std::string loc = j["location"].get<std::string>();
  // File and line are compared up to the colon before the column; the column's value is left open.
  EXPECT_TRUE(loc.starts_with(std::string(__FILE__) + ":" + std::to_string(line) + ":")) << loc;
  // The log shows the message with its quotes and backslash unescaped, and with the same location
  // as the record.
  EXPECT_NE(log_text().find("[tellvane_windows::panic][ERROR][v0.27.0-build.58] Panic: estado "
                            "inválido: \"x\"\\y (" +
                            loc + ")\n"),
            std::string::npos)
      << log_text();
  EXPECT_TRUE(tv::panic::take_last_panic().is_null());  // handed out once
}

TEST_F(PanicTest, PayloadThatIsNotATextAndPlainExceptions) {
  // An int is no std::exception and has no text, so a fixed message stands in for it.
  EXPECT_FALSE(tv::panic::guard([] { throw 42; }));
  // A plain throw carries no location: null in the record, "local desconhecido" in the log.
  EXPECT_EQ(read_file(record()), R"({"message":"panic sem mensagem","location":null})");
  EXPECT_NE(log_text().find("Panic: panic sem mensagem (local desconhecido)\n"), std::string::npos);
  // Two panics in a row: the second one wins.
  EXPECT_FALSE(tv::panic::guard([] { throw std::runtime_error("segundo"); }));
  EXPECT_EQ(read_file(record()), R"({"message":"segundo","location":null})");
  // True means the function returned normally; the cases above gave false and the exception did
  // not leave guard().
  EXPECT_TRUE(tv::panic::guard([] {}));
}

// The limit counts Unicode scalars, not bytes: 1001 emoji of four bytes each are 4004 bytes and
// are cut to 4000, while 1000 of them would stay whole. Nothing marks the cut.
TEST_F(PanicTest, MessageIsCutTo1000ScalarsInTheRecordOnly) {
  struct Case {
    std::string unit;
    size_t count;
    size_t kept;
  } cases[] = {{"a", 1000, 1000}, {"a", 1001, 1000},  {"é", 1000, 1000},
               {"é", 1001, 1000}, {"😀", 1001, 1000}, {"€", 999, 999}};
  for (const auto& c : cases) {
    std::string msg;
    for (size_t i = 0; i < c.count; ++i) msg += c.unit;
    tv::panic::record(msg, std::nullopt);
    std::string kept;
    for (size_t i = 0; i < c.kept; ++i) kept += c.unit;
    EXPECT_EQ(read_file(record()), R"({"message":")" + kept + R"(","location":null})") << c.unit << " x" << c.count;
    // The log line carries the whole message.
    EXPECT_NE(log_text().find("Panic: " + msg + " (local desconhecido)\n"), std::string::npos);
  }
  // Mixed widths: a cut never splits a character.
  std::string mixed;
  // 1200 scalars in pairs of 1 + 4 bytes. The first 1000 scalars are 500 pairs, hence the 500 * 5
  // = 2500 bytes expected below.
  for (int i = 0; i < 600; ++i) mixed += "a😀";
  tv::panic::record(mixed, std::nullopt);
  auto j = tv::panic::take_last_panic();
  EXPECT_EQ(j["message"].get<std::string>(), mixed.substr(0, 500 * 5));
}

TEST_F(PanicTest, RecordBytesAreCompactJsonWithEscapes) {
  tv::panic::record("a\"b\\c\nd\x01/é\x7f", std::string("src/main.cpp:12:5"));
  EXPECT_EQ(read_file(record()), "{\"message\":\"a\\\"b\\\\c\\nd\\u0001/é\x7f\",\"location\":\"src/main.cpp:12:5\"}");
  // Bytes that are not UTF-8 cannot reach the record as they are.
  tv::panic::record("bad \xff\xfe end", std::nullopt);
  // Each of the two bad bytes is replaced by one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(read_file(record()), "{\"message\":\"bad \xef\xbf\xbd\xef\xbf\xbd end\",\"location\":null}");
}

TEST_F(PanicTest, UnwritableRecordStillLogs) {
  fs::create_directories(record());  // a folder where the file should be
  // The failed write of the record must neither escape from guard() nor keep the log line from
  // being written.
  EXPECT_FALSE(tv::panic::guard([] { throw std::runtime_error("sem registro"); }));
  EXPECT_TRUE(fs::is_directory(record()));
  EXPECT_NE(log_text().find("Panic: sem registro (local desconhecido)\n"), std::string::npos);
  // A folder is no readable record: the answer is null and the folder stays, whereas a malformed
  // file is removed.
  EXPECT_TRUE(tv::panic::take_last_panic().is_null());
  EXPECT_TRUE(fs::is_directory(record()));
}

TEST_F(PanicTest, TakeReadingRules) {
  using J = nlohmann::ordered_json;
  // message must be present and a string; location may be missing, null or a string. Other keys
  // are ignored, but a repeated message or location, text after the object, or a byte order mark
  // makes the whole record null.
  struct Case {
    const char* text;
    J expected;
  } cases[] = {
      {R"({"message":"m","location":"f:1:2"})", J{{"message", "m"}, {"location", "f:1:2"}}},
      {R"({"message":"m"})", J{{"message", "m"}, {"location", nullptr}}},
      {R"({"location":null,"message":"m","extra":[1,{"a":2}]})", J{{"message", "m"}, {"location", nullptr}}},
      {" \n{ \"message\" : \"m\" } \n\t", J{{"message", "m"}, {"location", nullptr}}},
      {R"({"location":"f:1:2"})", nullptr},
      {R"({"message":"m","location":7})", nullptr},
      {R"({"message":5})", nullptr},
      {R"({"message":"m","message":"n"})", nullptr},
      {R"({"message":"m","location":null,"location":null})", nullptr},
      {R"({"message":"m"} x)", nullptr},
      {R"({"message":"m"}{})", nullptr},
      {R"(["message"])", nullptr},
      {"", nullptr},
      {"\xEF\xBB\xBF{\"message\":\"m\"}", nullptr},
  };
  for (const auto& c : cases) {
    write_file(record(), c.text);
    EXPECT_EQ(tv::panic::take_last_panic(), c.expected) << c.text;
    EXPECT_FALSE(fs::exists(record())) << c.text;  // consumed, valid or not
    EXPECT_TRUE(tv::panic::take_last_panic().is_null());
  }
}

TEST_F(PanicTest, RecordsReadBackAndOversizedOnesAreDropped) {
  for (const std::string& message : {std::string("m"), std::string(5000, '\x01'), std::string("\xff<&>\n")}) {
    for (const auto& location : {std::optional<std::string>(), std::optional<std::string>("f.cpp:1:2")}) {
      auto back = tv::panic::parse_record(tv::panic::encode_record(message, location));
      ASSERT_TRUE(back.is_object()) << message;
      // The expected text follows the writer's order: bad bytes are replaced first, then the
      // result is cut.
      EXPECT_EQ(back["message"], tv::panic::cut_scalars(tv::panic::is_utf8(message) ? message : "\uFFFD<&>\n", 1000));
      EXPECT_EQ(back["location"], location ? nlohmann::ordered_json(*location) : nlohmann::ordered_json(nullptr));
    }
  }
  const std::string doc = R"({"message":"m"})";
  // Spaces after the object are valid JSON, so size is the only difference between this text and
  // the one a byte longer, which is refused.
  const std::string at_limit = doc + std::string(tv::panic::kMaxRecordBytes - doc.size(), ' ');
  EXPECT_EQ(tv::panic::parse_record(at_limit)["message"], "m");
  EXPECT_TRUE(tv::panic::parse_record(at_limit + " ").is_null());
  // A larger file (even one that is not UTF-8 past the limit) is consumed unread beyond it.
  write_file(record(), at_limit + std::string(8 << 20, ' ') + "\xff");
  EXPECT_TRUE(tv::panic::take_last_panic().is_null());
  EXPECT_FALSE(fs::exists(record()));
}

// Unlike malformed JSON, a small file that is not UTF-8 is left in place, so a second read finds
// it again and also answers null.
TEST_F(PanicTest, NonUtf8RecordStaysOnDisk) {
  write_file(record(), "{\"message\":\"\xff\"}");
  EXPECT_TRUE(tv::panic::take_last_panic().is_null());
  EXPECT_TRUE(tv::panic::take_last_panic().is_null());
  EXPECT_EQ(read_file(record()), "{\"message\":\"\xff\"}");
  // A new panic replaces it.
  tv::panic::record("novo", std::nullopt);
  EXPECT_EQ(tv::panic::take_last_panic()["message"], "novo");
}

// ---- Fatal paths, each in a child process ----

TEST_F(PanicTest, UncaughtExceptionInAThreadIsRecordedBeforeAbort) {
  // The exception leaves the thread function, so the runtime calls std::terminate and the join
  // does not return. The record has to be complete before abort() ends the child.
  EXPECT_EXIT(
      {
        std::thread t([] { throw std::runtime_error("falhou na thread"); });
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(read_file(record()), R"({"message":"falhou na thread","location":null})");
  EXPECT_NE(log_text().find("[ERROR][v0.27.0-build.58] Panic: falhou na thread (local desconhecido)\n"),
            std::string::npos);
  // One record and one log line: abort() after the hook does not record a second time.
  EXPECT_EQ(log_text().find("sinal fatal"), std::string::npos);
}

TEST_F(PanicTest, UncaughtPanicKeepsItsLocation) {
  // Uncaught, the panic goes through std::terminate instead of guard(), and must bring its
  // location along.
  EXPECT_EXIT({ std::thread([] { tv::panic::fail("sem saída"); }).join(); }, ::testing::KilledBySignal(SIGABRT), "");
  auto j = tv::panic::take_last_panic();
  EXPECT_EQ(j["message"], "sem saída");
  EXPECT_TRUE(j["location"].get<std::string>().starts_with(__FILE__));
}

TEST_F(PanicTest, GuardedThreadRecordsAndTheProcessGoesOn) {
  // The wrapper catches the exception inside the thread, so join() returns and this runs without a
  // child process.
  auto t = tv::panic::guarded_thread([] { throw std::logic_error("na tarefa"); });
  t.join();
  EXPECT_EQ(tv::panic::take_last_panic()["message"], "na tarefa");
}

// Uses up stack on purpose. The volatile array makes a frame at least 1 KiB, and the addition
// after the inner call keeps it from becoming a loop.
int recurse(int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  return n == 0 ? pad[0] : recurse(n - 1) + pad[0];
}

TEST_F(PanicTest, StackOverflowInAGuardedThreadIsRecorded) {
  // 2^30 frames of 1 KiB would need 1 TiB, so the stack ends long before n reaches 0. A handler
  // cannot run on the exhausted stack; the record can appear only if the thread was given a
  // separate one for signals.
  EXPECT_EXIT(
      {
        auto t = tv::panic::guarded_thread([] { recurse(1 << 30); });
        t.join();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file(record()), R"({"message":"sinal fatal SIGSEGV","location":null})");
}

TEST_F(PanicTest, FatalSignalsArePreformattedRecords) {
  // Recording must not swallow the signal: the child still has to die of SIGFPE, as its parent
  // process would expect.
  EXPECT_EXIT(raise(SIGFPE), ::testing::KilledBySignal(SIGFPE), "");
  EXPECT_EQ(read_file(record()), R"({"message":"sinal fatal SIGFPE","location":null})");
  EXPECT_NE(log_text().find("][tellvane_windows::panic][ERROR][v0.27.0-build.58] Panic: sinal "
                            "fatal SIGFPE (local desconhecido)\n"),
            std::string::npos)
      << log_text();
  // A real fault: the handler returns and the default action ends the process.
  EXPECT_EXIT(
      {
        volatile int* p = nullptr;
        *p = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(read_file(record()), R"({"message":"sinal fatal SIGSEGV","location":null})");
}

TEST_F(PanicTest, NoDeadlockWhileAnotherThreadHoldsTheLogLock) {
  // The child opens its own logger because the fixture's does not write to standard output. The
  // pipe is filled in non-blocking mode and then made blocking again; its reading end stays open
  // but unread, so the logging thread waits in its write. The pause of 200 ms gives that thread
  // time to get there before the crash.
  EXPECT_EXIT(
      {
        alarm(20);  // a deadlock ends as SIGALRM, not as a hung test
        tv::log::Options o;
        o.logs_dir = data_dir() / "logs";
        o.to_stdout = true;
        if (!tv::log::init(o).ok()) _exit(3);
        // Standard output is a full pipe: the next line blocks while it holds the lock.
        int p[2];
        if (pipe(p) != 0) _exit(4);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        char junk[4096] = {};
        while (write(p[1], junk, sizeof junk) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);
        dup2(p[1], STDOUT_FILENO);
        std::thread([] { tv::log::info("t", "bloqueada"); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        try {
          throw std::runtime_error("com o log preso");
        } catch (...) {
          // Called from within the handler so that the exception is still current and its text can
          // be recorded.
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // Only the record is checked: the log line may be lost while another thread keeps the lock.
  EXPECT_EQ(read_file(record()), R"({"message":"com o log preso","location":null})");
}

TEST_F(PanicTest, NoDeadlockWhenTheCrashingThreadHoldsTheLogLock) {
  EXPECT_EXIT(
      {
        alarm(20);
        tv::log::Options o;
        o.logs_dir = data_dir() / "logs";
        o.to_stdout = false;
        o.max_file_bytes = 10;
        // The third reading of the clock is the rotation's, made while the output lock is held.
        int calls = 0;
        o.clock = [&calls] {
          // The two messages take one reading each for their own time. The first alone exceeds the
          // 10 bytes, so the second forces the rotation that makes the third.
          if (++calls == 3) {
            try {
              throw std::runtime_error("durante a rotação");
            } catch (...) {
              // Terminates on the thread that already owns the lock. Waiting for that lock here
              // could not end, and the alarm would then turn the expected SIGABRT into SIGALRM.
              std::terminate();
            }
          }
          return std::chrono::system_clock::now();
        };
        if (!tv::log::init(o).ok()) _exit(3);
        tv::log::info("t", "primeira");
        tv::log::info("t", "segunda");
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(read_file(record()), R"({"message":"durante a rotação","location":null})");
}

}  // namespace

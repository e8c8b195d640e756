/*
 * Exercises the small record that lets one start of the app tell the next which update was tried,
 * and the clean-up of what an installer run leaves behind. A record is written before an update,
 * then read once at a later start, where its version is compared with the running one to decide
 * between completed and failed. The tests work on real files in temporary folders, with a Harness
 * supplying the data folder and collecting the log lines. The clean-up tests call the sweep
 * directly on folders laid out by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/update.h"
#include "update_fixtures/fixtures.h"

using namespace tv::update;
using tv::log::Level;
using tv::test::read_file;
using tv::test::write_file;
using tv::update::fixtures::Harness;

// Both keys must be present and hold strings. Key order and extra keys do not matter, and white
// space may follow the object, but any other trailing text, even a second object, makes the whole
// record unreadable. An empty `from` is still a string and is accepted.
TEST(UpdateAttempt, ParseTable) {
  struct Case {
    const char* text;
    std::optional<Attempt> want;
  } cases[] = {
      {R"({"version":"0.28.0","from":"0.27.0"})", Attempt{"0.28.0", "0.27.0"}},
      {R"({"from":"0.27.0","version":"0.28.0","extra":[1,2]})", Attempt{"0.28.0", "0.27.0"}},
      {"{\"version\":\"a\",\"from\":\"b\"}\n \t\r\n", Attempt{"a", "b"}},
      {R"({"version":"\u00e9","from":""})", Attempt{"é", ""}},
      {R"({"version":"0.28.0"})", std::nullopt},
      {R"({"from":"0.27.0"})", std::nullopt},
      {R"({"version":28,"from":"0.27.0"})", std::nullopt},
      {R"({"version":"0.28.0","from":null})", std::nullopt},
      {R"({"version":"0.28.0","from":"0.27.0"}x)", std::nullopt},
      {R"({"version":"0.28.0","from":"0.27.0"}{})", std::nullopt},
      {R"(["0.28.0","0.27.0"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_attempt(c.text), c.want) << c.text;
}

// Quotes, backslashes and newlines are escaped, while non-ASCII text such as é is written as plain
// UTF-8. Later tests compare the file byte for byte, so key order and the lack of spaces matter.
TEST(UpdateAttempt, WrittenCompactInKeyOrderWithEscaping) {
  EXPECT_EQ(attempt_json({"0.28.0", "0.27.0-build.58"}), R"({"version":"0.28.0","from":"0.27.0-build.58"})");
  EXPECT_EQ(attempt_json({"a\"b\\c\n", "é"}), "{\"version\":\"a\\\"b\\\\c\\n\",\"from\":\"é\"}");
}

TEST(UpdateAttempt, RecordReadForget) {
  Harness h("http://127.0.0.1:1", "");
  // Neither `sub` nor `dir` exists yet, so recording has to create the missing parent folders as
  // well.
  h.app.data_dir = [&]() -> tv::Result<std::filesystem::path> { return h.data.path() / "sub" / "dir"; };
  auto path = h.data.path() / "sub" / "dir" / "update-attempt.json";
  record_attempt(h.app, {"0.28.0", "0.27.0-build.58"});
  EXPECT_EQ(read_file(path), R"({"version":"0.28.0","from":"0.27.0-build.58"})");
  record_attempt(h.app, {"0.29.0", "0.27.0-build.58"});  // replaced whole
  EXPECT_EQ(read_file(path), R"({"version":"0.29.0","from":"0.27.0-build.58"})");
  forget_attempt(h.app);
  EXPECT_FALSE(std::filesystem::exists(path));
  forget_attempt(h.app);  // a missing file is fine
  EXPECT_TRUE(h.logs().empty());
}

// `completed` is empty when no outcome may be returned, otherwise it says whether the recorded
// version equals the running one. The comparison is on exact text: with 0.27.0-build.58 running,
// both 0.27.0-BUILD.58 and v0.27.0-build.58 count as not completed. Malformed records give neither
// an outcome nor a log line.
TEST(UpdateAttempt, ReadLastAttemptOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<bool> completed;
    std::optional<std::pair<Level, std::string>> log;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"same version", R"({"version":"0.27.0-build.58","from":"0.26.0"})", true,
       std::pair{Level::Info, "Atualização para 0.27.0-build.58 concluída"}},
      {"other version", R"({"version":"0.28.0","from":"0.27.0-build.58"})", false,
       std::pair{Level::Warn, "A atualização para 0.28.0 não foi concluída (o app continua na 0.27.0-build.58)"}},
      {"letter case", R"({"version":"0.27.0-BUILD.58","from":"0.26.0"})", false,
       std::pair{Level::Warn,
                 "A atualização para 0.27.0-BUILD.58 não foi concluída (o app continua na 0.27.0-build.58)"}},
      {"leading v", R"({"version":"v0.27.0-build.58","from":"0.26.0"})", false,
       std::pair{Level::Warn,
                 "A atualização para v0.27.0-build.58 não foi concluída (o app continua na 0.27.0-build.58)"}},
      {"not json", "{oops", std::nullopt, std::nullopt},
      {"lacks from", R"({"version":"0.28.0"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h("http://127.0.0.1:1", "");
    auto path = h.data.path() / "update-attempt.json";
    if (c.file) write_file(path, *c.file);
    auto out = read_last_attempt(h.app, "0.27.0-build.58");
    EXPECT_EQ(out.has_value(), c.completed.has_value()) << c.name;
    if (out && c.completed) {
      EXPECT_EQ(out->completed, *c.completed) << c.name;
    }
    // The record is gone after reading even when its content was malformed, so a broken file is
    // not met again at each start.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
    auto logs = h.logs();
    if (c.log) {
      ASSERT_EQ(logs.size(), 1u) << c.name;
      EXPECT_EQ(logs[0].level, c.log->first) << c.name;
      EXPECT_EQ(logs[0].message, c.log->second) << c.name;
    } else {
      EXPECT_TRUE(logs.empty()) << c.name;
    }
    // Read once only.
    EXPECT_FALSE(read_last_attempt(h.app, "0.27.0-build.58")) << c.name;
  }
}

// Unlike a malformed record, which is deleted, one that could not be read at all stays where it
// is, and no outcome is reported from it.
TEST(UpdateAttempt, UnreadableRecordIsKeptWhenItCannotBeRead) {
  Harness h("http://127.0.0.1:1", "");
  auto path = h.data.path() / "update-attempt.json";
  std::filesystem::create_directory(path);  // reading a folder fails
  EXPECT_FALSE(read_last_attempt(h.app, "0.27.0-build.58"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(h.logs().empty());
}

TEST(UpdateAttempt, UnwritableRecordWarnsAndNoDataDirIsSilent) {
  Harness h("http://127.0.0.1:1", "");
  std::filesystem::create_directory(h.data.path() / "update-attempt.json");  // writing onto a folder fails
  record_attempt(h.app, {"0.28.0", "0.27.0"});
  auto logs = h.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, Level::Warn);
  // rfind with position 0 matches at the very start only, which makes this a prefix test; the rest
  // of the message is the system's error text.
  EXPECT_EQ(logs[0].message.rfind("Não foi possível registrar a tentativa de atualização: ", 0), 0u) << logs[0].message;

  Harness n("http://127.0.0.1:1", "");
  // With no data folder there is nowhere to keep a record, so recording, forgetting and reading
  // all do nothing and log nothing.
  n.app.data_dir = []() -> tv::Result<std::filesystem::path> { return tv::err("no home"); };
  record_attempt(n.app, {"0.28.0", "0.27.0"});
  forget_attempt(n.app);
  EXPECT_FALSE(read_last_attempt(n.app, "0.27.0"));
  EXPECT_TRUE(n.logs().empty());
}

// A folder is swept when its name is the app name, a hyphen, a version and `-updater-` with any
// suffix, even an empty one. The names kept each break one condition: a plain file, another middle
// part, a different letter case, a missing hyphen, another app's name.
TEST(UpdateLeftovers, SweepDeletesOnlyOwnInstallerFolders) {
  tv::test::TempDir tmp("tv-upd-sweep");
  tv::test::TempDir outside("tv-upd-outside");
  auto p = [&](const char* n) { return tmp.path() / n; };
  std::filesystem::create_directories(p("Tellvane-0.28.0-updater-x1y2") / "deep");
  write_file(p("Tellvane-0.28.0-updater-x1y2") / "deep" / "installer", "x");
  std::filesystem::create_directory(p("Tellvane-0.27.5-updater-"));
  write_file(p("Tellvane-0.28.0-updater-file"), "a file keeps its place");
  std::filesystem::create_directory(p("Tellvane-0.28.0-installer"));
  std::filesystem::create_directory(p("tellvane-0.28.0-updater-x1y2"));
  std::filesystem::create_directory(p("Tellvane0.28.0-updater-x"));
  std::filesystem::create_directory(p("Other-0.28.0-updater-x"));
  // A symlink named like a leftover must not lead the sweep outside.
  write_file(outside.path() / "precious", "keep");
  std::filesystem::create_directory_symlink(outside.path(), p("Tellvane-0.28.0-updater-link"));

  remove_installer_leftovers(tmp.path(), "Tellvane");

  EXPECT_FALSE(std::filesystem::exists(p("Tellvane-0.28.0-updater-x1y2")));
  EXPECT_FALSE(std::filesystem::exists(p("Tellvane-0.27.5-updater-")));
  for (const char* kept : {"Tellvane-0.28.0-updater-file", "Tellvane-0.28.0-installer", "tellvane-0.28.0-updater-x1y2",
                           "Tellvane0.28.0-updater-x", "Other-0.28.0-updater-x"})
    EXPECT_TRUE(std::filesystem::exists(p(kept))) << kept;
  // The link itself also stays: it is not treated as a folder to delete, although its target is
  // one.
  EXPECT_TRUE(std::filesystem::is_symlink(p("Tellvane-0.28.0-updater-link")));
  EXPECT_EQ(read_file(outside.path() / "precious"), "keep");

  remove_installer_leftovers(tmp.path() / "missing", "Tellvane");  // silent
}

TEST(UpdateLeftovers, SweepLeavesFoldersOfOtherUsers) {
  // Giving a folder to another user needs root, so an ordinary run skips the test instead of
  // failing at the chown.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder owned by another user";
  tv::test::TempDir tmp("tv-upd-sweep");
  auto theirs = tmp.path() / "Tellvane-0.28.0-updater-theirs";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  remove_installer_leftovers(tmp.path(), "Tellvane");
  EXPECT_TRUE(std::filesystem::exists(theirs));
}

// Slashes and spaces become underscores, so the result is always a single path component. Dots
// survive inside a longer name, as in `.._.._etc`, but a name that is just `..` would mean the
// parent folder and is replaced whole, as is an empty one.
TEST(UpdateLeftovers, InstallerFolderNamesKeepToSafeCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.28.0-beta.1+build.7", "0.28.0-beta.1+build.7"},
      {"../../etc", ".._.._etc"},
      {"a/b c", "a_b_c"},
      {"..", "_"},
      {"", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_safe(c.in), c.out) << c.in;
}

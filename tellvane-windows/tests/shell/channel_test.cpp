/*
 * Fixes the text forms of the two channels, the parsing of channel.json, and the load and save
 * around it. Parsing is strict and gives no value on a doubtful document, loading turns that into
 * Stable, and saving either puts the whole new text in place or reports an error and keeps what
 * was there. Load and save take the folder as an argument, so each test works in its own TempDir.
 * The channel in force is process state, so it depends on which load ran first.
 */
#include "shell/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tv::Channel;
using tv::test::read_file;
using tv::test::TempDir;
using tv::test::write_file;

namespace {

TEST(Channel, TextForm) {
  EXPECT_EQ(tv::to_string(Channel::Stable), "stable");
  EXPECT_EQ(tv::to_string(Channel::Beta), "beta");
  // The numbers are fixed as well as the names, so swapping the enumerators fails here.
  EXPECT_EQ(static_cast<int>(Channel::Stable), 0);
  EXPECT_EQ(static_cast<int>(Channel::Beta), 1);
  EXPECT_EQ(tv::parse_channel("beta"), Channel::Beta);
  EXPECT_EQ(tv::parse_channel("stable"), Channel::Stable);
  // Matching is exact: no case folding, no trimming, and empty text is no channel.
  for (const char* s : {"Beta", "STABLE", " beta", "beta ", "", "alpha"})
    EXPECT_FALSE(tv::parse_channel(s).has_value()) << s;
}

// White space around the object, other members and a nested "channel" are accepted. A repeated
// top-level "channel" is refused even when both values agree, and so are a byte order mark, bytes
// that are not UTF-8, and anything but white space after the closing brace.
TEST(Channel, FileParseTable) {
  struct Case {
    std::string text;
    std::optional<Channel> expected;
  } cases[] = {
      {R"({"channel":"beta"})", Channel::Beta},
      {R"({"channel":"stable"})", Channel::Stable},
      {" {\n\t\"channel\" : \"beta\" \r\n} \n", Channel::Beta},
      {R"({"other":1,"channel":"beta","more":{"channel":"stable"}})", Channel::Beta},
      {R"({"channel":"Beta"})", std::nullopt},
      {R"({"channel":"beta"}x)", std::nullopt},
      {R"({"channel":"beta"}{})", std::nullopt},
      {R"({"channel":"beta"},)", std::nullopt},
      {R"({"channel":"beta","channel":"beta"})", std::nullopt},
      {R"({"channel":"stable","channel":"beta"})", std::nullopt},
      {"\xEF\xBB\xBF{\"channel\":\"beta\"}", std::nullopt},
      {"{\"channel\":\"beta\xff\"}", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
      {R"({"channel":null})", std::nullopt},
      {R"({"channel":1})", std::nullopt},
      {R"(["beta"])", std::nullopt},
      {R"("beta")", std::nullopt},
      {R"({"channel":"beta")", std::nullopt},
      {R"({"Channel":"beta"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::parse_channel_file(c.text), c.expected) << c.text;
}

TEST(Channel, FileOverTheSizeLimitIsNotRead) {
  // White space after the object makes a valid document of any length.
  const std::string doc = R"({"channel":"beta"})";
  // The object takes 18 bytes and spaces fill the rest, so this text is exactly at the limit and
  // still parses; one more space makes it too long.
  const std::string at_limit = doc + std::string(tv::kMaxChannelFileBytes - doc.size(), ' ');
  EXPECT_EQ(tv::parse_channel_file(at_limit), Channel::Beta);
  EXPECT_EQ(tv::parse_channel_file(at_limit + " "), std::nullopt);
  TempDir tmp;
  // The text still says beta and stays valid JSON with 8 MiB more spaces, so Stable can only come
  // from the size limit.
  write_file(tmp / "channel.json", at_limit + std::string(8 << 20, ' '));
  EXPECT_EQ(tv::load_channel(tmp.path()), Channel::Stable);
}

TEST(Channel, LoadGivesStableOnEveryFault) {
  TempDir tmp;
  EXPECT_EQ(tv::load_channel(std::nullopt), Channel::Stable);  // no data folder
  EXPECT_EQ(tv::load_channel(tmp / "missing"), Channel::Stable);
  EXPECT_FALSE(fs::exists(tmp / "missing"));  // nothing created at start
  fs::create_directories(tmp / "dir" / "channel.json");
  EXPECT_EQ(tv::load_channel(tmp / "dir"), Channel::Stable);
  write_file(tmp / "channel.json", R"({"channel":"Beta"})");
  EXPECT_EQ(tv::load_channel(tmp.path()), Channel::Stable);
  EXPECT_EQ(read_file(tmp / "channel.json"), R"({"channel":"Beta"})");  // left unchanged
  write_file(tmp / "channel.json", R"({"channel":"beta"})");
  // This load gives Beta, yet the channel in force stays Stable because an earlier load fixed it.
  // A test that loads Beta first in the same process would break the check below.
  EXPECT_EQ(tv::load_channel(tmp.path()), Channel::Beta);
  // The channel in force is the first load's.
  EXPECT_EQ(tv::get_channel(), Channel::Stable);
}

TEST(Channel, SaveWritesTheExactBytesAndCreatesTheFolder) {
  TempDir tmp;
  const fs::path dir = tmp / "a" / "b";
  ASSERT_TRUE(tv::save_channel(dir, Channel::Beta).ok());
  EXPECT_EQ(read_file(dir / "channel.json"), R"({"channel":"beta"})");
  // The count is 11 bytes for {"channel": plus 6 for "beta" with its quotes and 1 for the brace;
  // "stable" is two longer, hence 20 below. A final line break would show up here.
  EXPECT_EQ(fs::file_size(dir / "channel.json"), 18u);
  EXPECT_EQ(tv::load_channel(dir), Channel::Beta);
  ASSERT_TRUE(tv::save_channel(dir, Channel::Stable).ok());
  EXPECT_EQ(read_file(dir / "channel.json"), R"({"channel":"stable"})");
  EXPECT_EQ(fs::file_size(dir / "channel.json"), 20u);
  // Saving the channel in force rewrites the same file.
  ASSERT_TRUE(tv::save_channel(dir, Channel::Stable).ok());
  EXPECT_EQ(read_file(dir / "channel.json"), R"({"channel":"stable"})");
  // No temporary file is left behind.
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir)) entries += (void(e), 1);
  EXPECT_EQ(entries, 1u);
}

TEST(Channel, SaveFailuresLeaveTheOldFile) {
  TempDir tmp;
  // A folder where the file should be.
  fs::create_directories(tmp / "d1" / "channel.json" / "x");
  auto r = tv::save_channel(tmp / "d1", Channel::Beta);
  ASSERT_FALSE(r.ok());
  // The error number depends on which step meets the folder, so only the form of the text is
  // checked.
  EXPECT_NE(r.error().find(" (os error "), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(tmp / "d1" / "channel.json"));
  // A file where the data folder should be.
  write_file(tmp / "file", "x");
  // A path that goes through a regular file gives ENOTDIR, which is 20 on Linux.
  r = tv::save_channel(tmp / "file" / "d", Channel::Beta);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 20)"), std::string::npos) << r.error();
  // A read-only channel.json is refused with the access-denied text and stays as it was.
  fs::create_directories(tmp / "d2");
  write_file(tmp / "d2" / "channel.json", R"({"channel":"stable"})");
  ::chmod((tmp / "d2" / "channel.json").c_str(), 0444);
  // The folder is still writable, and a rename over a read-only file needs only that, so the
  // refusal has to come from looking at the file's own permissions.
  r = tv::save_channel(tmp / "d2", Channel::Beta);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Permission denied (os error 13)");
  EXPECT_EQ(read_file(tmp / "d2" / "channel.json"), R"({"channel":"stable"})");
  // No temporary files left by the failures.
  for (const char* d : {"d1", "d2"})
    for (auto& e : fs::directory_iterator(tmp / d)) EXPECT_EQ(e.path().filename(), "channel.json") << e.path();
}

TEST(Channel, AnInterruptedSaveDoesNotSwitchTheChannel) {
  TempDir tmp;
  ASSERT_TRUE(tv::save_channel(tmp.path(), Channel::Beta).ok());
  // What a crash mid-write leaves: a partial temporary file beside the real one.
  write_file(tmp / ".channel.json.AbC123", R"({"chan)");
  // Load reads only the real name, so the stray partial file changes nothing, and the next save
  // must succeed with it still there.
  EXPECT_EQ(tv::load_channel(tmp.path()), Channel::Beta);
  ASSERT_TRUE(tv::save_channel(tmp.path(), Channel::Stable).ok());
  EXPECT_EQ(tv::load_channel(tmp.path()), Channel::Stable);
}

}  // namespace

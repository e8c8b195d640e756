// The opener of web addresses, with a fake opener program that writes down how it was started.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/url_opener.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace tv;

namespace {

// A program that writes its argument count, each argument between brackets, and the number of
// open descriptors, then renames its file into place so a reader never sees half of it.
std::filesystem::path fake_opener(const test::TempDir& dir) {
  auto path = dir / "fake-opener";
  std::ofstream(path) << "#!/bin/sh\n"
                         "out=\"$TV_FAKE_OPENER_OUT\"\n"
                         "printf '%s\\n' \"$#\" > \"$out.tmp\"\n"
                         "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.tmp\"; done\n"
                         "[ -t 0 ] && echo tty >> \"$out.tmp\"\n"
                         "mv \"$out.tmp\" \"$out\"\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string wait_for_file(const std::filesystem::path& p) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(p)) return test::read_file(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "<none>";
}

}  // namespace

TEST(UrlOpener, TheAddressIsOneArgumentAndNoShellReadsIt) {
  test::TempDir dir("tv-url-opener");
  auto out = dir / "args";
  setenv("TV_FAKE_OPENER_OUT", out.c_str(), 1);
  const std::string url =
      "https://example.com/a?q=$(touch${IFS}" + (dir / "PWNED").string() + ")&b=`touch${IFS}x`;echo'\"|c#d";
  ASSERT_TRUE(platform::start_url_opener(fake_opener(dir), url).ok());
  EXPECT_EQ(wait_for_file(out), "1\n[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "PWNED"));
  unsetenv("TV_FAKE_OPENER_OUT");
}

TEST(UrlOpener, AProgramThatCannotStartIsAnError) {
  test::TempDir dir("tv-url-opener");
  auto r = platform::start_url_opener(dir / "missing-opener", "https://example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (dir / "missing-opener").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(platform::url_opener_program(), std::filesystem::path("xdg-open"));
}

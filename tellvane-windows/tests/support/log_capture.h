#pragma once
// The host's log sent to a temporary folder of its own while the object lives, and read back.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shell/log.h"
#include "support/temp_dir.h"

namespace tv::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view prefix = "tv-log") : dir_(prefix) {
    tv::log::Options o;
    o.logs_dir = dir_.path();
    o.to_stdout = false;
    ok_ = tv::log::init(o).ok();
    EXPECT_TRUE(ok_);
  }
  ~LogCapture() { tv::log::shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The log started.
  bool ok() const { return ok_; }
  std::string text() const { return read_file(dir_ / "Tellvane.log"); }
  // How many times `s` stands in the log.
  std::size_t count(const std::string& s) const {
    auto t = text();
    std::size_t n = 0;
    for (auto p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
    return n;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace tv::test

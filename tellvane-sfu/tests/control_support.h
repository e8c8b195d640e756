/*
 * Stands in for the control channel's input, output and log sink, keeping everything in memory.
 * Scripted text is handed out in bounded reads until none is left, and written bytes gather in one
 * string that a test can split into lines or make fail on demand. Output and captured log lines
 * sit behind mutexes, so threads may write while a test reads.
 */
#pragma once
// Test helpers for the control channel: in-memory streams and a handler that records calls.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/log.h"
#include "control/stdio.h"

namespace tv::sfu::testing {

// Hands out its text in reads of at most `chunk` bytes.
class StringInput : public control::InputStream {
 public:
  explicit StringInput(std::string text, std::size_t chunk = 1 << 20) : text_(std::move(text)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buf, std::size_t size) override {
    // Once the text is used up the last term is 0, so later reads return 0 as end of input; 10
    // bytes with chunk 4 arrive as 4, 4 and 2.
    std::size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

class StringOutput : public control::OutputStream {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (fail_) return MakeError("write stdout: broken pipe");
    text_.append(bytes);
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string t = text();
    std::size_t at = 0;
    while (at < t.size()) {
      auto nl = t.find('\n', at);
      // A last piece without a newline still counts as a line; at then becomes size + 1 and ends
      // the loop.
      if (nl == std::string::npos) nl = t.size();
      out.push_back(t.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    text_.clear();
  }
  void set_fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  bool fail_ = false;
};

// Captures the sidecar log for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    SetLogSink([this](std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(m);
    });
  }
  // The sink holds this, so it is cleared before the members go; no earlier sink is restored.
  ~LogCapture() { SetLogSink(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) const {
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tv::sfu::testing

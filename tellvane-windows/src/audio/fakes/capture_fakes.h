#pragma once
// Stand-ins for the clock and for process-loopback captures, for rule tests of the capture loop
// and the mixer.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/loopback.h"

namespace tv::fakes {

// Time moves only when someone sleeps (or the test advances it).
class FakeClock final : public tv::loopback::Clock {
 public:
  time_point now() override {
    std::lock_guard lk(mu_);
    return t_;
  }
  void sleep_for(std::chrono::microseconds d) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      t_ += d;
      hook = on_sleep;
    }
    if (hook) hook();
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard lk(mu_);
    t_ += d;
  }
  std::chrono::microseconds elapsed() {
    std::lock_guard lk(mu_);
    return std::chrono::duration_cast<std::chrono::microseconds>(t_ - time_point{});
  }
  std::function<void()> on_sleep;  // runs after each sleep (set before the clock is shared)

 private:
  std::mutex mu_;
  time_point t_{};
};

// A capture that hands out scripted reads, then nothing (or an error).
class FakeCapture final : public tv::loopback::LoopbackCapture {
 public:
  struct Read {
    std::vector<std::uint8_t> bytes;
    bool fail = false;
  };
  explicit FakeCapture(std::deque<Read> reads = {}, std::function<void()> on_read = {})
      : reads_(std::move(reads)), on_read_(std::move(on_read)) {}
  tv::Result<void> read_packets(std::uint32_t, std::vector<std::uint8_t>& out) override {
    if (on_read_) on_read_();
    if (reads_.empty()) return {};
    auto r = std::move(reads_.front());
    reads_.pop_front();
    if (r.fail) return tv::err("falhou");
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return {};
  }

 private:
  std::deque<Read> reads_;
  std::function<void()> on_read_;
};

}  // namespace tv::fakes

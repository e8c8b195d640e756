#pragma once
// Helpers of the SFU bridge tests: the real log written to a temporary folder and read back,
// an event recorder, and in-memory stand-ins for the operating system's child processes.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "sfu/sfu.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tv::sfu::test {

using namespace std::chrono_literals;

struct LogLine {
  std::string target, level, message;
};

// Sends the host's log to a file of its own and reads its records back.
class LogCapture : public tv::test::LogCapture {
 public:
  LogCapture() : tv::test::LogCapture("tv-sfu-log") {}

  std::vector<LogLine> lines() const {
    std::vector<LogLine> out;
    std::string text = this->text();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      // [date][time][target][LEVEL][vX] message
      size_t a = line.find("][", 0);
      if (a == std::string::npos) continue;
      size_t t0 = line.find("][", a + 2);
      if (t0 == std::string::npos) continue;
      t0 += 2;
      size_t t1 = line.find("][", t0);
      size_t l1 = line.find("][", t1 + 2);
      size_t v1 = line.find(']', l1 + 2);
      if (t1 == std::string::npos || l1 == std::string::npos || v1 == std::string::npos) continue;
      LogLine l;
      l.target = line.substr(t0, t1 - t0);
      l.level = line.substr(t1 + 2, l1 - t1 - 2);
      l.message = v1 + 2 <= line.size() ? line.substr(v1 + 2) : "";
      out.push_back(std::move(l));
    }
    return out;
  }

  std::vector<std::string> messages(std::string_view target, std::string_view level = {}) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.target == target && (level.empty() || l.level == level)) out.push_back(l.message);
    return out;
  }

  size_t count(std::string_view target, std::string_view level, std::string_view prefix) const {
    size_t n = 0;
    for (auto& m : messages(target, level))
      if (m.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

// Records every event the bridge emits.
class Events {
 public:
  EventSink sink() {
    return [this](const std::string& e, const ojson& p) {
      if (hook) hook(e, p);
      std::lock_guard lk(mu_);
      list_.push_back({e, p});
      cv_.notify_all();
    };
  }
  std::vector<std::pair<std::string, ojson>> all() {
    std::lock_guard lk(mu_);
    return list_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : all()) out.push_back(e.first);
    return out;
  }
  bool wait_count(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return list_.size() >= n; });
  }
  // Waits for an event named `name` (after the first `from`); its payload.
  std::optional<ojson> wait_for(const std::string& name, std::chrono::milliseconds timeout = 10s, size_t from = 0) {
    std::unique_lock lk(mu_);
    std::optional<ojson> found;
    cv_.wait_for(lk, timeout, [&] {
      for (size_t i = from; i < list_.size(); ++i)
        if (list_[i].first == name) {
          found = list_[i].second;
          return true;
        }
      return false;
    });
    return found;
  }
  size_t size() {
    std::lock_guard lk(mu_);
    return list_.size();
  }

  std::function<void(const std::string&, const ojson&)> hook;  // runs before recording

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, ojson>> list_;
};

// ---- In-memory child processes ----

// What a fake child received on its input.
struct FakeInput {
  std::mutex mu;
  std::string bytes;
  std::optional<std::string> fail;  // the next writes fail with this text
  bool throw_next = false;
  bool closed = false;
};

class FakeChild final : public platform::ChildHandle {
 public:
  FakeChild(uint32_t pid, std::shared_ptr<FakeInput> in) : pid_(pid), in_(std::move(in)) {}
  ~FakeChild() override {
    std::lock_guard lk(in_->mu);
    in_->closed = true;
  }
  uint32_t pid() const override { return pid_; }
  Result<void> write_all(std::string_view b, std::chrono::milliseconds) override {
    std::lock_guard lk(in_->mu);
    if (in_->throw_next) {
      in_->throw_next = false;
      throw std::runtime_error("falha simulada");
    }
    if (in_->fail) return err(*in_->fail);
    in_->bytes.append(b);
    return {};
  }

 private:
  uint32_t pid_;
  std::shared_ptr<FakeInput> in_;
};

// A fake child's event stream; the test feeds it.
class FakeStream {
 public:
  void push(platform::ProcessEvent ev) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(ev));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void terminate(std::optional<int32_t> code = 0, std::optional<int32_t> sig = std::nullopt) {
    push({platform::ProcessEvent::Kind::Terminated, {}, code, sig});
  }
  std::optional<platform::ProcessEvent> next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || ended_ || cancelled_; });
    if (cancelled_ || q_.empty()) return std::nullopt;
    auto ev = std::move(q_.front());
    q_.pop_front();
    return ev;
  }
  void cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<platform::ProcessEvent> q_;
  bool ended_ = false, cancelled_ = false;
};

class FakeEvents final : public platform::ProcessEvents {
 public:
  explicit FakeEvents(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
  std::optional<platform::ProcessEvent> next() override { return s_->next(); }
  void cancel() override { s_->cancel(); }

 private:
  std::shared_ptr<FakeStream> s_;
};

// Hands out fake children; `plan[i]` false makes start i fail; a run whose lifetime is listed
// in `auto_exit` terminates at once.
class FakeSpawner {
 public:
  struct Run {
    std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
    std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
    platform::SpawnOptions options;
  };

  std::vector<bool> plan;     // missing entries succeed
  size_t auto_exit_runs = 0;  // the first n runs terminate at once
  std::optional<std::string> death_error;

  Spawner spawner() {
    return [this](const platform::SpawnOptions& o) -> Result<platform::Spawned> {
      std::unique_lock lk(mu_);
      size_t i = attempts_++;
      cv_.notify_all();
      if (i < plan.size() && !plan[i]) return err("No such file or directory (os error 2)");
      Run r;
      r.options = o;
      if (runs_.size() < auto_exit_runs) r.stream->terminate(0);
      platform::Spawned s;
      s.child = std::make_unique<FakeChild>(uint32_t(1000 + runs_.size()), r.input);
      s.events = std::make_unique<FakeEvents>(r.stream);
      s.kill_on_close_error = death_error;
      runs_.push_back(r);
      cv_.notify_all();
      return s;
    };
  }
  size_t attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  bool wait_runs(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return runs_.size() >= n; });
  }
  Run run(size_t i) {
    std::lock_guard lk(mu_);
    return runs_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t attempts_ = 0;
  std::vector<Run> runs_;
};

// A clock for the restart rule: each run reads it twice (start, end); run i lives
// `lifetimes[i]` seconds (0 for runs past the list).
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<double> lifetimes) : lifetimes_(std::move(lifetimes)) {}
  Clock clock() {
    return [this] {
      std::lock_guard lk(mu_);
      size_t call = calls_++;
      size_t run = call / 2;
      auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) * (run + 1);
      if (call % 2 == 0) return start;
      double life = run < lifetimes_.size() ? lifetimes_[run] : 0.0;
      return start +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(life));
    };
  }

 private:
  std::mutex mu_;
  std::vector<double> lifetimes_;
  size_t calls_ = 0;
};

}  // namespace tv::sfu::test

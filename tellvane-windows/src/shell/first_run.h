#pragma once
// First-run detection: a start counts as the first of a new installation only when the marker
// `first-run` is absent, no trace of an earlier run (EBWebView, update-attempt.json,
// channel.json, last-panic.json) exists in the data folder, and the marker can be written. The
// marker is written at every start that finds it absent.
#include <atomic>
#include <filesystem>
#include <optional>

namespace tv {

// The managed flag; take() hands out true at most once.
class FirstRun {
 public:
  explicit FirstRun(bool value = false) : flag_(value) {}
  bool take() { return flag_.exchange(false, std::memory_order_seq_cst); }
  bool peek() const { return flag_.load(); }
  void set(bool value) { flag_.store(value); }

 private:
  std::atomic<bool> flag_;
};

// Runs the detection in `data_dir` (nullopt: the folder could not be resolved): writes the
// marker when absent, logs under `tellvane_windows::first_run`, returns whether this start is
// the first.
bool detect_first_run_in(const std::optional<std::filesystem::path>& data_dir);

// Setup's call: resolves the data folder, runs the detection once per process and sets the
// process-wide flag (false on every failure). Later calls return the flag unchanged.
void detect_first_run();
// The process-wide flag that detect_first_run() set.
FirstRun& first_run_flag();
// The command: swaps the flag to false and returns what it held.
bool take_first_run();

}  // namespace tv

#pragma once
// A thread of the session's own that closes and drops peers the session forgot after a
// terminal state, so a peer is never closed or destroyed from inside its own callbacks.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tv::sfu::relay {

class Releaser {
 public:
  Releaser();
  // Runs what is still queued, then joins.
  ~Releaser();
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  void Post(std::function<void()> task);
  // Waits until every task posted so far has run (tests).
  void Flush();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread thread_;
};

}  // namespace tv::sfu::relay

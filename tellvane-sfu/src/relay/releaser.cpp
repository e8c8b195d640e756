/*
 * One worker thread runs posted tasks in the order they were queued, each with the mutex released,
 * so a task may itself call Post.
 */
#include "relay/releaser.h"

#include <exception>
#include <string>

#include "control/log.h"

namespace tv::sfu::relay {

// thread_ is declared last, so the mutex, condition variable and queue exist before run() uses
// them.
Releaser::Releaser() : thread_([this] { run(); }) {}

Releaser::~Releaser() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Releaser::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void Releaser::Flush() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return tasks_.empty() && !busy_; });
}

void Releaser::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    // An empty queue here means stopping_ is set, so shutdown first drains what is left.
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      Log(std::string("sfu: releasing a peer failed: ") + e.what());
    } catch (...) {
      Log("sfu: releasing a peer failed");
    }
    task = nullptr;  // drop what it held outside the lock
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace tv::sfu::relay

#pragma once
// Holds SIGPIPE back on this thread while the object lives, so a write to a closed pipe fails
// with EPIPE instead of ending the process. A SIGPIPE raised meanwhile is taken off on the way
// out, unless one was already pending before.
#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace tv::platform {

class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeHold() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_set_, old_;
  bool was_pending_ = false;
};

}  // namespace tv::platform

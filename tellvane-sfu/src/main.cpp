// tellvane-sfu: the SFU sidecar. Reads control lines on standard input, writes its replies on
// standard output and log lines on standard error.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "control/log.h"
#include "control/stdio.h"
#include "relay/fanout.h"
#include "relay/peer_factory.h"
#include "relay/session.h"
#if defined(TV_SFU_HAS_RTC) && TV_SFU_HAS_RTC
#include "rtc/glib_log.h"
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TV_SFU_LEAK_CHECK 1
#endif
#endif

namespace {

using namespace tv::sfu;

// Waits for the first SIGINT or SIGTERM and ends the process at once.
void watchInterrupt(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  LogBeforeExit("sfu: interrupted, exiting");
  ::_exit(0);
}

std::unique_ptr<relay::PeerFactory> make_factory() {
#if defined(TV_SFU_HAS_RTC) && TV_SFU_HAS_RTC
  return relay::make_rtc_peer_factory();
#else
  return relay::MakeUnavailablePeerFactory();
#endif
}

// Standard output is the control channel: the lines go out on a descriptor of their own, and
// descriptor 1 becomes standard error, so whatever a library prints there ends up in the log.
int take_control_output() {
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return STDOUT_FILENO;  // no standard output at all: its writes fail line by line
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(fd);
    return STDOUT_FILENO;
  }
  return fd;
}

// Never returns: the process ends with _exit, so no destructor runs (no clean-up on the way
// out: peers, fan-outs and their threads end with the process).
[[noreturn]] void run() {
#if defined(TV_SFU_HAS_RTC) && TV_SFU_HAS_RTC
  tv::rtc::route_glib_log();
#endif
  const int control_out = take_control_output();
  // A closed standard output then fails line by line instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);

  // Every thread started from here on inherits the blocked mask; only the watcher takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread watcher(watchInterrupt, set);

  auto factory = make_factory();

  control::FdInput in(STDIN_FILENO);
  control::FdOutput out(control_out);
  auto channel = control::NewStdio(in, out);

  relay::Fanouts fanouts;
  fanouts[relay::MediaKind::Video] = relay::NewFanout();
  fanouts[relay::MediaKind::Audio] = relay::NewFanout();
  auto session = relay::NewSession(*channel, fanouts, *factory);

  Log("sfu: ready, reading control messages from stdin");
  Status s = channel->Run(*session);
  if (!s) {
    Log("sfu: control loop ended with error: " + s.error().message);
    ::_exit(1);
  }
  Log("sfu: stdin closed, exiting");
#ifdef TV_SFU_LEAK_CHECK
  // Leak-checking builds: what nothing reaches now has leaked (_exit runs no check of its own).
  __lsan_do_leak_check();
#endif
  ::_exit(0);
}

}  // namespace

int main() {
  try {
    run();
  } catch (const std::exception& e) {
    Log(std::string("sfu: control loop ended with error: ") + e.what());
  }
  ::_exit(1);
}

// Child processes on Linux: fork/exec with close-on-exec pipes, PR_SET_PDEATHSIG from a
// process-wide spawner thread, pidfd-based waiting, reader threads per output stream.
#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/sigpipe_hold.h"
#include "platform/paths.h"

extern char** environ;

namespace tv::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string sys_text(int e) { return tv::paths::os_error_text(e); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// ---- The spawner thread kill-on-close children are forked from ----
//
// It must outlive every such child, so it runs until the process ends: it is detached and its
// queue is never torn down (a static destructor would otherwise end it, and with it the
// children, while the process still runs its exit handlers).
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static SpawnerThread* t = make();
    return *t;
  }

  Result<void> start() {
    std::lock_guard lk(mu_);
    if (running_) return {};
    try {
      std::thread th([this] { loop(); });
      th.detach();
    } catch (const std::system_error& e) {
      return err(sys_text(e.code().value()));
    }
    running_ = true;
    return {};
  }

  bool running() {
    std::lock_guard lk(mu_);
    return running_;
  }

  // Runs `job` on the spawner thread and waits for it.
  void run(const std::function<void()>& job) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back([&] {
        job();
        std::lock_guard dl(done_mu);
        done = true;
        done_cv.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock dl(done_mu);
    done_cv.wait(dl, [&] { return done; });
  }

 private:
  static SpawnerThread* make() {
    // Deliberately never destroyed: see above.
    static std::aligned_storage_t<sizeof(SpawnerThread), alignof(SpawnerThread)> storage;
    return ::new (&storage) SpawnerThread();
  }

  void loop() {
    // Forked children inherit this thread's signal mask until they reset it; keep it empty.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
};

// ---- The one-event queue between the readers and the consumer ----
class EventQueue {
 public:
  // Waits while an event is pending; false when the queue was cancelled.
  bool push(ProcessEvent ev) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slot_ || cancelled_; });
    if (cancelled_) return false;
    slot_ = std::move(ev);
    cv_.notify_all();
    return true;
  }
  std::optional<ProcessEvent> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slot_ || closed_ || cancelled_; });
    if (cancelled_ || !slot_) return std::nullopt;
    auto ev = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return ev;
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void cancel() {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ProcessEvent> slot_;
  bool closed_ = false;
  bool cancelled_ = false;
};

// ---- Events of one child: two readers and a waiter ----
class LinuxProcessEvents final : public ProcessEvents {
 public:
  LinuxProcessEvents(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_(out_fd), err_(err_fd) {
    cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
      out_thread_ = std::thread([this] { read_stream(out_, ProcessEvent::Kind::Stdout); });
      err_thread_ = std::thread([this] { read_stream(err_, ProcessEvent::Kind::Stderr); });
      wait_thread_ = std::thread([this] { wait_child(); });
    } catch (...) {
      cancel();
      for (auto* t : {&out_thread_, &err_thread_, &wait_thread_})
        if (t->joinable()) t->join();
      close_fd(cancel_fd_);
      throw;  // the caller still owns the descriptors and the child
    }
  }

  ~LinuxProcessEvents() override {
    cancel();
    out_thread_.join();
    err_thread_.join();
    wait_thread_.join();
    close_fd(out_);
    close_fd(err_);
    close_fd(cancel_fd_);
  }

  std::optional<ProcessEvent> next() override { return queue_.pop(); }

  void cancel() override {
    if (cancelled_.exchange(true)) return;
    queue_.cancel();
    if (cancel_fd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(cancel_fd_, &one, sizeof one);
    }
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  // Waits until `fd` is readable or the stream is cancelled; false when cancelled.
  bool wait_readable(int fd, int timeout_ms = -1) {
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
      int n = ::poll(p, cancel_fd_ >= 0 ? 2 : 1, timeout_ms);
      if (cancelled_) return false;
      if (n < 0 && errno == EINTR) continue;
      return true;
    }
  }

  void read_stream(int fd, ProcessEvent::Kind kind) {
    std::string buffer;
    char chunk[65536];
    bool ok = true;
    for (;;) {
      if (!wait_readable(fd)) {
        ok = false;
        break;
      }
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        ok = queue_.push({ProcessEvent::Kind::IoError, sys_text(errno), {}, {}});
        break;
      }
      bool at_end = n == 0;
      buffer.append(chunk, size_t(n));
      for (auto& line : take_lines(buffer, at_end)) {
        if (!queue_.push({kind, std::move(line), {}, {}})) {
          ok = false;
          break;
        }
      }
      if (!ok || at_end) break;
    }
    (void)ok;
    std::lock_guard lk(mu_);
    ++readers_done_;
    cv_.notify_all();
  }

  void wait_child() {
    int status = 0;
    int wait_errno = 0;
    bool exited = false;
    int pidfd = int(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      if (!wait_readable(pidfd)) {
        ::close(pidfd);
        return;
      }
      ::close(pidfd);
      for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
          exited = true;
          break;
        }
        if (r < 0 && errno == EINTR) continue;
        wait_errno = errno;
        break;
      }
    } else {
      // No pidfd: poll for the exit.
      for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
          exited = true;
          break;
        }
        if (r < 0 && errno != EINTR) {
          wait_errno = errno;
          break;
        }
        if (cancel_fd_ >= 0) wait_readable(cancel_fd_, 50);
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (cancelled_) return;
      }
    }
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return readers_done_ == 2 || cancelled_.load(); });
      if (cancelled_) return;
    }
    ProcessEvent term{ProcessEvent::Kind::Terminated, {}, {}, {}};
    if (!exited) {
      // Someone else reaped it (or waiting is impossible); the child is gone either way.
      if (!queue_.push({ProcessEvent::Kind::IoError, sys_text(wait_errno), {}, {}})) return;
    } else if (WIFEXITED(status)) {
      term.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      term.signal = WTERMSIG(status);
    }
    if (queue_.push(std::move(term))) queue_.close();
  }

  pid_t pid_;
  int out_, err_;
  int cancel_fd_ = -1;
  std::atomic<bool> cancelled_{false};
  EventQueue queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_done_ = 0;
  std::thread out_thread_, err_thread_, wait_thread_;
};

// ---- The host's end of the child's standard input ----
class LinuxChildHandle final : public ChildHandle {
 public:
  LinuxChildHandle(pid_t pid, int in_fd) : pid_(pid), in_(in_fd) {}
  ~LinuxChildHandle() override { close_fd(in_); }

  uint32_t pid() const override { return uint32_t(pid_); }

  Result<void> write_all(std::string_view bytes, std::chrono::milliseconds deadline) override {
    std::lock_guard lk(mu_);
    deadline_ms_ = deadline;
    auto until = Clock::now() + deadline;
    if (!pending_.empty()) {
      std::string_view rest = pending_;
      auto r = write_until(rest, until);
      pending_.erase(0, pending_.size() - rest.size());
      if (!r) return r;
    }
    std::string_view rest = bytes;
    auto r = write_until(rest, until);
    // Only the tail of a buffer the child has started to take is kept for later; one it has not
    // touched is dropped, so the failed write leaves no trace.
    if (!r && rest.size() != bytes.size()) pending_.assign(rest);
    return r;
  }

 private:
  // Writes `rest` until it is empty, the deadline passes or the write fails; `rest` keeps what
  // is left. SIGPIPE is held back on this thread, so a closed pipe gives EPIPE instead.
  Result<void> write_until(std::string_view& rest, Clock::time_point until) {
    if (in_ < 0) return err(sys_text(EBADF));
    SigpipeHold hold;
    Result<void> out;
    while (!rest.empty()) {
      ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(size_t(n));
        continue;
      }
      if (n == 0) {
        out = err(sys_text(EIO));
        break;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        out = err(sys_text(errno));
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) {
        out =
            err("tempo esgotado ao escrever na entrada do processo (" + std::to_string(deadline_ms_.count()) + " ms)");
        break;
      }
      pollfd p{in_, POLLOUT, 0};
      ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 60'000)));
    }
    return out;
  }

  pid_t pid_;
  int in_;
  std::mutex mu_;
  std::string pending_;
  std::chrono::milliseconds deadline_ms_{0};
};

// Records the child writes to the status pipe before exec: a stage and an errno.
enum : int32_t { kStageDeathSignal = 1, kStageExec = 2 };

struct ForkResult {
  pid_t pid = -1;
  int fork_errno = 0;
};

// Forks and execs. Between fork and exec only async-signal-safe calls are made.
ForkResult fork_exec(const char* path, char* const* argv, char* const* envp, int child_in, int child_out, int child_err,
                     int status_w, bool death, int death_signal, pid_t parent) {
  ForkResult r;
  pid_t pid = ::fork();
  if (pid < 0) {
    r.fork_errno = errno;
    return r;
  }
  if (pid == 0) {
    auto report = [&](int32_t stage, int32_t e) {
      int32_t rec[2] = {stage, e};
      [[maybe_unused]] auto n = ::write(status_w, rec, sizeof rec);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (death) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal, 0, 0, 0) != 0) report(kStageDeathSignal, errno);
      // The host may have ended between fork and prctl.
      if (::getppid() != parent) ::_exit(127);
    }
    ::setpgid(0, 0);
    // Move the three ends above 2 first, so dup2 never overwrites one of them.
    int fds[3] = {child_in, child_out, child_err};
    for (int& fd : fds) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0 || ::dup2(fds[i], i) < 0) {
        report(kStageExec, errno);
        ::_exit(127);
      }
    }
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, envp);
    report(kStageExec, errno);
    ::_exit(127);
  }
  r.pid = pid;
  return r;
}

}  // namespace

Result<void> start_kill_on_close() { return SpawnerThread::instance().start(); }

void end_with_parent(int signal) { prctl(PR_SET_PDEATHSIG, signal); }

Result<Spawned> spawn_process(const SpawnOptions& options) {
  std::string path = options.program.string();
  if (path.empty()) return err(sys_text(ENOENT));
  std::vector<std::string> args_store;
  args_store.push_back(path);
  for (const auto& a : options.args) args_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1}, status[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, errp, status}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0 ||
      ::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return err(sys_text(e));
  }

  bool death = options.kill_on_close;
  std::optional<std::string> death_error;
  if (death && !SpawnerThread::instance().running()) {
    death = false;
    death_error = "a thread de criação de processos não está em execução";
  }
  pid_t parent = ::getpid();
  ForkResult fr;
  auto job = [&] {
    fr = fork_exec(path.c_str(), argv.data(), environ, in[0], out[1], errp[1], status[1], death, options.death_signal,
                   parent);
  };
  if (death) SpawnerThread::instance().run(job);
  else job();
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(errp[1]);
  close_fd(status[1]);
  if (fr.pid < 0) {
    close_all();
    return err(sys_text(fr.fork_errno));
  }

  // The status pipe closes at exec; records before that tell what went wrong.
  int exec_errno = 0;
  for (;;) {
    int32_t rec[2];
    ssize_t n = ::read(status[0], rec, sizeof rec);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof rec)) break;
    if (rec[0] == kStageDeathSignal) death_error = sys_text(rec[1]);
    else exec_errno = rec[1];
  }
  close_fd(status[0]);
  if (exec_errno != 0) {
    int st = 0;
    while (::waitpid(fr.pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return err(sys_text(exec_errno));
  }

  int flags = ::fcntl(in[1], F_GETFL);
  if (flags >= 0) ::fcntl(in[1], F_SETFL, flags | O_NONBLOCK);

  Spawned s;
  try {
    s.events = std::make_unique<LinuxProcessEvents>(fr.pid, out[0], errp[0]);
  } catch (const std::system_error& e) {
    // No threads to read and wait for it: the child must not run unsupervised.
    ::kill(fr.pid, SIGKILL);
    int st = 0;
    while (::waitpid(fr.pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return err(sys_text(e.code().value()));
  }
  s.child = std::make_unique<LinuxChildHandle>(fr.pid, in[1]);
  s.kill_on_close_error = std::move(death_error);
  return s;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(tv::paths::os_error_text(ec));
  return p;
}

Result<std::filesystem::path> beside_executable(std::string_view name) {
  auto exe = current_executable();
  if (!exe) return err(exe.error());
  return exe.value().parent_path() / std::string(name);
}

std::vector<std::string> take_lines(std::string& buffer, bool at_end) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < buffer.size()) {
    size_t lf = buffer.find('\n', start);
    if (lf != std::string::npos) {
      lines.push_back(buffer.substr(start, lf + 1 - start));
      start = lf + 1;
      continue;
    }
    size_t cr = buffer.find('\r', start);
    if (cr != std::string::npos && (cr + 1 < buffer.size() || at_end)) {
      lines.push_back(buffer.substr(start, cr + 1 - start));
      start = cr + 1;
      continue;
    }
    break;
  }
  buffer.erase(0, start);
  if (at_end && !buffer.empty()) {
    lines.push_back(std::move(buffer));
    buffer.clear();
  }
  return lines;
}

}  // namespace tv::platform

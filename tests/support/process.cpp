/*
 * Runs a child program with its standard streams on pipes and gives tests timed ways to talk to
 * it. The constructor forks and execs; afterwards out_buf_ and err_buf_ hold bytes that were read
 * but not yet handed out, shared by the line readers and the drains. wait is the one place outside
 * the destructor that reaps the child, and it stores the result in status_, which running, signal
 * and the destructor consult. The free functions poll a condition and look up programs on PATH.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tv::test {
namespace {

void make_pipe(int fds[2]) {
  // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end would
  // hold the pipe open and hide end of file. dup2 clears the flag on its copies, so the child's
  // streams 0 to 2 survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

}  // namespace

Process::Process(std::vector<std::string> argv, Options opts) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (opts.pipe_stdin) make_pipe(in);
  if (opts.capture_stdout) make_pipe(out);
  if (opts.capture_stderr) make_pipe(err);

  std::map<std::string, std::string> envmap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envmap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set.
  for (auto& k : opts.unset_env) envmap.erase(k);
  for (auto& [k, v] : opts.env) envmap[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : envmap) envs.push_back(k + "=" + v);
  // These arrays point into envs and argv, which must stay unchanged until the exec. They are
  // built before the fork, leaving the child only system calls to make.
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (in[0] >= 0) ::dup2(in[0], 0);
    if (out[1] >= 0) ::dup2(out[1], 1);
    if (err[1] >= 0) ::dup2(err[1], 2);
    // Failures in the child show up as exit codes: 126 for a bad cwd, 127 when execve fails, as it
    // does for the empty path find_program returns for an unknown program.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    ::setpgid(0, 0);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent drops the child's ends; if it kept a write end, reads would not see end of file
  // when the child exits.
  if (in[0] >= 0) ::close(in[0]);
  if (out[1] >= 0) ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Process::~Process() {
  // An empty status_ means the child has not been reaped, so its pid cannot have been reused yet.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
}

bool Process::write_stdin(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A pipe may take only part of the data, so off advances by what was accepted.
    ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void Process::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Text after the newline stays in buf for the next call: "a\nb" yields "a" and keeps "b". On a
// timeout or end of file an unfinished line also stays there, for a later read or a drain.
std::optional<std::string> Process::read_line(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    if (fd < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A poll timeout or interruption goes back to the top, where the deadline check decides.
    if (r <= 0) continue;
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

std::optional<std::string> Process::read_stdout_line(std::chrono::milliseconds t) {
  return read_line(out_, out_buf_, t);
}
std::optional<std::string> Process::read_stderr_line(std::chrono::milliseconds t) {
  return read_line(err_, err_buf_, t);
}

std::string Process::drain(int fd, std::string& buf) {
  if (fd >= 0) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char tmp[65536];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  std::string all;
  // Swapping hands out the text and empties the buffer, so no byte is returned twice.
  all.swap(buf);
  return all;
}

std::string Process::drain_stdout() { return drain(out_, out_buf_); }
std::string Process::drain_stderr() { return drain(err_, err_buf_); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // For example, exit(3) gives 3, and a child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // The deadline is tested after waitpid, so a zero timeout still makes one check; running
    // depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Process::signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!status_) ::kill(pid_, sig);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return std::filesystem::exists(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    // With PATH "/usr/bin:/bin" (13 characters) the pieces end at 8 and 13; start then becomes 14
    // and the loop stops.
    if (end == std::string::npos) end = p.size();
    std::filesystem::path cand = std::filesystem::path(p.substr(start, end - start)) / name;
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
    start = end + 1;
  }
  return "";
}

}  // namespace tv::test

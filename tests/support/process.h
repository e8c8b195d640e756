#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tv::test {

// A child process for tests: argv, optional extra environment, stdin/stdout/stderr pipes.
// The destructor kills (SIGKILL) and reaps a child that is still running.
class Process {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing) the parent's environment
    std::vector<std::string> unset_env;
    std::string cwd;
    bool pipe_stdin = true;
    bool capture_stdout = true;
    bool capture_stderr = true;
  };

  Process(std::vector<std::string> argv, Options opts);
  explicit Process(std::vector<std::string> argv) : Process(std::move(argv), Options{}) {}
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all bytes to the child's stdin; false when the pipe is closed.
  bool write_stdin(const std::string& bytes);
  void close_stdin();
  // Reads one line (without LF) from stdout, waiting at most `timeout`.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);
  std::optional<std::string> read_stderr_line(std::chrono::milliseconds timeout);
  // Waits for exit; returns the exit code, 128+signal for a signal, nullopt on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);
  // Whatever the child wrote so far (drains the pipes without blocking).
  std::string drain_stdout();
  std::string drain_stderr();
  bool running();

 private:
  std::optional<std::string> read_line(int fd, std::string& buf, std::chrono::milliseconds timeout);
  std::string drain(int fd, std::string& buf);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  std::optional<int> status_;
};

// Polls `pred` every 10 ms until it is true or `timeout` passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Absolute path of a program on PATH, or empty.
std::string find_program(const std::string& name);

}  // namespace tv::test

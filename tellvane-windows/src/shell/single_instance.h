#pragma once
// One running instance per user: a lock file and a Unix socket in a private (0700) folder. The
// first start holds the lock and serves hand-overs (a later start's arguments and working
// directory), one at a time and in order of arrival, answering each once it was handled.
// Peers of another user are refused (SO_PEERCRED), and a hand-over is at most 256 KiB.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "util/result.h"

namespace tv::instance {

struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

inline constexpr size_t kMaxHandOver = 256 * 1024;

// The body of a hand-over: a JSON object whose `args` is a list of texts and `cwd` a text;
// nullopt for anything else.
std::optional<HandOver> read_hand_over(std::string_view body);

// The per-user folder: $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>.
std::filesystem::path default_dir(const std::string& identifier);

class SingleInstance {
 public:
  enum class Role { First, Second, Standalone };
  // Creates (or checks) the folder, then takes the lock or finds the running instance.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Second start: sends the hand-over and waits (at most `limit`) for the answer.
  bool send(const HandOver& h, std::chrono::milliseconds limit);
  // First start: serves hand-overs on a thread; `handle` calls `done` once it has handled one.
  using Handler = std::function<void(HandOver, std::function<void()> done)>;
  void serve(Handler handle);
  // Stops serving, removes the socket and gives up the lock.
  void release();

 private:
  SingleInstance() = default;
  void serve_one(int fd);
  std::filesystem::path dir_;
  Role role_ = Role::Standalone;
  int lock_fd_ = -1;
  int sock_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  Handler handler_;
  std::thread thread_;
};

// Shell module "single-instance": a second start hands over and ends the process with 0 here;
// the first start serves hand-overs to `on_second` on the main thread until the exit event.
using SecondStart = std::function<void(shell::App&, const std::vector<std::string>& args, const std::string& cwd)>;
shell::Module single_instance_module(std::filesystem::path dir, SecondStart on_second);

}  // namespace tv::instance

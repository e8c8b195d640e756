/*
 * Starts an external program, by default xdg-open, to open a URL, detached from this process's
 * session, signal setup and open files. A failure to start comes back as an error, and a detached
 * thread waits for the child. Success means only that the program was started, not that the URL
 * was opened.
 */
#include "platform/url_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/paths.h"

extern char** environ;

namespace tv::platform {

std::filesystem::path url_opener_program() { return "xdg-open"; }

Result<void> start_url_opener(const std::filesystem::path& program, const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0) return err("posix_spawnattr_init falhou");
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return err("posix_spawn_file_actions_init falhou");
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked or ignored signal is inherited through exec, so the mask is emptied and the
  // dispositions reset for the opener and whatever it starts.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Runs after the three /dev/null opens; without it, inheritable descriptors of this process
  // would stay open as long as the browser.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::string name = program.string();
  // argv wants writable strings, hence the copies. The URL is a single argument with no shell in
  // between, so it needs no quoting.
  std::string address = url;
  std::vector<char*> argv{name.data(), address.data(), nullptr};
  pid_t pid = -1;
  // A bare name is looked up on PATH, a path is used as it is.
  int rc = posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return err(name + ": " + paths::os_error_text(rc));
  // The opener may live as long as the browser it started: reaped whenever it ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace tv::platform

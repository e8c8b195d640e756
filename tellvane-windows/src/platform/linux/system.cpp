/*
 * Linux system calls behind the platform layer: filling a buffer with random bytes, reading the
 * process's own command line, starting its image again, and comparing the user at the other end of
 * a local socket. The argument list read from /proc has the form the re-exec takes.
 */
#include "platform/system.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tv::platform {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped.
    got += static_cast<size_t>(n);
  }
  return {};
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      // Every argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b"; a tail without one is
      // not added.
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

int exec_own_image(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The running image itself, even when the file on disk was replaced meanwhile.
  execv("/proc/self/exe", argv.data());
  // Reached only when execv failed, since a successful exec does not return.
  return errno;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

}  // namespace tv::platform

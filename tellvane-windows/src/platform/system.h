#pragma once
// Small services of the operating system that the host's modules use directly: random bytes,
// the process's own command line and re-executing its own image, and the user at the other end
// of a local socket.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace tv::platform {

// Fills `out` from the system's random source; the system's text on failure.
Result<void> random_bytes(std::span<std::uint8_t> out);

// The arguments this process was started with, the program name first.
std::vector<std::string> own_command_line();

// Replaces this process by a new run of its own executable image with `args` (the program name
// first). Returns only on failure, with the errno value.
int exec_own_image(std::vector<std::string> args);

// Whether the peer of the connected local socket `fd` runs as this process's effective user.
bool peer_is_same_user(int fd);

}  // namespace tv::platform

#pragma once
// The desktop's handler for web addresses (the system's default browser): started with the
// address as its one argument, never through a shell, detached from the host.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace tv::platform {

// The program that opens web addresses here ("xdg-open", looked up on PATH).
std::filesystem::path url_opener_program();

// Starts `program` with `url` as its only argument: no shell, the host's environment, standard
// streams on /dev/null, a session of its own, no other descriptor inherited. The host does not
// wait for it (it is reaped in the background). A program that cannot be started is an error
// with the system's text.
Result<void> start_url_opener(const std::filesystem::path& program, const std::string& url);

}  // namespace tv::platform

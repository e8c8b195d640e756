#pragma once
// The per-user folders applications keep their data in ($XDG_DATA_HOME, default ~/.local/share)
// and their sockets in ($XDG_RUNTIME_DIR), and the platform's text of a file-system error.
// Nothing is created here.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.h"

namespace tv::paths {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// $XDG_DATA_HOME (only when absolute, as the XDG rules say) or $HOME/.local/share. $HOME falls
// back to the password database. Fails when no base can be found.
Result<std::filesystem::path> user_data_home();
Result<std::filesystem::path> user_data_home(const EnvLookup& env);

// The per-user runtime folder of `identifier`: $XDG_RUNTIME_DIR/<identifier>, else
// /tmp/<identifier>-<uid>.
std::filesystem::path user_runtime_dir(const std::string& identifier);

// The platform's rendering of a file-system error: "<system message> (os error <code>)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace tv::paths

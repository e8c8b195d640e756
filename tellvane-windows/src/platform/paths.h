#pragma once
// The per-user application data folder ($XDG_DATA_HOME, default ~/.local/share, joined with the
// application identifier) and its `logs` folder. Nothing is created here.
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

// $XDG_DATA_HOME (only when absolute, as the XDG rules say) or $HOME/.local/share, then the
// identifier. $HOME falls back to the password database. Fails when no base can be found.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> data_dir(const EnvLookup& env);
// data_dir() / "logs".
Result<std::filesystem::path> logs_dir();
Result<std::filesystem::path> logs_dir(const EnvLookup& env);

// The platform's rendering of a file-system error: "<system message> (os error <code>)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace tv::paths

#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config.h"

namespace tv::paths {
namespace {

std::optional<std::string> real_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from_passwd() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) return std::nullopt;
  return std::string(out->pw_dir);
}

}  // namespace

Result<std::filesystem::path> data_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / config::kIdentifier;
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty() || home->front() != '/') home = home_from_passwd();
  if (!home || home->empty() || home->front() != '/') return err("pasta pessoal do usuário indisponível");
  return std::filesystem::path(*home) / ".local" / "share" / config::kIdentifier;
}

Result<std::filesystem::path> data_dir() { return data_dir(real_env); }

Result<std::filesystem::path> logs_dir(const EnvLookup& env) {
  auto d = data_dir(env);
  if (!d) return d;
  return *d / "logs";
}

Result<std::filesystem::path> logs_dir() { return logs_dir(real_env); }

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace tv::paths

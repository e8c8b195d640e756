/*
 * Works out per-user base folders from the environment and puts system errors into text. Relative
 * or empty values are passed over instead of being joined to the working folder. user_data_home()
 * hands real_env to the overload that takes a lookup, so one set of rules serves any source of
 * variables.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tv::paths {
namespace {

std::optional<std::string> real_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_from_passwd() {
  // sysconf gives -1 when there is no fixed limit, hence 16384. The strings in pw point into buf,
  // so the folder is copied out.
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A user without an entry gives 0 with out left null.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) return std::nullopt;
  return std::string(out->pw_dir);
}

}  // namespace

Result<std::filesystem::path> user_data_home(const EnvLookup& env) {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg);
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty() || home->front() != '/') home = home_from_passwd();
  if (!home || home->empty() || home->front() != '/') return err("pasta pessoal do usuário indisponível");
  return std::filesystem::path(*home) / ".local" / "share";
}

Result<std::filesystem::path> user_data_home() { return user_data_home(real_env); }

std::filesystem::path user_runtime_dir(const std::string& identifier) {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt && rt[0] == '/') return std::filesystem::path(rt) / identifier;
  // Identifier "app" and user 1000 give /tmp/app-1000.
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace tv::paths

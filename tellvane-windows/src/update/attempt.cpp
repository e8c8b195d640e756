/*
 * Turns an installation attempt into JSON text and back, and clears old installer folders out of
 * the temporary folder. Reading yields nothing for malformed text, and the clean-up skips whatever
 * it cannot inspect or delete.
 */
#include "update/attempt.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "util/json_strict.h"

namespace tv::update {

std::string attempt_json(const Attempt& a) {
  nlohmann::ordered_json j;
  j["version"] = a.version;
  j["from"] = a.from;
  // With the replace handler, invalid UTF-8 in a field becomes U+FFFD; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Attempt> parse_attempt(std::string_view text) {
  nlohmann::json j;
  if (tv::json::parse_strict(text, j)) return std::nullopt;
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("version");
  auto f = j.find("from");
  if (v == j.end() || f == j.end() || !v->is_string() || !f->is_string()) return std::nullopt;
  return Attempt{v->get<std::string>(), f->get<std::string>()};
}

void remove_installer_leftovers(const std::filesystem::path& temp_dir, std::string_view product_name) {
  std::string prefix = std::string(product_name) + "-";
  std::error_code ec;
  std::filesystem::directory_iterator it(temp_dir, ec), end;
  if (ec) return;
  const uid_t me = ::geteuid();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0 || name.find("-updater-") == std::string::npos) continue;
    struct stat st;
    // lstat looks at the entry itself, so a symlink to a folder fails the S_ISDIR test below.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    // A separate error code keeps one failed removal from ending the loop through ec.
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
  }
}

}  // namespace tv::update

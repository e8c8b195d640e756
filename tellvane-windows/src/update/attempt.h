#pragma once
// The record of an installation attempt (update-attempt.json) and the installer folders
// that earlier attempts left in the temporary folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv::update {

struct Attempt {
  std::string version;  // being installed
  std::string from;     // running when the installation started
  bool operator==(const Attempt&) const = default;
};

struct AttemptOutcome {
  Attempt attempt;
  bool completed = false;
};

inline constexpr std::string_view kAttemptFile = "update-attempt.json";

// Compact JSON, keys `version` then `from`.
std::string attempt_json(const Attempt& a);
// Both keys required as strings, other keys ignored, only white space after the object.
std::optional<Attempt> parse_attempt(std::string_view text);

// Deletes folders in `temp_dir` named `{product}-...-updater-...` (byte for byte) that are
// real folders (not symlinks) owned by this user. Silent.
void remove_installer_leftovers(const std::filesystem::path& temp_dir, std::string_view product_name);

}  // namespace tv::update

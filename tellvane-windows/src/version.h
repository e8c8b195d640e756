#pragma once
// Semantic versions (semver 2.0.0): MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], ordered by
// precedence: numeric fields first; a pre-release orders before its release; pre-release
// identifiers compare one by one, numeric ones as numbers and before alphanumeric ones, and a
// shorter list orders first when all shared identifiers are equal. Build metadata is kept and
// written back but never affects the order, so 1.0.0+a and 1.0.0+b are equivalent.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, e.g. {"build", "58"}
  std::vector<std::string> build;  // build-metadata identifiers

  // Strict semver text; no leading "v", no surrounding white space, no leading zeros in numeric
  // fields, numbers must fit 64 bits. nullopt for anything else.
  static std::optional<Version> parse(std::string_view text);

  // "0.27.0-build.58", with "+build" when present.
  std::string to_string() const;
  std::string pre_text() const;    // "build.58" or ""
  std::string build_text() const;  // "" when absent

  // Precedence order; total over all values (build metadata ignored).
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
  // Equal precedence (build metadata ignored), consistent with operator<=>.
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::weak_ordering::equivalent;
  }
  // Same text, build metadata included.
  bool identical(const Version& other) const;
};

}  // namespace tv

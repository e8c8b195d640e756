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
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == std::weak_ordering::equivalent; }
  // Same text, build metadata included.
  bool identical(const Version& other) const;
};

// Compile-time check of the same grammar as Version::parse (numbers up to 64 bits aside, which
// parse also enforces), for static_assert on compiled-in version texts.
constexpr bool is_valid_semver(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto ident = [&](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; };
  size_t i = 0;
  // MAJOR.MINOR.PATCH: digits, no leading zero.
  for (int part = 0; part < 3; ++part) {
    size_t start = i;
    while (i < s.size() && digit(s[i])) ++i;
    if (i == start || (i - start > 1 && s[start] == '0')) return false;
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Dot-separated identifiers after '-' (numeric ones without leading zeros) and after '+'.
  for (char lead : {'-', '+'}) {
    if (i < s.size() && s[i] == lead) {
      ++i;
      while (true) {
        size_t start = i;
        bool numeric = true;
        while (i < s.size() && ident(s[i])) numeric = digit(s[i++]) && numeric;
        if (i == start) return false;
        if (lead == '-' && numeric && i - start > 1 && s[start] == '0') return false;
        if (i < s.size() && s[i] == '.') {
          ++i;
          continue;
        }
        break;
      }
    }
  }
  return i == s.size();
}

}  // namespace tv

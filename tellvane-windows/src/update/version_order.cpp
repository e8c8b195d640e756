/*
 * Orders two versions for the updater by precedence, falling back to build metadata only when
 * precedence ties. Digit runs are compared as text rather than converted, so identifiers of any
 * length cannot overflow.
 */
#include "update/version_order.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tv::update {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An all-zero identifier becomes "0" rather than empty text.
std::string_view strip_zeros(std::string_view s) {
  size_t k = s.find_first_not_of('0');
  return k == std::string_view::npos ? std::string_view("0") : s.substr(k);
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() != b.empty()) return a.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na && nb) {
      std::string_view x = strip_zeros(a[i]), y = strip_zeros(b[i]);
      // With zeros stripped, more digits means a larger value: "10" follows "9", though byte order
      // would say otherwise.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (int c = x.compare(y); c != 0) return c <=> 0;
      // Equal values still need an order: "7" comes before "007".
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering update_order(const Version& a, const Version& b) {
  auto c = a <=> b;
  if (c < 0) return std::strong_ordering::less;
  if (c > 0) return std::strong_ordering::greater;
  return compare_build(a.build, b.build);
}

bool is_newer_version(std::string_view held, std::string_view candidate) {
  auto a = Version::parse(held);
  auto b = Version::parse(candidate);
  if (a && b) return update_order(*a, *b) == std::strong_ordering::less;
  // Without two parsed versions there is no direction, so any difference counts as newer, even an
  // apparent downgrade.
  return held != candidate;
}

}  // namespace tv::update

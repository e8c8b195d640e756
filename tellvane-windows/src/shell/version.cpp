/*
 * Reads version texts into Version values, writes them back and orders them. Parsing peels the
 * text from the right: what follows the first '+' goes to build, what follows the first remaining
 * '-' goes to pre, and the three numbers come from what is left. The comparison depends on that
 * parsing: it takes numeric pre-release identifiers to have no leading zeros, so it can order them
 * without converting them to integers.
 */
#include "shell/version.h"

#include <algorithm>
#include <charconv>

namespace tv {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A lone "0" passes and "01" does not. from_chars reports a value above 64 bits through ec, so an
// oversized field fails the parse instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits on '.', every identifier non-empty and made of [0-9A-Za-z-].
std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool numeric_no_zeros) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty identifier means a leading, doubled or trailing dot, or nothing at all after the
    // '-' or '+', as in "1.0.0-".
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return std::nullopt;
    if (numeric_no_zeros && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& ids) {
  std::string s;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += '.';
    s += ids[i];
  }
  return s;
}

// Digit strings of any length compare without overflow: "9" against "10" is settled by size, 1 <
// 2, and strings of equal size by character order, which is then also numeric order.
std::weak_ordering compare_ident(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros after parsing, so a longer digit string is a larger number.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::weak_ordering::less;
  if (bn) return std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The '+' has to be cut off before the search for '-': in "1.0.0+a-b" the dash belongs to the
  // build identifier "a-b" and starts no pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    auto b = parse_idents(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
    core = text.substr(0, plus);
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    auto p = parse_idents(core.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto ma = parse_number(core.substr(0, d1));
  auto mi = parse_number(core.substr(d1 + 1, d2 - d1 - 1));
  auto pa = parse_number(core.substr(d2 + 1));
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

std::string Version::pre_text() const { return join(pre); }
std::string Version::build_text() const { return join(build); }

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre_text();
  if (!build.empty()) s += "+" + build_text();
  return s;
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = compare_ident(a.pre[i], b.pre[i]); c != 0) return c;
  }
  return a.pre.size() <=> b.pre.size();
}

bool Version::identical(const Version& other) const {
  return major == other.major && minor == other.minor && patch == other.patch && pre == other.pre &&
         build == other.build;
}

}  // namespace tv

/*
 * Normalizes URLs, picks a deep link out of a command line and holds the current list of links.
 * deep_link_of passes the sole argument to parse_url, matches the lower-cased scheme and returns
 * the serialized form, not the raw text. parse_url reads the scheme, cuts off fragment and query,
 * then treats the rest as opaque text or as authority and path, escaping each part with its own
 * character set. Current is independent of both: its callers supply the list, and a mutex guards
 * it.
 */
#include "shell/deep_link.h"

#include <cstdint>

namespace tv::deep_link {

namespace {

bool alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The base of the other escape sets. Bytes above 0x7e are included, so UTF-8 text is escaped byte
// by byte: C3 A9 becomes %C3%A9. No set contains '%', so escapes already in the input are not
// escaped twice.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
  return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  // The range from '[' to '^' covers the bracket pair, the backslash and the caret.
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// The loop variable must be unsigned: a negative char would break both the range tests and the
// index into hex. A space, 0x20, gives "%20".
template <class Set>
std::string encode(const std::string& s, Set in_set) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Escaped dots count as dots, in either case, so "%2E" cannot slip past dot-segment resolution as
// an ordinary name.
bool single_dot(const std::string& s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(const std::string& s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

std::optional<ParsedUrl> parse_url(const std::string& raw) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

  // Scheme.
  if (in.empty() || !alpha(in[0])) return std::nullopt;
  size_t i = 1;
  while (i < in.size() && (alpha(in[i]) || digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  // Text with no colon after the scheme characters is refused. A drive path such as C:\x does
  // parse, with scheme "c", and it is the scheme match in deep_link_of that rules it out.
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  ParsedUrl u;
  u.scheme = lower(in.substr(0, i));
  static const char* kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};
  for (const char* s : kSpecial)
    if (u.scheme == s) u.special = true;
  // Nothing after the colon has been checked at this point, so a special result vouches for the
  // scheme alone.
  if (u.special) return u;
  std::string rest = in.substr(i + 1);

  // Query and fragment end everything before them.
  std::optional<std::string> query, fragment;
  // The fragment must be cut first, since a '?' after '#' belongs to it: "a#b?c" has the fragment
  // "b?c" and no query.
  size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }

  std::string out = u.scheme + ":";
  if (rest.rfind("/", 0) != 0) {
    out += encode(rest, c0_control_set);  // opaque path
  } else {
    bool has_host = rest.rfind("//", 0) == 0;
    std::string path = rest;
    if (has_host) {
      size_t end = rest.find('/', 2);
      std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
      path = end == std::string::npos ? "" : rest.substr(end);
      std::string user, pass, hostport = authority;
      // The last '@' ends the user info, so "a@b@h" has user "a@b", written as "a%40b", and host
      // "h". The first colon then splits off the password, which may hold further colons.
      size_t at = authority.rfind('@');
      if (at != std::string::npos) {
        std::string info = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        size_t colon = info.find(':');
        user = info.substr(0, colon);
        if (colon != std::string::npos) pass = info.substr(colon + 1);
      }
      if (!hostport.empty() && hostport[0] == '[') return std::nullopt;  // IPv6: not supported
      std::string host = hostport, port;
      size_t colon = hostport.find(':');
      bool has_port = colon != std::string::npos;
      if (has_port) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
      }
      for (unsigned char c : host)
        if (forbidden_host(c)) return std::nullopt;
      std::string port_text;
      if (!port.empty()) {
        uint32_t v = 0;
        for (unsigned char c : port) {
          if (!digit(c)) return std::nullopt;
          v = v * 10 + (c - '0');
          // Testing after each digit keeps v at 65535 or less before the next multiplication, so a
          // long port cannot overflow. Leading zeros vanish when v is printed: "0080" gives "80".
          if (v > 65535) return std::nullopt;
        }
        port_text = std::to_string(v);
      }
      if (host.empty() && (at != std::string::npos || has_port)) return std::nullopt;
      out += "//";
      if (!user.empty() || !pass.empty()) {
        out += encode(user, userinfo_set);
        if (!pass.empty()) out += ":" + encode(pass, userinfo_set);
        out += "@";
      }
      out += encode(host, c0_control_set);
      if (!port_text.empty()) out += ":" + port_text;
    }
    // Path segments, with dot segments resolved.
    std::vector<std::string> segs;
    if (!path.empty()) {
      // A non-empty path starts with a slash, so the first segment begins at 1. "/a/../b" pushes
      // "a", pops it and ends as "/b".
      size_t start = 1;
      while (true) {
        size_t slash = path.find('/', start);
        std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        bool last = slash == std::string::npos;
        if (double_dot(seg)) {
          // As browsers do: ".." on an empty path leaves it empty.
          if (!segs.empty()) {
            segs.pop_back();
            // A final dot segment names a folder, and the empty segment keeps its trailing slash:
            // "/a/b/.." becomes "/a/".
            if (last) segs.emplace_back();
          }
        } else if (single_dot(seg)) {
          if (last) segs.emplace_back();
        } else {
          segs.push_back(encode(seg, path_set));
        }
        if (last) break;
        start = slash + 1;
      }
    }
    if (!has_host && segs.size() > 1 && segs[0].empty()) out += "/.";
    for (const auto& s : segs) out += "/" + s;
  }
  // Tests presence, not content, so a bare trailing '?' survives.
  if (query) out += "?" + encode(*query, query_set);
  if (fragment) out += "#" + encode(*fragment, fragment_set);
  u.href = std::move(out);
  return u;
}

std::optional<std::string> deep_link_of(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  // The first entry is the program path. A launch with further arguments yields no link, even if
  // one of them is a URL.
  if (args.size() != 2) return std::nullopt;
  auto u = parse_url(args[1]);
  if (!u) return std::nullopt;
  // The parsed scheme is in lower case and the comparison is exact, so entries of schemes must be
  // in lower case too.
  for (const auto& s : schemes)
    if (u->scheme == s) return u->href;
  return std::nullopt;
}

void Current::replace(std::vector<std::string> urls) {
  std::lock_guard lk(mu_);
  urls_ = std::move(urls);
}

std::optional<std::vector<std::string>> Current::get() const {
  std::lock_guard lk(mu_);
  // Returns a copy made under the lock, which a later replace cannot change. It is nullopt until
  // the first replace; an empty list set by replace comes back as an empty list.
  return urls_;
}

}  // namespace tv::deep_link

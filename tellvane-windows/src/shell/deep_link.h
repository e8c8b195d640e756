#pragma once
// Deep links: the part of the WHATWG URL parser this host needs (the scheme of any URL, the
// full parse and serialization of URLs of non-special schemes such as `tellvane:`), the rule
// that picks a deep link out of a command line, and the current deep links of the run.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tv::deep_link {

struct ParsedUrl {
  std::string scheme;  // lower case, without ':'
  bool special = false;
  std::string href;  // serialized form (non-special schemes only; empty for special ones)
};

// Parses `input` without a base URL; nullopt when it does not parse. Special schemes (http,
// https, ws, wss, ftp, file) give only their scheme. IPv6 hosts are not supported (nullopt).
std::optional<ParsedUrl> parse_url(const std::string& input);

// The deep link of an argument list (program path first): exactly one argument after it,
// parsing as a URL of one of `schemes`; its serialized form.
std::optional<std::string> deep_link_of(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The current deep links, replaced as a whole.
class Current {
 public:
  void replace(std::vector<std::string> urls);
  std::optional<std::vector<std::string>> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> urls_;
};

}  // namespace tv::deep_link

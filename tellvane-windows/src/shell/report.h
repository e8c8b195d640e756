#pragma once
// Problem reports: the log bundle (the log folder's .log files in time order, cut to their last
// 5,000,000 bytes at a line start, gzip level 6, padded Base64) posted as JSON with the version,
// channel, platform and log context to the report address. Only addresses on the configured
// report origins are taken (each https, or http on this machine's loopback; any loopback http as
// well where the caller allows it, in test builds), and redirects are not followed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "util/result.h"

namespace tv::report {

inline constexpr size_t kMaxBundle = 5'000'000;

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(const std::string& bytes);
// The last kMaxBundle bytes from a line start (see the rules in report.cpp).
std::string cut_bundle(std::string text);
Result<std::string> collect_log_bundle(const std::filesystem::path& dir);
Result<std::string> pack_log_bundle(const std::string& text);

struct Options {
  std::vector<std::string> origins;  // "https://host[:port]", "http://127.0.0.1:port"
  bool allow_loopback_http = false;
  std::chrono::milliseconds limit{60000};
};
// The address is one we post to: nullopt, or the refusal's text.
std::optional<std::string> check_url(const std::string& url, const Options& o);
// The build's report origins (and, in test builds, any loopback http address).
Options configured_options();

struct Request {
  std::string url;
  std::optional<std::string> description, turnstile_token, reporter_token;
};
struct Context {
  std::string version, channel, room, name;
};
// The body, keys in the report's order.
nlohmann::ordered_json report_body(const Request& r, const Context& c, const std::string& log);
// Posts the body; the server's JSON, or the error text. Blocking.
Result<nlohmann::ordered_json> post_report(const std::string& url, const std::string& body, const Options& o);

// The command report_problem (blocking: run it on the asynchronous runtime): the address checked
// against the configured report origins before any log is read, then the log folder packed and
// posted with the run's version, channel and log context. The server's answer, or the error text.
Result<nlohmann::ordered_json> report_problem(shell::App& app, const std::string& url,
                                              const std::optional<std::string>& description,
                                              const std::optional<std::string>& turnstile,
                                              const std::optional<std::string>& reporter);

}  // namespace tv::report

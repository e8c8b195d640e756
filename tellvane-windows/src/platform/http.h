#pragma once
// The host's one HTTP client (libcurl): one request at a time per call, blocking the calling
// thread, with a streamed body, the final response's status and Content-Length, limits so a
// stalled or endless server can hold no caller forever nor exhaust memory, and cancellation:
// a request's own flag, polled, and `cancel_all` at quit, which ends every transfer in flight
// at once and refuses later ones. No Accept-Encoding is sent: bodies arrive as they were sent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tv::http {

struct Limits {
  std::chrono::milliseconds connect_timeout{30000};
  // Abort when fewer than `low_speed_bytes` per second arrive for `low_speed_time` (0: off).
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
  uint64_t max_bytes = 1024 * 1024;  // body size cap
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST only
  std::string user_agent;
  std::string protocols = "http,https";  // allowed schemes, also for redirects
  bool follow_redirects = true;
  Limits limits;
  // The whole exchange (connection, sending and the response) within this long.
  std::optional<std::chrono::milliseconds> total_limit;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> cancelled;  // polled during the transfer; true aborts it
};

struct Response {
  long status = 0;
  std::optional<uint64_t> content_length;  // when the header is a decimal number
};

struct Failure {
  std::string text;
  bool deadline_reached = false;  // the deadline or the total limit ran out
  bool cancelled = false;         // the request's flag or the quit
  long status = 0;                // the final response's status when its head had arrived
};

// Called once with the final response's head before its first body byte (or at the end when
// there is no body), then once per body chunk. Returning an error aborts the transfer and
// becomes its result.
struct Handlers {
  std::function<Result<void>(const Response&)> on_response;
  std::function<Result<void>(std::string_view)> on_chunk;
};

// Returns the final response head, or the failure.
std::variant<Response, Failure> perform(const Request& req, const Handlers& h);

// Ends every transfer in flight and every later one with a cancelled failure (any thread).
void cancel_all();

// "404 Not Found"; "<unknown status code>" after the code when it has no standard phrase.
std::string status_text(long code);

// Scheme, host (lower case, IPv6 in brackets) and port (the scheme's default when absent) of an
// absolute http(s) address; nullopt for anything else.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(const std::string& url);

// Content-Length value: decimal digits with an optional leading '+'.
std::optional<uint64_t> parse_content_length(std::string_view v);

}  // namespace tv::http

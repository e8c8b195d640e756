#pragma once
// A small blocking HTTP GET on libcurl for the updater: streaming body, status with a
// standard reason phrase, Content-Length, and limits so a stalled or endless server can
// neither block a caller forever nor exhaust memory. No Accept-Encoding is ever sent:
// signed bytes must arrive as they were signed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tv::update::http {

struct Limits {
  std::chrono::milliseconds connect_timeout{30000};
  // Abort when fewer than `low_speed_bytes` per second arrive for `low_speed_time`.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
  uint64_t max_bytes = 1024 * 1024;  // body size cap
};

struct Response {
  long status = 0;
  std::optional<uint64_t> content_length;  // when the header is a decimal number
};

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  Limits limits;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> cancelled;  // polled during the transfer; true aborts it
};

struct Failure {
  std::string text;
  bool deadline_reached = false;
};

// Called once with the final response's head before its first body byte (or at the end
// when there is no body), then once per body chunk. Returning an error aborts the transfer
// and becomes its result.
struct Handlers {
  std::function<Result<void>(const Response&)> on_response;
  std::function<Result<void>(std::string_view)> on_chunk;
};

// Returns the final response head, or the failure.
std::variant<Response, Failure> get(const Request& req, const Handlers& h);

// "404 Not Found"; the code alone for a code without a standard phrase.
std::string status_text(long code);

// Content-Length value: decimal digits with an optional leading '+'.
std::optional<uint64_t> parse_content_length(std::string_view v);

}  // namespace tv::update::http

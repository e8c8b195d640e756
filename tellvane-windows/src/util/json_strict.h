#pragma once
// A JSON reader that refuses duplicate object keys at any depth (nlohmann's DOM keeps the
// last one silently) and reports the first problem with its line and column. Numbers keep
// the kind they were written in: 2.0 is a float, 2 an unsigned, -1 an integer; callers that
// need an integer check is_number_integer()/is_number_unsigned() themselves.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace tv::json {

struct Position {
  size_t line = 1;    // 1-based
  size_t column = 0;  // 1-based column of the last byte read, 0 before the first
};

// Line and column of byte offset `pos` (the count of bytes read) in `text`.
Position position_at(std::string_view text, size_t pos);

struct ParseError {
  std::string what;  // e.g. "duplicate field `mic`", "expected value", "nesting deeper than 128 levels"
  Position at;
  std::string text() const;  // "<what> at line L column C"
};

// Arrays and objects nested deeper than this are refused ("nesting deeper than 128 levels"), so
// no caller's recursive walk, copy or dump of a value can run out of stack.
inline constexpr size_t kMaxDepth = 128;

// Parses `text` into `out`. Returns the first problem, or nothing on success.
std::optional<ParseError> parse_strict(std::string_view text, nlohmann::ordered_json& out);
std::optional<ParseError> parse_strict(std::string_view text, nlohmann::json& out);

}  // namespace tv::json

/*
 * Parses JSON through a SAX handler that builds the DOM while watching for repeated keys and
 * excessive depth. The handler stops the parse by returning false and keeps only an ordinal, since
 * those callbacks receive no byte offset. A second scan of the text then turns that ordinal into
 * an offset, and the offset into a line and column. Syntax errors bring their own offset and skip
 * the second scan.
 */
#include "util/json_strict.h"

#include <set>
#include <vector>

namespace tv::json {

Position position_at(std::string_view text, size_t pos) {
  Position p;
  size_t end = pos < text.size() ? pos : text.size();
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

std::string ParseError::text() const {
  return what + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

namespace {

// These methods hide the base's non-virtual ones, so the parser must be given a StrictSax pointer
// for the checks to run.
template <class Json>
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  StrictSax(Json& root, std::string_view text) : Base(root, false), text_(text) {}

  bool start_object(std::size_t n) {
    if (!open()) return false;
    // One key set per open object; arrays add none, so back() is always the innermost object.
    // {"a":{"a":1}} is therefore accepted.
    keys_.emplace_back();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return open() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(typename Json::string_t& k) {
    ++key_count_;
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return Base::key(k);
  }
  bool parse_error(std::size_t pos, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
    error_pos_ = pos;
    std::string msg = ex.what();
    // nlohmann: "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value -
    // invalid literal; last read: 'x'"
    auto dash = msg.find(" - ");
    what_ = dash == std::string::npos ? msg : msg.substr(dash + 3);
    return false;
  }

  std::optional<std::string> duplicate_;
  std::string what_;
  size_t error_pos_ = 0;
  size_t key_count_ = 0;
  size_t too_deep_ = 0;  // the array or object (counted in order of opening) past the limit

 private:
  // Runs before the base adds the container, so the 129th nested level is never built. opened_
  // never decreases, unlike depth_: "[[],[]]" ends with three opened and depth zero.
  bool open() {
    ++opened_;
    if (++depth_ <= kMaxDepth) return true;
    too_deep_ = opened_;
    return false;
  }
  size_t depth_ = 0, opened_ = 0;
  std::string_view text_;
  std::vector<std::set<std::string>> keys_;
};

// Byte offset just past the n-th object key (a string token followed by ':') in `text`.
size_t find_key_end(std::string_view text, size_t nth) {
  // For {"a":1,"a":2} the second key gives offset 10. String values are skipped because no colon
  // follows them.
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      size_t start = i++;
      while (i < text.size() && text[i] != '"') {
        // Steps over the escaped byte, so \" does not end the string.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
      ++i;  // closing quote
      size_t j = i;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n')) ++j;
      if (j < text.size() && text[j] == ':' && ++count == nth) return i;
      (void)start;
      continue;
    }
    ++i;
  }
  return text.size();
}

// Byte offset just past the n-th `[` or `{` outside strings in `text`.
size_t find_open_end(std::string_view text, size_t nth) {
  size_t count = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if ((c == '[' || c == '{') && ++count == nth) {
      return i + 1;
    }
  }
  return text.size();
}

template <class Json>
std::optional<ParseError> parse_impl(std::string_view text, Json& out) {
  // Parsing into a local leaves `out` untouched on failure.
  Json root;
  StrictSax<Json> sax(root, text);
  // The final true makes any content after the first value an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (ok) {
    out = std::move(root);
    return std::nullopt;
  }
  // A refusal by the handler ends the parse without a parse_error call, so what_ is empty in this
  // case and the next.
  if (sax.too_deep_) {
    return ParseError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                      position_at(text, find_open_end(text, sax.too_deep_))};
  }
  if (sax.duplicate_) {
    size_t pos = find_key_end(text, sax.key_count_);
    return ParseError{"duplicate field `" + *sax.duplicate_ + "`", position_at(text, pos)};
  }
  return ParseError{sax.what_.empty() ? std::string("invalid JSON") : sax.what_, position_at(text, sax.error_pos_)};
}

}  // namespace

std::optional<ParseError> parse_strict(std::string_view text, nlohmann::ordered_json& out) {
  return parse_impl(text, out);
}
std::optional<ParseError> parse_strict(std::string_view text, nlohmann::json& out) { return parse_impl(text, out); }

}  // namespace tv::json

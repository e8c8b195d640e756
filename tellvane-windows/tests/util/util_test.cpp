/*
 * Checks the strict JSON parser: which texts it accepts, and the message and position it gives for
 * those it refuses. parse_strict fills the value passed by reference and returns an error, or
 * nothing on success, so a true result means refusal. The tests use both the ordered and the plain
 * nlohmann type as target.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json_strict.h"

using tv::json::parse_strict;

TEST(JsonStrict, AcceptsPlainObjectsAndKeepsNumberKinds) {
  nlohmann::ordered_json j;
  ASSERT_FALSE(parse_strict(R"({"b":2.0,"a":-1,"c":3,"d":{"x":[1,2]}})", j));
  EXPECT_TRUE(j["b"].is_number_float());
  // is_number_integer() is also true for unsigned values, so the second half is needed to show
  // that -1 was stored as signed.
  EXPECT_TRUE(j["a"].is_number_integer() && !j["a"].is_number_unsigned());
  EXPECT_TRUE(j["c"].is_number_unsigned());
  EXPECT_EQ(j.begin().key(), "b");  // declared order kept
}

// The reported column is the closing quote of the repeated key: in {"a":1,"a":2} the second "a"
// fills columns 8 to 10. Columns start again after a line break.
TEST(JsonStrict, RefusesDuplicatesAtAnyDepthWithPosition) {
  struct Case {
    const char* text;
    const char* expect;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\"o\":{\"k\":1,\n\"k\":2}}", "duplicate field `k` at line 2 column 3"},
      {R"({"x":{"a":1},"a":1,"a":2})", "duplicate field `a` at line 1 column 22"},
      {R"({"a":{"a":1}})", nullptr},  // same key at different depths is fine
      {R"([{"a":1},{"a":2}])", nullptr},
  };
  for (const auto& c : cases) {
    nlohmann::json j;
    auto e = parse_strict(c.text, j);
    if (c.expect) {
      ASSERT_TRUE(e) << c.text;
      EXPECT_EQ(e->text(), c.expect);
    } else {
      // The streamed text is evaluated on failure alone, so e is not dereferenced when it is
      // empty.
      EXPECT_FALSE(e) << c.text << ": " << e->text();
    }
  }
}

TEST(JsonStrict, ReportsSyntaxErrorsAndTrailingText) {
  nlohmann::json j;
  auto e = parse_strict("{\"a\":1} x", j);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at.line, 1u);
  // The object ends at column 7, a space follows, and the stray x stands at column 9.
  EXPECT_EQ(e->at.column, 9u);
  EXPECT_TRUE(parse_strict("", j));
  EXPECT_TRUE(parse_strict("{\"a\":}", j));
}

TEST(JsonStrict, NestingIsBounded) {
  // Even levels open an array and odd ones an object under the key "k"; the closers run backwards
  // so that the text is balanced.
  auto nested = [](size_t levels, const std::string& inner) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    for (size_t i = levels; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  nlohmann::json j;
  nlohmann::ordered_json o;
  EXPECT_FALSE(parse_strict(nested(tv::json::kMaxDepth, "1"), j));
  EXPECT_FALSE(parse_strict(nested(tv::json::kMaxDepth, "\"[[[{\\\"\""), o));  // brackets in strings do not count
  // One level too many and a huge excess must give the same message and position, so the depth of
  // the rest makes no difference.
  for (size_t levels : {tv::json::kMaxDepth + 1, size_t(400000)}) {
    auto e = parse_strict(nested(levels, "1"), j);
    ASSERT_TRUE(e) << levels;
    EXPECT_EQ(e->what, "nesting deeper than 128 levels");
    // The position is the bracket that went one level too deep (each level is 1 or 5 bytes).
    EXPECT_EQ(e->at.line, 1u);
    // The 128 allowed levels are 64 pairs of "[" and {"k": at 1 + 5 bytes, 384 in total, so the
    // bracket that goes too deep is at column 385.
    EXPECT_EQ(e->at.column, 64u * 6u + 1u);
    EXPECT_TRUE(parse_strict(nested(levels, "1"), o));
  }
}

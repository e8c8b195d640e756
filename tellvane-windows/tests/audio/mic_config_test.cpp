/*
 * Checks how a JSON start request becomes a microphone configuration, and how that configuration
 * is written back as text. Most refusal cases are made from one valid request by swapping a single
 * piece, so each error has one cause and a column that can be counted by hand. Errors are compared
 * as whole strings, wording and position included, so a change of either in the parser shows up
 * here.
 */
#include <gtest/gtest.h>

#include <string>

#include "audio/voice_mic_config.h"

using namespace tv::voice_mic;

namespace {

// The base of the refusal cases, 114 characters on one line; the columns expected below depend on
// its exact length and field order.
const char* kValid =
    R"({"type":"start","mic":{"id":"default","label":""},"output":{"id":"default","label":""},"echo":"off","noise":"off"})";

// Changes the first match only, so replacing a device object touches mic and leaves output, which
// has the same text. If nothing matches, the text comes back unchanged and the case fails because
// the request parses.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

TEST(MicConfig, ReadsTheUsualRequest) {
  auto r = parse_mic_config(kValid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mic, (Device{"default", ""}));
  EXPECT_EQ(r->output, (Device{"default", ""}));
  EXPECT_EQ(r->echo, EchoMode::Off);
  EXPECT_EQ(r->noise, NoiseMode::Off);

  // Reversed field order, line breaks and unknown keys at both levels, with nested values, must
  // all be accepted. The request has no type field, so the parser does not require one.
  auto full = parse_mic_config(
      "{\n  \"noise\": \"native\",\n  \"echo\": \"windows\",\n  \"output\": {\"label\": \"Alto-falantes\", \"id\": "
      "\"communications\", \"kind\": [1, {\"x\": null}]},\n  \"mic\": {\"id\": \"abc\", \"label\": \"Mic (USB)\"},\n"
      "  \"extra\": {\"deep\": [true, 1.5, \"s\"]}\n}");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mic, (Device{"abc", "Mic (USB)"}));
  EXPECT_EQ(full->output, (Device{"communications", "Alto-falantes"}));
  EXPECT_EQ(full->echo, EchoMode::Windows);
  EXPECT_EQ(full->noise, NoiseMode::Native);
}

TEST(MicConfig, RefusesWithTheProblemAndItsPosition) {
  // Scalar values and repeated keys are reported at their last character, a missing field at the
  // closing brace, and an unexpected array at its opening bracket. Without output the text is 114
  // - 37 = 77 characters long, hence column 77. The last row lacks echo too, but only output is
  // named.
  struct Case {
    std::string text;
    std::string expect;  // whole error text
  } cases[] = {
      {replace(kValid, R"(,"output":{"id":"default","label":""})", ""), "missing field `output` at line 1 column 77"},
      {replace(kValid, R"("output":{"id":"default","label":""})", R"("output":null)"),
       "invalid type: null, expected struct Device at line 1 column 63"},
      {replace(kValid, R"("echo":"off")", R"("echo":"Windows")"),
       "unknown variant `Windows`, expected one of `native`, `windows`, `off` at line 1 column 103"},
      {replace(kValid, R"("noise":"off")", R"("noise":"windows")"),
       "unknown variant `windows`, expected `native` or `off` at line 1 column 117"},
      {replace(kValid, R"("noise":"off")", R"("noise":"OFF")"),
       "unknown variant `OFF`, expected `native` or `off` at line 1 column 113"},
      {replace(kValid, R"("echo":"off")", R"("echo":"off","echo":"off")"),
       "duplicate field `echo` at line 1 column 106"},
      {replace(kValid, R"({"id":"default","label":""})", R"({"id":"default","id":"x","label":""})"),
       "duplicate field `id` at line 1 column 42"},
      {replace(kValid, R"({"id":"default","label":""})", R"({"id":"default"})"),
       "missing field `label` at line 1 column 38"},
      {replace(kValid, R"({"id":"default","label":""})", R"({"ID":"default","label":""})"),
       "missing field `id` at line 1 column 49"},
      {replace(kValid, R"({"id":"default","label":""})", R"({"id":5,"label":""})"),
       "invalid type: integer `5`, expected a string at line 1 column 29"},
      {replace(kValid, R"("mic":{"id":"default","label":""})", R"("mic":"default")"),
       "invalid type: string \"default\", expected struct Device at line 1 column 31"},
      {replace(kValid, R"("echo":"off")", R"("echo":["off"])"),
       "invalid type: sequence, expected enum EchoMode at line 1 column 95"},
      {"hello", "invalid literal; last read: 'h' at line 1 column 1"},
      {"[1]", "invalid type: sequence, expected struct MicConfig at line 1 column 1"},
      {std::string(kValid) + " {}", "unexpected '{'; expected end of input at line 1 column 116"},
      {"{\n\"mic\": {\"id\":\"a\",\"label\":\"\"},\n\"noise\": \"off\"\n}",
       "missing field `output` at line 4 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_mic_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expect) << c.text;
  }
}

TEST(MicConfig, TextForms) {
  MicConfig c{{"default", ""}, {"x\"y", "Alto-falantes"}, EchoMode::Native, NoiseMode::Off};
  // The quote inside the id must come out escaped, or the printed id would seem to end early.
  EXPECT_EQ(debug_string(c),
            "MicConfig { mic: Device { id: \"default\", label: \"\" }, output: Device { id: \"x\\\"y\", label: "
            "\"Alto-falantes\" }, echo: Native, noise: Off }");
  // The value forms use the lower-case spelling of the request, the display forms the capitalised
  // one.
  EXPECT_EQ(echo_value(EchoMode::Windows), "windows");
  EXPECT_EQ(echo_display(EchoMode::Windows), "Windows");
  EXPECT_EQ(noise_value(NoiseMode::Native), "native");
  EXPECT_EQ(noise_display(NoiseMode::Off), "Off");
}

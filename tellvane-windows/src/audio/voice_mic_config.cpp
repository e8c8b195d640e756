/*
 * Turns the JSON text of a microphone request into a MicConfig without building a document tree,
 * and turns modes and configurations into text for messages. parse_mic_config feeds the text
 * through CountingIterator to nlohmann's SAX parser, which calls MicConfigReader for each token. A
 * key callback sets expect_ to what the next value must be; the value callback checks the value
 * against it, stores it and resets it. The first callback that returns false stops the parse, and
 * its message with a position becomes the returned error.
 */
#include "audio/voice_mic_config.h"

#include <iterator>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "util/json_strict.h"

namespace tv::voice_mic {

std::string_view echo_value(EchoMode m) {
  switch (m) {
    case EchoMode::Native:
      return "native";
    case EchoMode::Windows:
      return "windows";
    case EchoMode::Off:
      return "off";
  }
  // Reached just for a value outside the enumerators, so such a value reads as switched off.
  return "off";
}

std::string_view noise_value(NoiseMode m) { return m == NoiseMode::Native ? "native" : "off"; }

std::string_view echo_display(EchoMode m) {
  switch (m) {
    case EchoMode::Native:
      return "Native";
    case EchoMode::Windows:
      return "Windows";
    case EchoMode::Off:
      return "Off";
  }
  return "Off";
}

std::string_view noise_display(NoiseMode m) { return m == NoiseMode::Native ? "Native" : "Off"; }

namespace {

// Escapes quotes and backslashes and passes every other byte through, control characters included.
// The result goes into error messages and debug text.
std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string debug_device(const Device& d) {
  return "Device { id: " + json_quoted(d.id) + ", label: " + json_quoted(d.label) + " }";
}

// A char iterator that counts the bytes the JSON lexer has consumed, so that every SAX event
// knows where in the text it happened.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to a counter shared by all copies of the iterator, so the count stays right when the
  // parser copies it. The end iterator carries null because it is compared, not advanced.
  size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (consumed) ++*consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions and ignores the counter, so the running iterator equals the end iterator
  // even though their counters differ.
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Reads a MicConfig straight from SAX events, in document order: the first problem stops the
// parse, like a streaming deserializer would.
class MicConfigReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Both the text and the counter are held by reference and must outlive the reader. The counter
  // keeps moving while the lexer reads, which is how fail knows the current position.
  MicConfigReader(std::string_view text, const size_t& consumed) : text_(text), consumed_(consumed) {}

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(std::string("boolean `") + (v ? "true" : "false") + "`"); }
  bool number_integer(number_integer_t v) { return number("integer `" + std::to_string(v) + "`"); }
  bool number_unsigned(number_unsigned_t v) { return number("integer `" + std::to_string(v) + "`"); }
  // Takes the number's source text rather than its value, so 1.50 is reported as 1.50.
  bool number_float(number_float_t, const string_t& s) { return number("floating point `" + s + "`"); }
  bool binary(binary_t&) { return scalar("bytes"); }
  bool string(string_t& s) {
    if (skip_depth_ > 0) return true;
    switch (expect_) {
      case Expect::Skip:
        return value_done();
      case Expect::Id:
      case Expect::Label:
        (expect_ == Expect::Id ? dev_.id : dev_.label) = s;
        return value_done();
      case Expect::Echo:
        if (s == "native") cfg_.echo = EchoMode::Native;
        else if (s == "windows") cfg_.echo = EchoMode::Windows;
        else if (s == "off") cfg_.echo = EchoMode::Off;
        else return fail("unknown variant `" + s + "`, expected one of `native`, `windows`, `off`");
        return value_done();
      case Expect::Noise:
        if (s == "native") cfg_.noise = NoiseMode::Native;
        else if (s == "off") cfg_.noise = NoiseMode::Off;
        else return fail("unknown variant `" + s + "`, expected `native` or `off`");
        return value_done();
      // Covers places that need an object: a string "x" given for mic fails as a string where
      // struct Device was expected.
      default:
        return invalid_type("string " + json_quoted(s));
    }
  }

  bool start_object(std::size_t) { return start_composite(true); }
  bool start_array(std::size_t) { return start_composite(false); }
  bool end_array() { return end_composite(); }
  bool end_object() {
    if (skip_depth_ > 0) return end_composite();
    if (in_device_) {
      // Presence is judged by the keys seen, not by the stored text, so an empty id or label is
      // accepted as long as its key is there.
      if (!dev_keys_.count("id")) return fail("missing field `id`");
      if (!dev_keys_.count("label")) return fail("missing field `label`");
      (device_is_mic_ ? cfg_.mic : cfg_.output) = std::move(dev_);
      // The device was moved out, so a fresh one is set up before the other device is read.
      dev_ = Device{};
      in_device_ = false;
      expect_ = Expect::None;
      return true;
    }
    // The order of this list decides which field is named when several are missing: an empty
    // object reports mic.
    for (const char* k : {"mic", "output", "echo", "noise"}) {
      if (!cfg_keys_.count(k)) return fail(std::string("missing field `") + k + "`");
    }
    in_config_ = false;
    done_ = true;
    expect_ = Expect::None;
    return true;
  }

  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    // The outer object and the device have separate sets, so id may appear in both mic and output.
    auto& seen = in_device_ ? dev_keys_ : cfg_keys_;
    // The check comes before the key is classified, so an unknown key given twice is refused too.
    if (!seen.insert(k).second) return fail("duplicate field `" + k + "`");
    if (in_device_) {
      expect_ = k == "id" ? Expect::Id : k == "label" ? Expect::Label : Expect::Skip;
    } else if (k == "mic" || k == "output") {
      expect_ = Expect::Device;
      // Remembered until the device's closing brace, where end_object uses it to choose the target
      // field.
      device_is_mic_ = k == "mic";
    } else {
      expect_ = k == "echo" ? Expect::Echo : k == "noise" ? Expect::Noise : Expect::Skip;
    }
    return true;
  }

  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    std::string msg = ex.what();
    // The library's text has the form "... while parsing value - invalid literal"; keeping what
    // follows the first dash drops its own prefix and position, since a position is appended
    // below.
    auto dash = msg.find(" - ");
    std::string what = dash == std::string::npos ? msg : msg.substr(dash + 3);
    error_ = tv::json::ParseError{what.empty() ? "invalid JSON" : what, tv::json::position_at(text_, pos)}.text();
    return false;
  }

  bool done() const { return done_; }
  const std::optional<std::string>& error() const { return error_; }
  MicConfig take() { return std::move(cfg_); }

 private:
  enum class Expect { None, Config, Skip, Device, Id, Label, Echo, Noise };

  std::string expected() const {
    switch (expect_) {
      case Expect::Config:
        return "struct MicConfig";
      case Expect::Device:
        return "struct Device";
      case Expect::Echo:
        return "enum EchoMode";
      case Expect::Noise:
        return "enum NoiseMode";
      default:
        return "a string";
    }
  }

  bool fail(std::string what, size_t pos) {
    error_ = tv::json::ParseError{std::move(what), tv::json::position_at(text_, pos)}.text();
    return false;
  }
  bool fail(std::string what) { return fail(std::move(what), consumed_); }

  // The lexer reads one byte past a number; report the number's last byte.
  bool number(const std::string& found) {
    if (skip_depth_ > 0 || expect_ == Expect::Skip) return scalar(found);
    size_t pos = consumed_;
    // In {"mic":12} the lexer has consumed ten bytes, the last being the closing brace, when the
    // number is reported; the step back gives nine, the digit 2. If the text ends with the number,
    // no extra byte was read and the position stays.
    if (pos > 0 && pos <= text_.size() &&
        std::string_view("0123456789+-.eE").find(text_[pos - 1]) == std::string_view::npos) {
      --pos;
    }
    return fail("invalid type: " + found + ", expected " + expected(), pos);
  }
  bool invalid_type(const std::string& found) { return fail("invalid type: " + found + ", expected " + expected()); }

  bool scalar(const std::string& found) {
    if (skip_depth_ > 0) return true;
    if (expect_ == Expect::Skip) return value_done();
    return invalid_type(found);
  }

  bool value_done() {
    expect_ = Expect::None;
    return true;
  }

  bool start_composite(bool object) {
    // The value of an unknown key is skipped by depth: [[1]] takes the counter to 1, 2, 1 and 0.
    // Inside it, keys and values are neither checked nor stored.
    if (skip_depth_ > 0 || expect_ == Expect::Skip) {
      ++skip_depth_;
      return true;
    }
    if (object && expect_ == Expect::Config) {
      in_config_ = true;
      expect_ = Expect::None;
      return true;
    }
    if (object && expect_ == Expect::Device) {
      in_device_ = true;
      // Without this, the keys of the first device would make the second one fail as duplicates.
      dev_keys_.clear();
      expect_ = Expect::None;
      return true;
    }
    return invalid_type(object ? "map" : "sequence");
  }

  bool end_composite() {
    // Leaves skip mode when the outermost skipped bracket closes. An array opened outside a
    // skipped value has already failed in start_composite, so end_array arrives here with a depth
    // above zero.
    if (skip_depth_ > 0 && --skip_depth_ == 0) expect_ = Expect::None;
    return true;
  }

  std::string_view text_;
  const size_t& consumed_;
  // The first token must open the configuration object; any other value at the top level is an
  // invalid type.
  Expect expect_ = Expect::Config;
  int skip_depth_ = 0;
  bool in_config_ = false;
  bool in_device_ = false;
  bool device_is_mic_ = false;
  bool done_ = false;
  std::set<std::string> cfg_keys_;
  std::set<std::string> dev_keys_;
  Device dev_;
  MicConfig cfg_;
  std::optional<std::string> error_;
};

}  // namespace

std::string debug_string(const MicConfig& c) {
  return "MicConfig { mic: " + debug_device(c.mic) + ", output: " + debug_device(c.output) +
         ", echo: " + std::string(echo_display(c.echo)) + ", noise: " + std::string(noise_display(c.noise)) + " }";
}

Result<MicConfig> parse_mic_config(std::string_view text) {
  size_t consumed = 0;
  MicConfigReader reader(text, consumed);
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), nullptr};
  // The final argument turns on strict mode: anything but whitespace after the closing brace is a
  // parse error, even though the reader is already done by then.
  bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.done()) {
    return err(reader.error() ? *reader.error() : std::string("invalid JSON at line 1 column 0"));
  }
  // Moves the configuration out, so the reader must not be asked for it again.
  return reader.take();
}

}  // namespace tv::voice_mic

/*
 * Turns JSON control lines into typed records and outbound records back into JSON text. A decoder
 * hands its line to decode_record, which parses it and passes each top-level member, under its
 * folded key, to a callback that picks a read_ helper for the field; nested objects go through the
 * same for_members visit. The first error stops the visit and is returned in place of the record,
 * and unknown keys are ignored. Encoding builds the text by hand in a fixed key order, with every
 * string value going through AppendJsonString. Calls share no mutable state.
 */
#include "control/protocol.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tv::sfu::control {
namespace {

// Keeps members in document order, so of two keys naming one field the later one wins.
using Json = nlohmann::ordered_json;

// Case-insensitive key comparison: ASCII letters, plus the two non-ASCII runes that fold to
// ASCII letters (U+017F long s, U+212A Kelvin sign).
std::string fold(std::string_view key) {
  // Callers compare the result with names written wholly in lower case, so a literal such as
  // "sdpMid" in those comparisons would match nothing.
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // U+017F is the bytes C5 BF in UTF-8. The bound on i + 1 stops a key that ends in C5 from
    // being read past its end; that lone byte is copied unchanged.
    if (c == 0xC5 && i + 1 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF) {
      out.push_back('s');
      ++i;
    } else if (c == 0xE2 && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0x84 &&
               static_cast<unsigned char>(key[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "invalid";
    // Signed, unsigned and floating-point values are separate types in the library and all end up
    // here.
    default:
      return "number";
  }
}

// A number in the sdp field reads "cannot decode number into StartProducer.offer.sdp of type
// string". The return type is spelled sfu::Error because plain Error in this namespace is the
// outbound record.
sfu::Error type_error(const Json& v, std::string_view path, std::string_view want) {
  return MakeError("cannot decode " + std::string(kind_of(v)) + " into " + std::string(path) + " of type " +
                   std::string(want));
}

// Nesting deeper than this fails a line: nothing in the protocol nests more than four levels,
// and a deeper value must not cost stack in the code that handles it.
constexpr std::size_t kMaxDepth = 64;

// Whether every array and object of a JSON text nests at most `max` levels (strings skipped).
bool nesting_within(std::string_view s, std::size_t max) {
  // Counts brackets without building anything or recursing, so it can run before the parser. With
  // a limit of 64, the 65th open bracket fails. It does not check that brackets match; malformed
  // text is left to the parser.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and expose brackets inside it to the count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned counter
      // round to a huge value.
      --depth;
    }
  }
  return true;
}

Result<Json> parse_line(std::string_view line) {
  if (!nesting_within(line, kMaxDepth))
    return MakeError("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  // The library reports malformed text by throwing; the catch turns that into an error value,
  // which is what the decoders pass on.
  try {
    return Json::parse(line.begin(), line.end());
  } catch (const Json::exception& e) {
    return MakeError(e.what());
  }
}

// Visits the members of an object in document order with their folded keys. A null value
// visits nothing; any other non-object is an error.
template <class Fn>
Status for_members(const Json& v, std::string_view path, std::string_view type_name, Fn&& fn) {
  // Null counts as success, so "offer":null leaves the whole description at its defaults, just as
  // a missing key does.
  if (v.is_null()) return {};
  if (!v.is_object()) return type_error(v, path, type_name);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Members before the failing one have already been written to the caller's record, so a caller
    // must drop that record on error, as decode_record does.
    Status s = fn(fold(it.key()), it.value());
    if (!s) return s;
  }
  return {};
}

// Null returns before out is touched, so it does not clear a value set by an earlier spelling of
// the key: {"id":"a","ID":null} leaves "a".
Status read_string(const Json& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(v, path, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

// An empty string sets the optional while null does not, and append_candidate keeps the difference
// by writing "" for one and null for the other.
Status read_opt_string(const Json& v, std::optional<std::string>& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(v, path, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status read_sdp_type(const Json& v, std::string& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return type_error(v, path, "SDPType");
  // The folded text is both compared and stored, so "Offer" is kept as "offer". An empty string is
  // none of the four names and fails, unlike null; the error quotes the text as it was sent.
  std::string t = fold(v.get_ref<const std::string&>());
  if (t != "offer" && t != "pranswer" && t != "answer" && t != "rollback")
    return MakeError(std::string(path) + ": unknown SDP type " + Quote(v.get_ref<const std::string&>()));
  out = t;
  return {};
}

Status read_description(const Json& v, SessionDescription& out, std::string_view path) {
  // An owned copy, because a string_view cannot be joined to a suffix with + when the member paths
  // are built.
  std::string p(path);
  return for_members(v, path, "SessionDescription", [&](const std::string& key, const Json& m) -> Status {
    if (key == "type") return read_sdp_type(m, out.type, p + ".type");
    if (key == "sdp") return read_string(m, out.sdp, p + ".sdp");
    return {};
  });
}

Status read_candidate(const Json& v, IceCandidate& out, std::string_view path) {
  std::string p(path);
  return for_members(v, path, "ICECandidateInit", [&](const std::string& key, const Json& m) -> Status {
    if (key == "candidate") return read_string(m, out.candidate, p + ".candidate");
    // The key is compared in folded form, while the path keeps the mixed-case spelling for error
    // messages.
    if (key == "sdpmid") return read_opt_string(m, out.sdpMid, p + ".sdpMid");
    if (key == "usernamefragment") return read_opt_string(m, out.usernameFragment, p + ".usernameFragment");
    if (key == "sdpmlineindex") {
      if (m.is_null()) return {};
      if (!m.is_number()) return type_error(m, p + ".sdpMLineIndex", "uint16");
      // The parser stores non-negative integers as unsigned, so -1 and 1.0 fail the first test and
      // are not converted. 65535 is accepted and 65536 is refused, which makes the narrowing cast
      // below lossless.
      if (!m.is_number_unsigned() || m.get<std::uint64_t>() > 0xFFFF)
        return MakeError("cannot decode " + m.dump() + " into " + p + ".sdpMLineIndex of type uint16");
      out.sdpMLineIndex = static_cast<std::uint16_t>(m.get<std::uint64_t>());
    }
    return {};
  });
}

Result<ICEServer> read_ice_server(const Json& v, std::string_view path) {
  ICEServer out;
  // Points into v and is looked at only after the visit, so the last urls key decides alone:
  // {"urls":"a","URLs":["b"]} gives just "b", and a later null leaves the list empty.
  const Json* urls = nullptr;
  Status s = for_members(v, path, "ICEServer", [&](const std::string& key, const Json& m) -> Status {
    if (key == "username") return read_string(m, out.Username, std::string(path) + ".username");
    if (key == "credential") return read_string(m, out.Credential, std::string(path) + ".credential");
    if (key == "urls") urls = &m;
    return {};
  });
  if (!s) return s.error();
  if (urls && !urls->is_null()) {
    bool list_ok = urls->is_array();
    if (list_ok) {
      // The whole array is checked before anything is stored; one element that is neither string
      // nor null sends it to the error below.
      for (const auto& u : *urls)
        if (!u.is_string() && !u.is_null()) list_ok = false;
    }
    if (list_ok) {
      // A null element becomes an empty string rather than being dropped, so ["a",null] gives two
      // entries.
      for (const auto& u : *urls) out.URLs.push_back(u.is_string() ? u.get<std::string>() : std::string());
    } else if (urls->is_string()) {
      out.URLs.push_back(urls->get<std::string>());
    } else {
      // A bad element is reported as a fault of the whole value: ["a",1] gives "cannot decode
      // array into" the urls path, without naming the element.
      return MakeError("iceServer.urls: expected string or []string: " +
                       type_error(*urls, std::string(path) + ".urls", "string").message);
    }
  }
  return out;
}

Status read_ice_servers(const Json& v, std::vector<ICEServer>& out, std::string_view path) {
  if (v.is_null()) return {};
  if (!v.is_array()) return type_error(v, path, "[]ICEServer");
  // A second iceServers key replaces the list from the first instead of adding to it. Null
  // returned earlier, so it leaves the list alone.
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The index goes into the path, so an error names its entry, as in
    // StartConsumer.iceServers[1].username. A null entry decodes to an empty server and still
    // takes its place in the list.
    auto r = read_ice_server(v[i], std::string(path) + "[" + std::to_string(i) + "]");
    if (!r) return r.error();
    out.push_back(std::move(r).value());
  }
  return {};
}

// Decodes a whole line into a record: parse, then visit the top-level members.
template <class T, class Fn>
Result<T> decode_record(std::string_view line, std::string_view type_name, Fn&& member) {
  // The parsed document lives until this function returns, so the readers may hold references into
  // it while they copy values out.
  auto j = parse_line(line);
  if (!j) return j.error();
  T out{};
  // The type name also serves as the path at the top level. A line that is just null visits
  // nothing and yields an empty record, while an array fails.
  Status s = for_members(j.value(), type_name, type_name,
                         [&](const std::string& key, const Json& m) { return member(out, key, m); });
  if (!s) return s.error();
  return out;
}

// All four keys are written even when a value is absent, so the shape of a candidate object does
// not vary.
void append_candidate(std::string& out, const IceCandidate& c) {
  out += "{\"candidate\":";
  AppendJsonString(out, c.candidate);
  out += ",\"sdpMid\":";
  if (c.sdpMid) AppendJsonString(out, *c.sdpMid);
  else out += "null";
  out += ",\"sdpMLineIndex\":";
  if (c.sdpMLineIndex) out += std::to_string(*c.sdpMLineIndex);
  else out += "null";
  out += ",\"usernameFragment\":";
  if (c.usernameFragment) AppendJsonString(out, *c.usernameFragment);
  else out += "null";
  out += '}';
}

void append_description(std::string& out, const SessionDescription& d) {
  out += "{\"type\":";
  AppendJsonString(out, d.type);
  out += ",\"sdp\":";
  AppendJsonString(out, d.sdp);
  out += '}';
}

// Leaves the object open: append_key adds further members, and each Encode writes the closing
// brace itself.
void append_head(std::string& out, const MessageType& type) {
  out += "{\"type\":";
  AppendJsonString(out, type);
}

// The comma comes first, so this must follow append_head or another member. The key is written
// without escaping and must therefore be a plain literal.
void append_key(std::string& out, std::string_view key) {
  out += ",\"";
  out += key;
  out += "\":";
}

// Length of the valid UTF-8 sequence at s[i], or 0 if it is not one.
std::size_t utf8_len(std::string_view s, std::size_t i, std::uint32_t& cp) {
  // i must be below s.size(), since the first byte is read at once. cp can hold a partial value
  // after a return of 0, so use it only when the length is not zero.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else return 0;
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 84 AA starts as 2, becomes 0x84, then 0x212A.
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates: E0 80 80 decodes to 0,
  // below the three-byte minimum of 0x800, and ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Disconnected:
      return "disconnected";
    case State::Failed:
      return "failed";
    case State::Closed:
      return "closed";
  }
  // Reached only for a value outside the enumerators. With no default case, compilers that check
  // enum switches can point out a newly added state.
  return "connecting";
}

bool IsTerminal(State s) { return s == State::Failed || s == State::Closed; }

// Keys other than type and id are ignored, so the same line can be decoded again as a full record.
// The whole line must still be valid JSON.
Result<Envelope> DecodeEnvelope(std::string_view line) {
  return decode_record<Envelope>(line, "envelope", [](Envelope& e, const std::string& key, const Json& m) -> Status {
    if (key == "type") return read_string(m, e.Type, "envelope.type");
    if (key == "id") return read_string(m, e.ID, "envelope.id");
    return {};
  });
}

// A missing offer is not an error here: the record comes back with empty type and sdp, and the
// caller has to check for that.
Result<StartProducer> DecodeStartProducer(std::string_view line) {
  return decode_record<StartProducer>(line, "StartProducer",
                                      [](StartProducer& r, const std::string& key, const Json& m) -> Status {
                                        if (key == "offer") return read_description(m, r.Offer, "StartProducer.offer");
                                        return {};
                                      });
}

Result<ProducerCandidateIn> DecodeProducerCandidate(std::string_view line) {
  return decode_record<ProducerCandidateIn>(
      line, "ProducerCandidateIn", [](ProducerCandidateIn& r, const std::string& key, const Json& m) -> Status {
        if (key == "candidate") return read_candidate(m, r.Candidate, "ProducerCandidateIn.candidate");
        return {};
      });
}

// A line without iceServers gives an empty list, and one without id an empty ID; neither fails.
Result<StartConsumer> DecodeStartConsumer(std::string_view line) {
  return decode_record<StartConsumer>(line, "StartConsumer",
                                      [](StartConsumer& r, const std::string& key, const Json& m) -> Status {
                                        if (key == "id") return read_string(m, r.ID, "StartConsumer.id");
                                        if (key == "offer") return read_description(m, r.Offer, "StartConsumer.offer");
                                        if (key == "iceservers")
                                          return read_ice_servers(m, r.ICEServers, "StartConsumer.iceServers");
                                        return {};
                                      });
}

Result<ConsumerCandidateIn> DecodeConsumerCandidate(std::string_view line) {
  return decode_record<ConsumerCandidateIn>(
      line, "ConsumerCandidateIn", [](ConsumerCandidateIn& r, const std::string& key, const Json& m) -> Status {
        if (key == "id") return read_string(m, r.ID, "ConsumerCandidateIn.id");
        if (key == "candidate") return read_candidate(m, r.Candidate, "ConsumerCandidateIn.candidate");
        return {};
      });
}

Result<StopConsumer> DecodeStopConsumer(std::string_view line) {
  return decode_record<StopConsumer>(line, "StopConsumer",
                                     [](StopConsumer& r, const std::string& key, const Json& m) -> Status {
                                       if (key == "id") return read_string(m, r.ID, "StopConsumer.id");
                                       return {};
                                     });
}

// Takes the text of one entry rather than a whole line, but applies the same nesting limit and
// urls rules as startConsumer.
Result<ICEServer> DecodeICEServer(std::string_view json) {
  auto j = parse_line(json);
  if (!j) return j.error();
  return read_ice_server(j.value(), "ICEServer");
}

// The type is written just as the record holds it; an unset Type produces "type":"" rather than a
// default name.
std::string Encode(const ProducerAnswer& m) {
  std::string out;
  append_head(out, m.Type);
  append_key(out, "answer");
  append_description(out, m.Answer);
  out += '}';
  return out;
}

std::string Encode(const ProducerCandidateOut& m) {
  std::string out;
  append_head(out, m.Type);
  append_key(out, "candidate");
  append_candidate(out, m.Candidate);
  out += '}';
  return out;
}

std::string Encode(const ProducerState& m) {
  std::string out;
  append_head(out, m.Type);
  append_key(out, "state");
  // The state travels as its lower-case name, so the numeric order of the enumerators does not
  // reach the wire.
  AppendJsonString(out, StateName(m.State));
  out += '}';
  return out;
}

std::string Encode(const ConsumerAnswer& m) {
  std::string out;
  append_head(out, m.Type);
  append_key(out, "id");
  AppendJsonString(out, m.ID);
  append_key(out, "answer");
  append_description(out, m.Answer);
  out += '}';
  return out;
}

std::string Encode(const ConsumerCandidateOut& m) {
  std::string out;
  append_head(out, m.Type);
  append_key(out, "id");
  AppendJsonString(out, m.ID);
  append_key(out, "candidate");
  append_candidate(out, m.Candidate);
  out += '}';
  return out;
}

std::string Encode(const ConsumerState& m) {
  std::string out;
  append_head(out, m.Type);
  append_key(out, "id");
  AppendJsonString(out, m.ID);
  append_key(out, "state");
  AppendJsonString(out, StateName(m.State));
  out += '}';
  return out;
}

std::string Encode(const Error& m) {
  std::string out;
  append_head(out, m.Type);
  append_key(out, "context");
  AppendJsonString(out, m.Context);
  append_key(out, "message");
  AppendJsonString(out, m.Message);
  // An empty ID leaves the key out altogether, so the line ends after message, as in
  // {"type":"error","context":"c","message":"m"}.
  if (!m.ID.empty()) {
    append_key(out, "id");
    AppendJsonString(out, m.ID);
  }
  out += '}';
  return out;
}

// Every control character below 0x20 is escaped, so a newline in the text cannot split an encoded
// record across two lines. The reserve covers text without escapes; escapes may make the string
// grow further.
void AppendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = utf8_len(s, i, cp);
    if (n == 0) {
      // Only one byte is replaced before decoding resumes, so a valid character right after a bad
      // byte survives: C3 41 gives U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (cp == 0x2028) {
      out += "\\u2028";
      i += n;
    } else if (cp == 0x2029) {
      out += "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// Unlike AppendJsonString, this keeps the value of invalid bytes visible, so the result is for
// reading and is not always valid JSON.
std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = utf8_len(s, i, cp);
    if (n == 0) {
      // A byte that is not valid UTF-8 is shown in hex, so FF appears as \xff.
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      ++i;
      continue;
    }
    if (cp < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // DEL is escaped here along with the controls that have no short form, so 0x7F appears
          // as \x7f.
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
               (cp >= 0x2000 && cp <= 0x200F) || cp == 0x00A0) {
      // Controls, separators and invisible formatting characters.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    // Shared by the ASCII and multi-byte branches, with n being 1 for ASCII; the invalid-byte
    // branch has already moved on by itself.
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tv::sfu::control

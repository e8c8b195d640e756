/*
 * Converts signalling data between JSON and typed records. Reading passes through small field
 * helpers that return either the field or a fault text, and the first fault ends the reading and
 * goes up to the caller unchanged. Writing has two forms: control trees use `json`, which sorts
 * keys, while page payloads use `ojson`, which keeps insertion order. Nothing here holds state
 * between calls.
 */
#include "sfu/records.h"

#include "util/json_strict.h"

namespace tv::sfu {

namespace {

// ---- Reading: the reader's descriptions of faults ----

std::string unexpected(const json& v) {
  // Arrays and objects are named only by kind, so a fault text does not carry a whole nested
  // document. Strings need the replace handler because `dump` throws on invalid UTF-8 by default.
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const json& v, std::string_view expected) {
  return err("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

Error missing(std::string_view key) { return err("missing field `" + std::string(key) + "`"); }

// A null pointer means the key is absent, while a member holding JSON null gives a real pointer,
// so callers can tell the two apart. The pointer refers into `obj`.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::string> required_text(const json& obj, const char* key) {
  const json* m = member(obj, key);
  if (!m) return missing(key);
  return read_text(*m);
}

// Missing and null both leave an optional member absent; any other kind must match.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
  const json* m = member(obj, key);
  if (!m || m->is_null()) return std::optional<std::string>{};
  auto t = read_text(*m);
  if (!t) return err(t.error());
  return std::optional<std::string>(std::move(t.value()));
}

// Accepts 0 to 65535. The range is checked in 64 bits before narrowing, because 65536 would
// otherwise wrap to index 0.
Result<std::optional<uint16_t>> optional_u16(const json& obj, const char* key) {
  const json* m = member(obj, key);
  if (!m || m->is_null()) return std::optional<uint16_t>{};
  // Numbers keep their written kind: 1.0 and 1e3 are floats, never indexes.
  if (m->is_number_unsigned()) {
    auto n = m->get<uint64_t>();
    if (n > 0xFFFF) return err("invalid value: integer `" + m->dump() + "`, expected u16");
    return std::optional<uint16_t>(uint16_t(n));
  }
  // The library's parser stores non-negative integers as unsigned, so a parsed integer that gets
  // here was written with a minus sign, such as -1.
  if (m->is_number_integer()) return err("invalid value: integer `" + m->dump() + "`, expected u16");
  return invalid_type(*m, "u16");
}

// Declares `var` in the enclosing scope and leaves the function on a fault. It expands to two
// statements, so it needs a braced block and a name not yet used there.
#define TV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return err(var.error())

// The `type` member selects the variant, whose members are then read in a fixed order. A
// consumerState lacking both `id` and `state` is therefore reported as "missing field `id`". Extra
// members are ignored.
Result<SfuMessage> read_message_object(const json& v) {
  if (!v.is_object()) return invalid_type(v, "internally tagged enum SfuMessage");
  const json* type = member(v, "type");
  if (!type) return missing("type");
  if (!type->is_string()) return invalid_type(*type, "variant identifier");
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "producerAnswer") {
    const json* a = member(v, "answer");
    if (!a) return missing("answer");
    TV_TRY(answer, read_session_description(*a));
    return SfuMessage{ProducerAnswer{std::move(*answer)}};
  }
  if (t == "producerCandidate") {
    const json* c = member(v, "candidate");
    if (!c) return missing("candidate");
    TV_TRY(cand, read_ice_candidate(*c));
    return SfuMessage{ProducerCandidate{std::move(*cand)}};
  }
  if (t == "producerState") {
    TV_TRY(state, required_text(v, "state"));
    return SfuMessage{ProducerState{std::move(*state)}};
  }
  if (t == "consumerAnswer") {
    TV_TRY(id, required_text(v, "id"));
    const json* a = member(v, "answer");
    if (!a) return missing("answer");
    TV_TRY(answer, read_session_description(*a));
    return SfuMessage{ConsumerAnswer{std::move(*id), std::move(*answer)}};
  }
  if (t == "consumerCandidate") {
    TV_TRY(id, required_text(v, "id"));
    const json* c = member(v, "candidate");
    if (!c) return missing("candidate");
    TV_TRY(cand, read_ice_candidate(*c));
    return SfuMessage{ConsumerCandidate{std::move(*id), std::move(*cand)}};
  }
  if (t == "consumerState") {
    TV_TRY(id, required_text(v, "id"));
    TV_TRY(state, required_text(v, "state"));
    return SfuMessage{ConsumerState{std::move(*id), std::move(*state)}};
  }
  if (t == "error") {
    TV_TRY(context, required_text(v, "context"));
    TV_TRY(message, required_text(v, "message"));
    // Stays empty when the member is missing, and `to_payload` then still writes `id` as an empty
    // string.
    std::string id;
    if (const json* i = member(v, "id")) {
      TV_TRY(text, read_text(*i));  // null is a non-text here
      id = std::move(*text);
    }
    return SfuMessage{ErrorMessage{std::move(*context), std::move(*message), std::move(id)}};
  }
  return err("unknown variant `" + t +
             "`, expected one of `producerAnswer`, `producerCandidate`, `producerState`, "
             "`consumerAnswer`, `consumerCandidate`, `consumerState`, `error`");
}

// ---- Writing ----

ojson payload_of(const SessionDescription& d) { return ojson{{"type", d.type}, {"sdp", d.sdp}}; }

// Insertion order is output order here, so moving these assignments changes the payload text.
ojson payload_of(const IceCandidate& c) {
  ojson o = ojson::object();
  o["candidate"] = c.candidate;
  if (c.sdp_mid) o["sdpMid"] = *c.sdp_mid;
  if (c.sdp_mline_index) o["sdpMLineIndex"] = *c.sdp_mline_index;
  if (c.username_fragment) o["usernameFragment"] = *c.username_fragment;
  return o;
}

// Indent -1 keeps the text on a single line, and invalid UTF-8 in a string becomes U+FFFD instead
// of an exception.
std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// ---- Readers ----

Result<SessionDescription> read_session_description(const json& v) {
  if (!v.is_object()) return invalid_type(v, "struct SessionDescription");
  TV_TRY(type, required_text(v, "type"));
  TV_TRY(sdp, required_text(v, "sdp"));
  return SessionDescription{std::move(*type), std::move(*sdp)};
}

// A null optional member is not written back as null: it is held as absent and drops out of both
// written forms.
Result<IceCandidate> read_ice_candidate(const json& v) {
  if (!v.is_object()) return invalid_type(v, "struct IceCandidate");
  TV_TRY(cand, required_text(v, "candidate"));
  TV_TRY(mid, optional_text(v, "sdpMid"));
  TV_TRY(index, optional_u16(v, "sdpMLineIndex"));
  TV_TRY(ufrag, optional_text(v, "usernameFragment"));
  return IceCandidate{std::move(*cand), std::move(*mid), *index, std::move(*ufrag)};
}

// All or nothing: a fault in one entry refuses the whole list. An empty array is valid and gives
// no servers.
Result<std::vector<IceServer>> read_ice_servers(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<IceServer> out;
  out.reserve(v.size());
  for (const auto& s : v) {
    if (!s.is_object()) return invalid_type(s, "struct IceServer");
    IceServer srv;
    const json* urls = member(s, "urls");
    if (!urls) return missing("urls");
    bool fits = false;
    if (urls->is_string()) {
      srv.urls.push_back(urls->get<std::string>());
      fits = true;
    } else if (urls->is_array()) {
      // An empty array keeps `fits` true and gives a server with no addresses. For `["a", 1]` the
      // loop has already stored "a", but the fault return below discards `srv` with it.
      fits = true;
      for (const auto& u : *urls) {
        if (!u.is_string()) {
          fits = false;
          break;
        }
        srv.urls.push_back(u.get<std::string>());
      }
    }
    if (!fits) return err("data did not match any variant of untagged enum OneOrMany");
    TV_TRY(user, optional_text(s, "username"));
    TV_TRY(cred, optional_text(s, "credential"));
    srv.username = std::move(*user);
    srv.credential = std::move(*cred);
    out.push_back(std::move(srv));
  }
  return out;
}

Result<SfuMessage> read_sfu_message(std::string_view line) {
  json v;
  // A set `pe` means failure, the opposite sense to the `Result` checks around it.
  if (auto pe = tv::json::parse_strict(line, v)) return err(pe->text());
  return read_message_object(v);
}

#undef TV_TRY

// ---- Writers ----

json to_control(const SessionDescription& d) { return json{{"type", d.type}, {"sdp", d.sdp}}; }

// Assignment order has no effect on this text: `sdpMLineIndex` comes out before `sdpMid` because
// 'L' sorts before 'i'.
json to_control(const IceCandidate& c) {
  json o = json::object();
  o["candidate"] = c.candidate;
  if (c.sdp_mid) o["sdpMid"] = *c.sdp_mid;
  if (c.sdp_mline_index) o["sdpMLineIndex"] = *c.sdp_mline_index;
  if (c.username_fragment) o["usernameFragment"] = *c.username_fragment;
  return o;
}

json to_control(const IceServer& s) {
  json o = json::object();
  o["urls"] = s.urls;  // always a list
  if (s.username) o["username"] = *s.username;
  if (s.credential) o["credential"] = *s.credential;
  return o;
}

// The branch is picked at compile time from the type held. The last `else` stands for
// `ErrorMessage`, so an added alternative needs its own branch before it.
ojson to_payload(const SfuMessage& m) {
  return std::visit(
      [](const auto& v) -> ojson {
        using T = std::decay_t<decltype(v)>;
        ojson o = ojson::object();
        if constexpr (std::is_same_v<T, ProducerAnswer>) {
          o["type"] = "producerAnswer";
          o["answer"] = payload_of(v.answer);
        } else if constexpr (std::is_same_v<T, ProducerCandidate>) {
          o["type"] = "producerCandidate";
          o["candidate"] = payload_of(v.candidate);
        } else if constexpr (std::is_same_v<T, ProducerState>) {
          o["type"] = "producerState";
          o["state"] = v.state;
        } else if constexpr (std::is_same_v<T, ConsumerAnswer>) {
          o["type"] = "consumerAnswer";
          o["id"] = v.id;
          o["answer"] = payload_of(v.answer);
        } else if constexpr (std::is_same_v<T, ConsumerCandidate>) {
          o["type"] = "consumerCandidate";
          o["id"] = v.id;
          o["candidate"] = payload_of(v.candidate);
        } else if constexpr (std::is_same_v<T, ConsumerState>) {
          o["type"] = "consumerState";
          o["id"] = v.id;
          o["state"] = v.state;
        } else {
          o["type"] = "error";
          o["context"] = v.context;
          o["message"] = v.message;
          o["id"] = v.id;
        }
        return o;
      },
      m);
}

std::string payload_text(const SfuMessage& m) {
  return to_payload(m).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The variant's position indexes the table, so its order must follow that of `SfuMessage`: a
// `ConsumerState` has index 5 and gives "sfu:consumer-state". The returned view points to static
// text and does not depend on `m`.
std::string_view event_name(const SfuMessage& m) {
  static constexpr std::string_view names[] = {
      "sfu:producer-answer",    "sfu:producer-candidate", "sfu:producer-state", "sfu:consumer-answer",
      "sfu:consumer-candidate", "sfu:consumer-state",     "sfu:error"};
  return names[m.index()];
}

json start_producer_line(const SessionDescription& offer) {
  return json{{"type", "startProducer"}, {"offer", to_control(offer)}};
}
json producer_candidate_line(const IceCandidate& candidate) {
  return json{{"type", "producerCandidate"}, {"candidate", to_control(candidate)}};
}
json stop_producer_line() { return json{{"type", "stopProducer"}}; }
json start_consumer_line(const std::string& id, const SessionDescription& offer,
                         const std::vector<IceServer>& ice_servers) {
  // Starting from an explicit array makes an empty server list come out as `[]`; a default `json`
  // would be null.
  json servers = json::array();
  for (const auto& s : ice_servers) servers.push_back(to_control(s));
  return json{{"type", "startConsumer"}, {"id", id}, {"offer", to_control(offer)}, {"iceServers", servers}};
}
json consumer_candidate_line(const std::string& id, const IceCandidate& candidate) {
  return json{{"type", "consumerCandidate"}, {"id", id}, {"candidate", to_control(candidate)}};
}
json stop_consumer_line(const std::string& id) { return json{{"type", "stopConsumer"}, {"id", id}}; }

// The limit applies to the escaped text, where a CR LF pair inside an SDP takes four bytes. A text
// of 1,048,575 bytes passes and one byte more is refused.
Result<std::string> control_line_bytes(const json& line) {
  std::string text;
  text.reserve(128);
  text = dump_compact(line);
  // The sidecar ends itself, and every peer with it, on a longer line.
  if (text.size() > kMaxLineBytes)
    return err("sfu: linha de controle grande demais para o sidecar (" + std::to_string(text.size()) +
               " bytes; o máximo é " + std::to_string(kMaxLineBytes) + ")");
  // `dump` escapes line feeds inside strings, so this is the only raw one and marks where the line
  // ends.
  text.push_back('\n');
  return text;
}

// ---- Text helpers ----

std::string_view trim_end_whitespace(std::string_view t) {
  // Compares code points, not bytes: 0xA0 is also the second byte of U+00E0 (C3 A0), which
  // byte-wise trimming would cut in half.
  auto is_space = [](uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  // Works backwards one code point at a time. For "a" followed by U+2003 (bytes 61 E2 80 83),
  // `end` is 4 and `start` moves back to 1; the three bytes decode to 0x2003, so `end` becomes 1,
  // and 'a' then stops the loop.
  size_t end = t.size();
  while (end > 0) {
    // The step back over continuation bytes ends at the lead byte, at the start of the text, or at
    // four bytes, the longest UTF-8 sequence.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    uint32_t c = 0;
    unsigned char b0 = static_cast<unsigned char>(t[start]);
    size_t len = end - start;
    if (len == 1) c = b0;
    else if (len == 2) c = ((b0 & 0x1F) << 6) | (t[start + 1] & 0x3F);
    else if (len == 3) c = ((b0 & 0x0F) << 12) | ((t[start + 1] & 0x3F) << 6) | (t[start + 2] & 0x3F);
    else c = ((b0 & 0x07) << 18) | ((t[start + 1] & 0x3F) << 12) | ((t[start + 2] & 0x3F) << 6) | (t[start + 3] & 0x3F);
    if (!is_space(c)) break;
    end = start;
  }
  // The result shares the caller's storage; text made up only of white space gives an empty view.
  return t.substr(0, end);
}

}  // namespace tv::sfu

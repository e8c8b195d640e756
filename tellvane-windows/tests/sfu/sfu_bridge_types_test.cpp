// Signalling records, the sidecar's output lines and the two written forms.
#include <gtest/gtest.h>

#include "sfu/sfu.h"
#include "sfu_bridge_support.h"
#include "util/json_strict.h"

namespace tv::sfu {
namespace {

// Throws on malformed text, so a broken fixture stops the test instead of looking like a refusal
// by the reader.
json parse(std::string_view text) { return json::parse(text); }

// Each input goes through the reader and, if accepted, back out through the control form. One
// comparison thus covers which keys are kept, which are dropped and the order they are written in.
TEST(SfuBridgeTypes, CandidateReadingTable) {
  struct Case {
    const char* input;
    const char* control;  // null: unreadable
    const char* error;    // substring of the reader's text when unreadable
  };
  // The line index must be an integer from 0 to 65535. 65535 passes, while 70000 and -1 are
  // refused and not wrapped. 1.0 and 1e2 are refused too although their values are whole, because
  // they are written as floating point. Nothing is converted between types, so the string "0" is
  // no index and the number 0 is no sdpMid.
  const Case cases[] = {
      // All four members: the control form sorts them (capital L before lower-case i).
      {R"({"usernameFragment":"uf","sdpMid":"0","sdpMLineIndex":1,"candidate":"candidate:1"})",
       R"({"candidate":"candidate:1","sdpMLineIndex":1,"sdpMid":"0","usernameFragment":"uf"})", nullptr},
      // Null optionals are absent; unknown keys are dropped.
      {R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null,"extra":[1]})",
       R"({"candidate":"c"})", nullptr},
      {R"({"candidate":"c","sdpMLineIndex":65535})", R"({"candidate":"c","sdpMLineIndex":65535})", nullptr},
      {R"({"candidate":"c","sdpMLineIndex":70000})", nullptr, "invalid value: integer `70000`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":-1})", nullptr, "invalid value: integer `-1`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":1.0})", nullptr, "invalid type: floating point `1.0`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":1e2})", nullptr, "expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":"0"})", nullptr, "invalid type: string \"0\", expected u16"},
      {R"({"candidate":"c","sdpMid":0})", nullptr, "invalid type: integer `0`, expected a string"},
      {R"({"sdpMid":"0"})", nullptr, "missing field `candidate`"},
      {R"({"candidate":null})", nullptr, "invalid type: null, expected a string"},
      {R"({"Candidate":"c"})", nullptr, "missing field `candidate`"},  // keys are case-sensitive
      {R"("candidate:1")", nullptr, "expected struct IceCandidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    json v;
    // parse_strict returns something that tests false on success. Asserting it here makes sure
    // that a refusal further down comes from the candidate reader and not from the parser.
    ASSERT_FALSE(tv::json::parse_strict(c.input, v)) << "fixture must parse";
    auto r = read_ice_candidate(v);
    if (c.control) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(to_control(r.value()).dump(), c.control);
    } else {
      ASSERT_FALSE(r.ok());
      // Only a part of the text is compared, so the row does not depend on what else the reader
      // puts around it.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// Covers the two other records that arrive from outside: the server list, which is read as a
// whole, and the session description.
TEST(SfuBridgeTypes, IceServersAndDescriptions) {
  struct Case {
    const char* input;
    const char* control;
    const char* error;
  };
  // urls may be one string or a list of strings, and the control form writes a list either way:
  // "stun:a" becomes ["stun:a"]. Null, a number, an object or a list with one bad entry fits
  // neither shape and gives the same error. Unknown keys such as credentialType are dropped, and
  // the remaining keys come out sorted.
  const Case cases[] = {
      {R"([])", R"([])", nullptr},
      {R"([{"urls":"stun:a"}])", R"([{"urls":["stun:a"]}])", nullptr},
      {R"([{"urls":["turn:a","turn:b"],"username":"u","credential":"p","credentialType":"password"}])",
       R"([{"credential":"p","urls":["turn:a","turn:b"],"username":"u"}])", nullptr},
      {R"([{"urls":null}])", nullptr, "data did not match any variant of untagged enum OneOrMany"},
      {R"([{"urls":1}])", nullptr, "data did not match any variant of untagged enum OneOrMany"},
      {R"([{"urls":{}}])", nullptr, "data did not match any variant of untagged enum OneOrMany"},
      {R"([{"urls":["stun:a",1]}])", nullptr, "data did not match any variant of untagged enum OneOrMany"},
      {R"([{"username":"u"}])", nullptr, "missing field `urls`"},
      // One bad element makes the whole list unreadable.
      {R"([{"urls":"stun:a"},{"urls":"stun:b","username":5}])", nullptr, "expected a string"},
      {R"({"urls":"stun:a"})", nullptr, "expected a sequence"},
      {R"([7])", nullptr, "expected struct IceServer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_ice_servers(parse(c.input));
    if (c.control) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Made an array explicitly, because a default json value is null and the row without servers
      // would then dump as null instead of [].
      json list = json::array();
      for (auto& s : r.value()) list.push_back(to_control(s));
      EXPECT_EQ(list.dump(), c.control);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }

  // The type is not limited to offer and answer: rollback is carried through as it stands, and the
  // unknown key x is dropped.
  auto rollback = read_session_description(parse(R"({"sdp":"","type":"rollback","x":1})"));
  ASSERT_TRUE(rollback.ok());
  EXPECT_EQ(to_control(rollback.value()).dump(), R"({"sdp":"","type":"rollback"})");
  auto no_sdp = read_session_description(parse(R"({"type":"offer"})"));
  ASSERT_FALSE(no_sdp.ok());
  // Compared in full, unlike the table rows, so the reader must add nothing before or after this
  // text.
  EXPECT_EQ(no_sdp.error(), "missing field `sdp`");
  auto not_obj = read_session_description(parse(R"(null)"));
  ASSERT_FALSE(not_obj.ok());
  EXPECT_EQ(not_obj.error(), "invalid type: null, expected struct SessionDescription");
}

// Reads a line the sidecar might print and checks both the event it maps to and the exact payload
// text. The payload has a fixed key order with type first, whatever order the line used, unlike
// the control form, which sorts its keys.
TEST(SfuBridgeTypes, OutputLinesToPayloads) {
  struct Case {
    const char* line;
    const char* event;    // null: unreadable
    const char* payload;  // or a substring of the error
  };
  // Variant names are case-sensitive, so ProducerState is unknown. An error message may lack its
  // id, but an id of null is refused, and a consumer message without an id is refused too.
  // Duplicate keys are errors at the top level and inside the answer, where a lenient parser would
  // keep one of the two values. Unknown keys such as later are ignored.
  const Case cases[] = {
      {R"({"type":"producerAnswer","answer":{"sdp":"v=0\r\n","type":"answer"}})", "sfu:producer-answer",
       R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"v=0\r\n"}})"},
      // The sidecar's null username fragment disappears; mid and index pass through.
      {R"({"type":"producerCandidate","candidate":{"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})",
       "sfu:producer-candidate",
       R"({"type":"producerCandidate","candidate":{"candidate":"candidate:1","sdpMid":"0","sdpMLineIndex":0}})"},
      {R"({"state":"connected","type":"producerState"})", "sfu:producer-state",
       R"({"type":"producerState","state":"connected"})"},
      {R"({"answer":{"type":"answer","sdp":"x"},"id":"v1","type":"consumerAnswer"})", "sfu:consumer-answer",
       R"({"type":"consumerAnswer","id":"v1","answer":{"type":"answer","sdp":"x"}})"},
      {R"({"type":"consumerCandidate","id":"v1","candidate":{"candidate":"c","sdpMLineIndex":2}})",
       "sfu:consumer-candidate",
       R"({"type":"consumerCandidate","id":"v1","candidate":{"candidate":"c","sdpMLineIndex":2}})"},
      {R"({"type":"consumerState","id":"v1","state":"failed","later":{"a":[1,2]}})", "sfu:consumer-state",
       R"({"type":"consumerState","id":"v1","state":"failed"})"},
      // A publisher error has no id; `type` last still reads.
      {R"({"context":"startProducer","message":"producer already active","type":"error"})", "sfu:error",
       R"({"type":"error","context":"startProducer","message":"producer already active","id":""})"},
      {R"({"type":"error","context":"startConsumer","message":"m","id":"v2"})", "sfu:error",
       R"({"type":"error","context":"startConsumer","message":"m","id":"v2"})"},
      {"  {\"type\":\"producerState\",\"state\":\"closed\"}   ", "sfu:producer-state",
       R"({"type":"producerState","state":"closed"})"},
      // Unreadable lines.
      {R"({"type":"error","context":"c","message":"m","id":null})", nullptr, "invalid type: null, expected a string"},
      {R"({"type":"ProducerState","state":"x"})", nullptr, "unknown variant `ProducerState`"},
      {R"({"type":"nothing"})", nullptr, "unknown variant `nothing`"},
      {R"({"state":"x"})", nullptr, "missing field `type`"},
      {R"({"type":7})", nullptr, "expected variant identifier"},
      {R"({"type":"producerState","type":"producerState","state":"x"})", nullptr, "duplicate field `type`"},
      {R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"a","sdp":"b"}})", nullptr, "duplicate field `sdp`"},
      {R"({"type":"producerState","state":"x"} x)", nullptr, ""},
      {R"({"type":"producerState","state":"x"}{})", nullptr, ""},
      {R"([1])", nullptr, "expected internally tagged enum SfuMessage"},
      {R"({"type":"producerState"})", nullptr, "missing field `state`"},
      {R"({"type":"consumerAnswer","answer":{"type":"answer","sdp":"x"}})", nullptr, "missing field `id`"},
      {R"({"type":"producerCandidate","candidate":{"candidate":"c","sdpMLineIndex":70000}})", nullptr, "expected u16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = read_sfu_message(c.line);
    if (c.event) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(event_name(r.value()), c.event);
      // Compared as text and not as parsed values, because two objects with different key order
      // could otherwise pass as equal.
      EXPECT_EQ(payload_text(r.value()), c.payload);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.payload), std::string::npos) << r.error();
    }
  }
}

// Pins the exact bytes of every command. Line breaks and quotes inside an SDP are escaped, so the
// only raw newline is the one that ends the line; a raw one inside would split the command in two
// for a reader that works line by line.
TEST(SfuBridgeTypes, ControlLineBytesOfEachCommand) {
  SessionDescription offer{"offer", "v=0\r\na=x:\"q\"\r\n"};
  IceCandidate cand{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "uf"};
  IceServer stun{{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt};
  // The members are given as urls, username, credential, but the expected bytes have credential
  // first because the control form sorts by key.
  IceServer turn{{"turn:a", "turn:b"}, "u", "p"};
  struct Case {
    json line;
    const char* bytes;
  };
  // A viewer without servers still gets an iceServers key with an empty list, whereas the absent
  // members of a candidate are left out entirely.
  const Case cases[] = {
      {start_producer_line(offer),
       "{\"offer\":{\"sdp\":\"v=0\\r\\na=x:\\\"q\\\"\\r\\n\",\"type\":\"offer\"},\"type\":\"startProducer\"}\n"},
      {producer_candidate_line(cand),
       "{\"candidate\":{\"candidate\":\"candidate:1 1 udp 1 127.0.0.1 9 typ host\",\"sdpMLineIndex\":0,"
       "\"sdpMid\":\"0\",\"usernameFragment\":\"uf\"},\"type\":\"producerCandidate\"}\n"},
      {stop_producer_line(), "{\"type\":\"stopProducer\"}\n"},
      {start_consumer_line("v1", offer, {stun, turn}),
       "{\"iceServers\":[{\"urls\":[\"stun:127.0.0.1:3478\"]},{\"credential\":\"p\",\"urls\":[\"turn:a\","
       "\"turn:b\"],\"username\":\"u\"}],\"id\":\"v1\",\"offer\":{\"sdp\":\"v=0\\r\\na=x:\\\"q\\\"\\r\\n\","
       "\"type\":\"offer\"},\"type\":\"startConsumer\"}\n"},
      {start_consumer_line("v1", offer, {}),
       "{\"iceServers\":[],\"id\":\"v1\",\"offer\":{\"sdp\":\"v=0\\r\\na=x:\\\"q\\\"\\r\\n\",\"type\":\"offer\"},"
       "\"type\":\"startConsumer\"}\n"},
      {consumer_candidate_line("v1", IceCandidate{"c", std::nullopt, std::nullopt, std::nullopt}),
       "{\"candidate\":{\"candidate\":\"c\"},\"id\":\"v1\",\"type\":\"consumerCandidate\"}\n"},
      {stop_consumer_line("nobody"), "{\"id\":\"nobody\",\"type\":\"stopConsumer\"}\n"},
  };
  for (const auto& c : cases) {
    auto bytes = control_line_bytes(c.line);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes.value(), c.bytes);
  }
}

TEST(SfuBridgeTypes, ControlLineAtTheSidecarsLimit) {
  // {"offer":{"sdp":"<n>","type":"offer"},"type":"startProducer"} is 61 bytes plus the SDP.
  const size_t frame = control_line_bytes(start_producer_line({"offer", ""})).value().size() - 1;
  // The letter a needs no escaping, so each one adds exactly one byte and the line reaches the
  // requested total. The total must not be below the frame, or the unsigned subtraction would
  // wrap.
  auto line_with = [&](size_t total) { return start_producer_line({"offer", std::string(total - frame, 'a')}); };
  auto fits = control_line_bytes(line_with(kMaxLineBytes));
  ASSERT_TRUE(fits.ok()) << fits.error();
  // The limit counts the line without its newline, so the longest accepted line is one byte longer
  // than the limit once the newline is added.
  EXPECT_EQ(fits.value().size(), kMaxLineBytes + 1);
  EXPECT_EQ(fits.value().back(), '\n');
  // One byte past the limit is an error and not a shortened line, since a cut line would no longer
  // be valid JSON.
  auto over = control_line_bytes(line_with(kMaxLineBytes + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().find("grande demais"), std::string::npos);
}

TEST(SfuBridgeTypes, LossyUtf8AndTrailingWhitespace) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD, the replacement character, in its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  // A started but incomplete sequence is replaced once as a whole: E2 82 gives one mark. A byte
  // that cannot continue the one before it gets its own mark: ED may not be followed by A0, so ED,
  // A0 and 80 give three. C0 is never a valid first byte and AF cannot stand alone, which gives
  // two. Valid text of two or four bytes passes unchanged.
  const Case lossy[] = {
      {"plain", "plain"},
      {"a\xC3\xA9z", "a\xC3\xA9z"},
      {"a\xFFz", "a" + fffd + "z"},
      {"\xE2\x82", fffd},  // truncated sequence: one replacement
      {"\xE2\x82z", fffd + "z"},
      {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogates are not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", fffd + fffd},
  };
  for (const auto& c : lossy) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;

  EXPECT_EQ(trim_end_whitespace("x \t\r\n"), "x");
  // Only the end is trimmed; leading spaces stay.
  EXPECT_EQ(trim_end_whitespace("  lead"), "  lead");
  EXPECT_EQ(trim_end_whitespace("   "), "");
  // The trim has to work on whole characters, because these spaces take two or three bytes each
  // and a check for ASCII blanks would stop at the last one.
  EXPECT_EQ(trim_end_whitespace("x\xE3\x80\x80\xC2\xA0\xE2\x80\xA8"), "x");  // U+3000, U+00A0, U+2028
  // The final letter ends in a byte above 0x7F, yet it is no whitespace and must not be cut or
  // split.
  EXPECT_EQ(trim_end_whitespace("x\xC3\xA9"), "x\xC3\xA9");
}

// Follows raw output through the whole handler: trimming, decoding, reading, then emitting or
// logging. The log gathers warnings across all the steps, so the later counts include the earlier
// ones.
TEST(SfuBridgeTypes, HandleSidecarLine) {
  test::LogCapture logs;
  test::Events events;
  auto sink = events.sink();

  // Blank lines are skipped silently. The exact count of two warnings further down also proves
  // that none of these three was logged as unreadable.
  handle_sidecar_line(sink, "");
  handle_sidecar_line(sink, "  \r\n");
  handle_sidecar_line(sink, "\n");
  EXPECT_EQ(events.size(), 0u);

  // Not UTF-8 inside a text: read with U+FFFD and still emitted.
  handle_sidecar_line(sink, "{\"type\":\"producerState\",\"state\":\"con\xFFnected\"}\r\n");
  handle_sidecar_line(sink, "{\"type\":\"Bogus\"}\n");
  // A complete message followed by extra text is refused as a whole; the valid part in front is
  // not emitted.
  handle_sidecar_line(sink, "{\"type\":\"producerState\",\"state\":\"x\"} junk\n");
  auto all = events.all();
  // Of the three lines just handled only the first yields an event, and the two bad ones do not
  // stop the handler from being used again.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].first, "sfu:producer-state");
  EXPECT_EQ(all[0].second["state"], "con\xEF\xBF\xBDnected");

  auto warns = logs.messages(kTarget, "WARN");
  ASSERT_EQ(warns.size(), 2u);
  // Checked as a prefix, since the reader's message may go on before the raw line is quoted.
  EXPECT_EQ(warns[0].rfind("sfu: linha de controle inválida ignorada: unknown variant `Bogus`", 0), 0u) << warns[0];
  // The line is quoted in brackets without its newline, so the warning stays a single log record.
  EXPECT_NE(warns[0].find("({\"type\":\"Bogus\"})"), std::string::npos) << warns[0];
  EXPECT_NE(warns[1].find("({\"type\":\"producerState\",\"state\":\"x\"} junk)"), std::string::npos) << warns[1];

  // A sink that fails: the event is lost and logged.
  EventSink failing = [](const std::string&, const ojson&) { throw std::runtime_error("janela fechada"); };
  // The exception must not leave the handler: this call sits outside any EXPECT_THROW, so an
  // escaping one would fail the test.
  handle_sidecar_line(failing, "{\"type\":\"producerState\",\"state\":\"x\"}\n");
  auto warns2 = logs.messages(kTarget, "WARN");
  // Two warnings from the unreadable lines plus this one, which is therefore at index 2.
  ASSERT_EQ(warns2.size(), 3u);
  EXPECT_EQ(warns2[2], "sfu: falha ao emitir evento sfu:producer-state: janela fechada");
}

}  // namespace
}  // namespace tv::sfu

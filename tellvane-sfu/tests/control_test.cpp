// Control-line protocol: reading rules, line framing, dispatch, writing rules, whole lines.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "control/protocol.h"
#include "control/stdio.h"
#include "control_support.h"

namespace tv::sfu::control {
namespace {

using testing::LogCapture;
using testing::StringInput;
using testing::StringOutput;

// An absent value prints as "-", which keeps it apart from a present but empty string in the
// expected texts.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }
std::string opt(const std::optional<std::uint16_t>& s) { return s ? std::to_string(*s) : "-"; }
std::string cand(const IceCandidate& c) {
  return "c=" + c.candidate + " mid=" + opt(c.sdpMid) + " idx=" + opt(c.sdpMLineIndex) +
         " uf=" + opt(c.usernameFragment);
}

// Records each handler call as one text.
class RecordingHandler : public Handler {
 public:
  std::vector<std::string> calls;
  void HandleConsumerCandidate(const ConsumerCandidateIn& m) override {
    calls.push_back("consumerCandidate id=" + m.ID + " " + cand(m.Candidate));
  }
  void HandleProducerCandidate(const ProducerCandidateIn& m) override {
    calls.push_back("producerCandidate " + cand(m.Candidate));
  }
  void HandleStartConsumer(const StartConsumer& m) override {
    std::string s = "startConsumer id=" + m.ID + " type=" + m.Offer.type + " sdp=" + m.Offer.sdp + " servers=[";
    for (auto& srv : m.ICEServers) {
      s += "(";
      for (auto& u : srv.URLs) s += u + ",";
      s += "|" + srv.Username + "|" + srv.Credential + ")";
    }
    calls.push_back(s + "]");
  }
  void HandleStartProducer(const StartProducer& m) override {
    calls.push_back("startProducer type=" + m.Offer.type + " sdp=" + m.Offer.sdp);
  }
  void HandleStopConsumer(const StopConsumer& m) override { calls.push_back("stopConsumer id=" + m.ID); }
  void HandleStopProducer() override { calls.push_back("stopProducer"); }
};

// A stopProducer line whose ignored key holds `arrays` nested arrays (the line's object adds one level).
const std::string& deep_line(std::size_t arrays) {
  // The case table keeps c_str() pointers into these strings, so they must outlive the call and
  // never move. A static std::map gives both, since inserting another size leaves existing nodes
  // where they are. Each size is built once, on first use.
  static std::map<std::size_t, std::string> lines;
  auto& l = lines[arrays];
  // The outer object is one level, so 63 arrays make 64 levels in total and 64 arrays make 65.
  if (l.empty()) l = R"({"type":"stopProducer","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  return l;
}

// One input line with its expected outcome. A null call means the handler must not run, and a null
// log means nothing may be logged, so each row checks both sides.
struct DispatchCase {
  const char* line;
  const char* call;  // expected single call, or nullptr for none
  const char* log;   // expected log text (prefix match after the common prefix), or nullptr
};

TEST(ControlDispatch, ReadingRulesTable) {
  // Some rows pin rules that are easy to break. When keys differ only in case the last one wins,
  // so id "a" followed by ID "b" gives b. An index must be an integer that fits 16 bits, so 70000,
  // -1 and 1.0 all fail the line, while null leaves it absent. Brackets inside a string do not
  // count as nesting, which the last row proves with a long run of them in a quoted value.
  const DispatchCase cases[] = {
      // Key case folding, on the envelope and nested records.
      {R"({"TYPE":"stopProducer"})", "stopProducer", nullptr},
      {R"({"Type":"producerCandidate","CANDIDATE":{"Candidate":"candidate:1","SDPMID":"0","UsernameFragment":"u"}})",
       "producerCandidate c=candidate:1 mid=0 idx=- uf=u", nullptr},
      {R"({"type":"consumerCandidate","id":"v","candidate":{"candidate":"candidate:2","sdpMid":"0","sdpMlineIndex":3}})",
       "consumerCandidate id=v c=candidate:2 mid=0 idx=3 uf=-", nullptr},
      // The type itself is compared exactly.
      {R"({"type":"StopProducer"})", nullptr, R"(unknown message type "StopProducer")"},
      {R"({})", nullptr, R"(unknown message type "")"},
      {R"(null)", nullptr, R"(unknown message type "")"},
      {R"({"type":"hello\n"})", nullptr, R"(unknown message type "hello\n")"},
      // Framing of the JSON value.
      {R"({"type":"stopProducer"} x)", nullptr, "decode envelope: "},
      {R"({"type":"stopProducer"}{"type":"stopProducer"})", nullptr, "decode envelope: "},
      {"   ", nullptr, "decode envelope: "},
      {"[]", nullptr, "decode envelope: "},
      {R"("stopProducer")", nullptr, "decode envelope: "},
      {R"(  {"type":"stopProducer"}  )", "stopProducer", nullptr},
      // stopProducer ignores every other key; the envelope still reads id.
      {R"({"type":"stopProducer","id":"x","foo":[1,{"a":2}]})", "stopProducer", nullptr},
      {R"({"type":"stopProducer","id":5})", nullptr, "decode envelope: "},
      {R"({"type":5})", nullptr, "decode envelope: "},
      // Missing keys and nulls leave fields empty.
      {R"({"type":"startConsumer","id":"a","offer":{"type":"offer","sdp":"v=0"}})",
       "startConsumer id=a type=offer sdp=v=0 servers=[]", nullptr},
      {R"({"type":"startConsumer","id":null,"offer":null,"iceServers":null})",
       "startConsumer id= type= sdp= servers=[]", nullptr},
      {R"({"type":"startProducer"})", "startProducer type= sdp=", nullptr},
      {R"({"type":"startProducer","offer":{"sdp":"x"}})", "startProducer type= sdp=x", nullptr},
      {R"({"type":"stopConsumer","id":"a","ID":"b"})", "stopConsumer id=b", nullptr},
      // Description types: any case of the four; anything else fails the line.
      {R"({"type":"startProducer","offer":{"type":"OFFER","sdp":"s"}})", "startProducer type=offer sdp=s", nullptr},
      {R"({"type":"startProducer","offer":{"type":"Answer","sdp":"s"}})", "startProducer type=answer sdp=s", nullptr},
      {R"({"type":"startProducer","offer":{"type":"bogus","sdp":"s"}})", nullptr, "StartProducer.offer.type"},
      {R"({"type":"startProducer","offer":{"type":"","sdp":"s"}})", nullptr, "StartProducer.offer.type"},
      // ICE servers: urls as a list, as one string, null; anything else fails the line.
      {R"({"type":"startConsumer","id":"a","iceServers":[{"urls":["stun:a","stun:b"]},{"urls":"turn:t","username":"u","credential":"c"}]})",
       "startConsumer id=a type= sdp= servers=[(stun:a,stun:b,||)(turn:t,|u|c)]", nullptr},
      {R"({"type":"startConsumer","id":"a","iceServers":[{"urls":null},{}]})",
       "startConsumer id=a type= sdp= servers=[(||)(||)]", nullptr},
      {R"({"type":"startConsumer","id":"a","iceServers":[{"URLS":"stun:x"}]})",
       "startConsumer id=a type= sdp= servers=[(stun:x,||)]", nullptr},
      {R"({"type":"startConsumer","id":"a","iceServers":[{"urls":[1]}]})", nullptr,
       "iceServer.urls: expected string or []string: "},
      {R"({"type":"startConsumer","id":"a","iceServers":[{"urls":{"a":1}}]})", nullptr,
       "iceServer.urls: expected string or []string: "},
      {R"({"type":"startConsumer","id":"a","iceServers":[{"urls":"x","username":1}]})", nullptr, "StartConsumer"},
      {R"({"type":"startConsumer","id":"a","iceServers":{"urls":"x"}})", nullptr, "StartConsumer.iceServers"},
      // Wrong kinds inside records.
      {R"({"type":"startProducer","offer":"v=0"})", nullptr, "StartProducer.offer"},
      {R"({"type":"producerCandidate","candidate":{"candidate":7}})", nullptr,
       "ProducerCandidateIn.candidate.candidate"},
      {R"({"type":"producerCandidate","candidate":{"sdpMLineIndex":70000}})", nullptr, "sdpMLineIndex"},
      {R"({"type":"producerCandidate","candidate":{"sdpMLineIndex":-1}})", nullptr, "sdpMLineIndex"},
      {R"({"type":"producerCandidate","candidate":{"sdpMLineIndex":1.0}})", nullptr, "sdpMLineIndex"},
      {R"({"type":"producerCandidate","candidate":{"sdpMLineIndex":null,"sdpMid":null}})",
       "producerCandidate c= mid=- idx=- uf=-", nullptr},
      {R"({"type":"producerCandidate","candidate":{"sdpMLineIndex":[[7]]}})", nullptr,
       "cannot decode array into ProducerCandidateIn.candidate.sdpMLineIndex of type uint16"},
      // Nesting: 64 levels are read (ignored keys too), a 65th fails the line before it is parsed.
      {deep_line(63).c_str(), "stopProducer", nullptr},
      {deep_line(64).c_str(), nullptr, "decode envelope: JSON nesting deeper than 64 levels"},
      {deep_line(400000).c_str(), nullptr, "decode envelope: JSON nesting deeper than 64 levels"},
      {R"({"type":"stopProducer","x":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\""})",
       "stopProducer", nullptr},
  };
  for (const auto& c : cases) {
    // The deepest line is over 800,000 bytes, so the trace shows just its first 200 characters.
    SCOPED_TRACE(std::string(c.line).substr(0, 200));
    // Channel, handler and log are new for each row, so calls and log lines cannot leak from one
    // case into the next.
    LogCapture log;
    RecordingHandler h;
    StringInput in(std::string(c.line) + "\n");
    StringOutput out;
    Stdio channel(in, out);
    // A malformed line is dropped and logged but does not fail the run; Run still ends with ok at
    // the end of input.
    EXPECT_TRUE(channel.Run(h).ok());
    if (c.call) {
      // The size is asserted before indexing, because reading calls[0] of an empty vector would be
      // undefined. A failed ASSERT leaves the whole test, so the remaining rows are not run.
      ASSERT_EQ(h.calls.size(), 1u);
      EXPECT_EQ(h.calls[0], c.call);
    } else {
      EXPECT_TRUE(h.calls.empty());
    }
    if (c.log) {
      ASSERT_EQ(log.lines().size(), 1u);
      const std::string prefix = "control: dropping malformed message: ";
      // rfind with position 0 can match only at the start, which makes it a starts-with test.
      EXPECT_EQ(log.lines()[0].rfind(prefix, 0), 0u) << log.lines()[0];
      // The expected text may stand anywhere in the line, so a row can name just the field at
      // fault, such as sdpMLineIndex, without fixing the rest of the wording.
      EXPECT_NE(log.lines()[0].find(c.log), std::string::npos) << log.lines()[0];
    } else {
      // The streamed lines()[0] is evaluated only when the expectation fails, and then there is at
      // least one line to index.
      EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    }
    EXPECT_EQ(out.text(), "");  // a dropped line gets no reply
  }
}

// The table above searches for part of a reason; here the whole log line is compared, so extra
// text before or after the reason would fail. Two bad lines also give two log entries, in input
// order.
TEST(ControlDispatch, EnvelopeReasonsAreExact) {
  LogCapture log;
  RecordingHandler h;
  StringInput in("{\"type\":\"StopProducer\"}\n{}\n");
  StringOutput out;
  Stdio channel(in, out);
  ASSERT_TRUE(channel.Run(h).ok());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{R"(control: dropping malformed message: unknown message type "StopProducer")",
                                      R"(control: dropping malformed message: unknown message type "")"}));
}

// Runs a whole input through a new channel and returns the recorded calls. They are returned even
// when Run fails, so a test can see which lines were handled before the error; the status goes to
// result if the caller passed one.
std::vector<std::string> run_lines(const std::string& input, std::size_t chunk, Status* result = nullptr) {
  RecordingHandler h;
  StringInput in(input, chunk);
  StringOutput out;
  Stdio channel(in, out);
  Status s = channel.Run(h);
  if (result) *result = s;
  return h.calls;
}

TEST(ControlFraming, CarriageReturnsEmptyLinesAndTheLastLine) {
  LogCapture log;
  Status st;
  // Reads of 3 bytes split the input in awkward places. The first object takes bytes 3 to 34, so
  // its CR at 35 ends one read and its LF at 36 starts the next, and the pair must still be
  // recognised.
  auto calls = run_lines(
      "\r\n\n{\"type\":\"stopConsumer\",\"id\":\"a\"}\r\n{\"type\":\"stopConsumer\",\"id\":\"b\"}\n"
      "{\"type\":\"stopConsumer\",\"id\":\"c\"}\r",
      3, &st);
  EXPECT_TRUE(st.ok());
  // The third object has no LF after it, so this also shows that the end of input completes a
  // line.
  EXPECT_EQ(calls, (std::vector<std::string>{"stopConsumer id=a", "stopConsumer id=b", "stopConsumer id=c"}));
  EXPECT_TRUE(log.lines().empty());  // "\r" alone and "" are skipped silently

  // Only one CR before the LF is dropped; the other is JSON white space after the object.
  calls = run_lines("{\"type\":\"stopProducer\"}\r\r\n", 1 << 20);
  EXPECT_EQ(calls.size(), 1u);
}

// A stopConsumer line of exactly `len` bytes.
std::string line_of(std::size_t len) {
  // Head and tail take 31 bytes, so line_of(1048575) holds an id of 1,048,544 x characters. A len
  // below 31 would wrap the unsigned subtraction and ask for a huge string.
  std::string head = "{\"type\":\"stopConsumer\",\"id\":\"";
  std::string tail = "\"}";
  return head + std::string(len - head.size() - tail.size(), 'x') + tail;
}

TEST(ControlFraming, LineLimit) {
  LogCapture log;
  // With 4096 a long line arrives in hundreds of pieces. 2 MiB is more than any input here, so the
  // size of each read is then set by the room the reader offers. The limit must not depend on
  // either.
  for (std::size_t chunk : {std::size_t(4096), std::size_t(1) << 21}) {
    SCOPED_TRACE(chunk);
    Status st;
    // 1,048,575 bytes plus LF: accepted, and reading goes on.
    auto calls = run_lines(line_of(1048575) + "\n{\"type\":\"stopProducer\"}\n", chunk, &st);
    EXPECT_TRUE(st.ok());
    // Two calls prove that a line of the greatest length does not disturb the one after it.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], "stopProducer");
    // The same with CR LF: the CR counts, so 1,048,574 + CR + LF is the longest.
    calls = run_lines(line_of(1048574) + "\r\n", chunk, &st);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(calls.size(), 1u);
    calls = run_lines(line_of(1048575) + "\r\n", chunk, &st);
    // The CR brings the line to 1,048,576 bytes before the LF, one over the limit, although the
    // JSON itself would fit.
    EXPECT_FALSE(st.ok());
    // One byte more: the reader fails and nothing after it is read.
    calls =
        run_lines("{\"type\":\"stopProducer\"}\n" + line_of(1048576) + "\n{\"type\":\"stopProducer\"}\n", chunk, &st);
    EXPECT_FALSE(st.ok());
    // The line before the overlong one was already dispatched and stays so; the valid line after
    // it is never reached.
    EXPECT_EQ(calls, std::vector<std::string>{"stopProducer"});
    // The last line without LF may also be 1,048,575 bytes.
    calls = run_lines(line_of(1048575), chunk, &st);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(calls.size(), 1u);
  }
  // An overlong line is reported through the status of Run alone, not as a dropped message in the
  // log.
  EXPECT_TRUE(log.lines().empty());
}

// Drives LineReader directly, because the buffer size cannot be observed through Stdio.
TEST(ControlFraming, BufferStartsAt64KiBAndGrowsOnlyForLongLines) {
  StringInput in("{\"type\":\"stopProducer\"}\n" + line_of(200000) + "\n");
  LineReader r(in);
  std::string_view line;
  ASSERT_TRUE(r.Read(line).ok());
  // The input offers far more than 64 KiB at once, yet reading the short first line must not
  // enlarge the buffer.
  EXPECT_EQ(r.buffer_size(), 64u * 1024);
  auto n = r.Read(line);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(line.size(), 200000u);
  // 200,000 bytes do not fit in 128 KiB (131,072) but do fit in 256 KiB (262,144).
  EXPECT_EQ(r.buffer_size(), 256u * 1024);
  n = r.Read(line);
  ASSERT_TRUE(n.ok());
  // The end of input is an ordinary value of Next, not an error, so ok() alone does not tell a
  // caller that a line was read.
  EXPECT_EQ(n.value(), LineReader::Next::End);
}

// Fails from the first read on, so Run has no line to dispatch before it meets the error.
class FailingInput : public InputStream {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return MakeError("read stdin: input/output error"); }
};

TEST(ControlFraming, ReadErrorEndsRun) {
  FailingInput in;
  StringOutput out;
  Stdio channel(in, out);
  RecordingHandler h;
  Status s = channel.Run(h);
  ASSERT_FALSE(s.ok());
  // The text is compared whole: Run hands on the stream's error without adding a prefix of its
  // own.
  EXPECT_EQ(s.error().message, "read stdin: input/output error");
}

TEST(ControlWriter, OutboundRecordsInKeyOrder) {
  StringOutput out;
  // Stdio needs an input stream, but Run is not called here, so nothing is read from it.
  StringInput in("");
  Stdio ch(in, out);
  IceCandidate c{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", std::string("0"), std::uint16_t(0),
                 std::nullopt};
  // The first member of each record is the type, and the emit method sets it itself: "ignored"
  // here and the empty strings below still come out as the proper type.
  ch.EmitProducerAnswer({"ignored", {"answer", "v=0\r\n"}});
  ch.EmitProducerCandidate({"", c});
  ch.EmitProducerState({"", State::Connected});
  ch.EmitConsumerAnswer({"", "v1", {"answer", "v=0"}});
  ch.EmitConsumerCandidate({"", "v1", IceCandidate{"candidate:x", std::nullopt, std::nullopt, std::nullopt}});
  ch.EmitConsumerState({"", "v1", State::Failed});
  ch.EmitError("startConsumer", "consumer id already active: v1", "v1");
  // An empty id leaves the key out of an error record, unlike the optional candidate fields, which
  // are written as null when absent.
  ch.EmitError("startProducer", "producer already active", "");
  EXPECT_EQ(
      out.lines(),
      (std::vector<std::string>{
          R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"v=0\r\n"}})",
          R"({"type":"producerCandidate","candidate":{"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})",
          R"({"type":"producerState","state":"connected"})",
          R"({"type":"consumerAnswer","id":"v1","answer":{"type":"answer","sdp":"v=0"}})",
          R"({"type":"consumerCandidate","id":"v1","candidate":{"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}})",
          R"({"type":"consumerState","id":"v1","state":"failed"})",
          R"({"type":"error","context":"startConsumer","message":"consumer id already active: v1","id":"v1"})",
          R"({"type":"error","context":"startProducer","message":"producer already active"})",
      }));
  // lines() also accepts a last line without its newline, so the final LF needs a check of its
  // own.
  EXPECT_EQ(out.text().back(), '\n');
}

TEST(ControlWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x8e\xa5", "\"caf\xc3\xa9 \xf0\x9f\x8e\xa5\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"a\xe2\x82z", "\"a\xef\xbf\xbd\xef\xbf\xbdz\""},              // truncated sequence: one U+FFFD per byte
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// Log quoting differs from JSON escaping: a control byte or an invalid byte appears as \x01 or
// \xff, so the original byte stays visible instead of turning into U+FFFD.
TEST(ControlWriter, QuoteForLogs) {
  EXPECT_EQ(Quote("StopProducer"), R"("StopProducer")");
  EXPECT_EQ(Quote("a\"b\\\n\x01"), R"("a\"b\\\n\x01")");
  EXPECT_EQ(Quote("\xff"), R"("\xff")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(ControlWriter, FailedWriteIsLoggedAndTheNextLineStillGoes) {
  LogCapture log;
  StringOutput out;
  StringInput in("");
  Stdio ch(in, out);
  out.set_fail(true);
  // This line is lost for good: it is not kept for a retry, so only the connected state appears in
  // the output below.
  ch.EmitProducerState({"", State::Closed});
  out.set_fail(false);
  ch.EmitProducerState({"", State::Connected});
  EXPECT_EQ(out.lines(), std::vector<std::string>{R"({"type":"producerState","state":"connected"})"});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"control: failed to write outgoing message: write stdout: broken pipe"});
}

// 16 threads emit lines longer than the pipe's atomic size into a real pipe: every line read
// back is one whole line, and every line arrives once.
TEST(ControlWriter, ConcurrentEmittersWriteWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FdOutput out(fds[1]);
  StringInput in("");
  Stdio ch(in, out);
  constexpr int kThreads = 16, kLines = 40;
  // Only the reader thread appends to this, and the test looks at it after joining that thread, so
  // it needs no lock.
  std::string got;
  std::thread reader([&] {
    char buf[1500];  // small reads, so writers block on a full pipe
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // Read returns 0 once the write end is closed and the pipe is drained, which is what stops
      // this thread.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Writers spin on this flag until all of them have been created, so that their output really
  // overlaps instead of the first thread finishing early.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the objects captured by
    // reference outlive the threads, which are joined below.
    writers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) {
        // Bodies run from 7000 to 8455 characters, above Linux's atomic pipe write of 4096 bytes.
        // Each thread repeats its own letter, a to p, so a mix of two threads' bytes cannot match
        // an expected line.
        std::string body(7000 + 97 * t, static_cast<char>('a' + t));
        ch.EmitConsumerCandidate({"", "t" + std::to_string(t), IceCandidate{body + std::to_string(i), {}, {}, {}}});
      }
    });
  }
  go = true;
  // The order matters: writers finish first, then the write end is closed, and only then is the
  // reader joined. Joining the reader earlier would hang, as it waits for the end of the pipe.
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) {
      std::string body(7000 + 97 * t, static_cast<char>('a' + t));
      // Encode takes the type from the record, so it is spelled out here, whereas the emit method
      // filled it in. Thread id and line number make all 640 lines distinct.
      expected.insert(Encode(ConsumerCandidateOut{"consumerCandidate", "t" + std::to_string(t),
                                                  IceCandidate{body + std::to_string(i), {}, {}, {}}}));
    }
  std::set<std::string> seen;
  std::istringstream lines(got);
  std::string line;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // A lost newline would join two lines into one that is not in the set, so this catches broken
    // framing as well as mixed bytes.
    ASSERT_TRUE(expected.count(line)) << "mixed or broken line of " << line.size() << " bytes";
    seen.insert(line);
  }
  // The set hides repeats, so the count is what shows a line arriving twice; comparing the sets
  // then shows that none is missing.
  EXPECT_EQ(count, std::size_t(kThreads * kLines));
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace tv::sfu::control

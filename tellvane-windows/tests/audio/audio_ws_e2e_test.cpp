// End-to-end tests of the audio server against an independent client (Debian's python3-websockets),
// with synthetic tone producers in place of the capture and voice-mic threads.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "audio/audio_ws.h"
#include "audio_ws_tone.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using nlohmann::json;
using tv::test::ToneCaptureSource;
using tv::test::ToneMicSource;

namespace {

// A complete start request. MicRequestRules sends the same shape without "output" and gets it
// refused, and StreamsBothKindsAtTheRealRate checks that this output label and echo mode reach the
// microphone source.
const char* kMicRequest =
    R"({"type":"start","mic":{"id":"default","label":""},"output":{"id":"default","label":"Alto-falantes"},"echo":"native","noise":"off"})";

// Runs a real server on its own io_context for one test. Tests talk to it through the port and
// token in info, then look at the two tone sources to see what the server asked of them. The
// sources are shared with the server, so their counters and recorded controls stay readable after
// a connection has ended.
class AudioServer {
 public:
  explicit AudioServer(ToneCaptureSource::Options cap = {}, ToneMicSource::Options mic = {},
                       tv::audio_ws::Options opts = {}, tv::audio_ws::WindowQueries windows = {})
      : capture(std::make_shared<ToneCaptureSource>(cap)), mic(std::make_shared<ToneMicSource>(mic)) {
    tv::log::Options lo;
    lo.logs_dir = logs.path();
    lo.to_stdout = false;
    EXPECT_TRUE(tv::log::init(lo).ok());
    // Inside the constructor, plain mic is the options parameter, so the member has to be reached
    // through this.
    tv::audio_ws::Sources sources{capture, this->mic, std::move(windows)};
    // The server is started before any thread runs the io_context, so its handlers begin only with
    // the loop below. A failed start is recorded but does not throw, and info then keeps its
    // default values.
    auto r = tv::audio_ws::Server::start(io_, sources, opts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (r.ok()) info = r.value();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AudioServer() { stop(); }

  // Can be called more than once: after the first call threads_ is empty and the next one returns
  // at once, which lets a test stop early and still have the destructor call it.
  void stop() {
    if (threads_.empty()) return;
    guard_.reset();
    // Dropping the guard alone would leave run() going for as long as any asynchronous operation
    // is pending. stop() makes both threads return without waiting for those operations, so the
    // joins below can finish.
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Producers end before the io_context goes, so none of them posts to a dead one.
    capture->stop_all();
    mic->stop_all();
  }

  std::string log_text() { return tv::test::read_file(logs / "Tellvane.log"); }
  std::string q() const { return "?token=" + info.token; }
  std::string port() const { return std::to_string(info.port); }

  tv::test::TempDir logs{"tv-audio-ws"};
  std::shared_ptr<ToneCaptureSource> capture;
  std::shared_ptr<ToneMicSource> mic;
  tv::audio_ws::AudioWsInfo info;

 private:
  boost::asio::io_context io_;
  // Must stay declared after io_, because members are initialised in declaration order and the
  // guard takes its executor from io_. It keeps run() from returning while the server has nothing
  // pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Runs the client and returns its JSON lines.
class Probe {
 public:
  // The argument list is built by a lambda called on the spot, because p_ has to be initialised
  // before the constructor body. The client is already running when the constructor returns, so
  // several probes can overlap and have their results collected later.
  explicit Probe(std::vector<std::string> args)
      : p_([&] {
          std::vector<std::string> argv = {"/usr/bin/python3", TV_AUDIO_CLIENTS_DIR "/ws_probe.py"};
          argv.insert(argv.end(), args.begin(), args.end());
          return argv;
        }()) {}

  // The timeout covers all lines together: each read gets only the time left until the one
  // deadline. The loop ends at the first read that yields no line, then the client has 5 s to exit
  // with status 0, and its stderr is shown if it does not. A line that is not JSON makes
  // json::parse throw and fails the test.
  std::vector<json> results(std::chrono::milliseconds timeout = 30s) {
    std::vector<json> out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = p_.read_stdout_line(left);
      if (!line) break;
      out.push_back(json::parse(*line));
    }
    auto rc = p_.wait(5s);
    EXPECT_EQ(rc, 0) << p_.drain_stderr();
    return out;
  }

 private:
  tv::test::Process p_;
};

// For tests that need one client at a time: it blocks until the client has finished.
std::vector<json> probe(std::vector<std::string> args) { return Probe(std::move(args)).results(); }

}  // namespace

TEST(AudioWsServer, HandshakeTableAndRefusals) {
  AudioServer s;
  const std::string& T = s.info.token;
  ASSERT_EQ(T.size(), 64u);
  ASSERT_EQ(T.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string escaped = T;
  // Replaces the first token character by its percent escape, for example "a" by "%61". The server
  // can match this token only if it decodes the value before comparing.
  escaped.replace(
      0, 1, "%" + [&] {
        char b[3];
        snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(T[0]));
        return std::string(b);
      }());
  std::string upper = T;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made of digits alone is unchanged by upper-casing. The upper-case row must then expect
  // an admission, with one more entry in the list of apps.
  bool has_letters = upper != T;

  struct Case {
    std::string target;
    int status;
    const char* app;  // app-audio admission: the excluded app the capture got; nullptr: /mic or refused
  } cases[] = {
      {"/?token=" + T, 101, ""},
      {"/mic?app=x&token=" + T, 101, nullptr},
      {"/?app=jogo%2Eexe&token=" + escaped, 101, "jogo.exe"},
      {"/?token=" + upper, has_letters ? 401 : 101, has_letters ? nullptr : ""},
      {"/?token=" + T + "&token=wrong", 101, ""},
      {"/?token=wrong&token=" + T, 401, nullptr},
      {"/?token=" + T + "+", 401, nullptr},
      {"/?&&token=" + T + "&&", 101, ""},
      {"/?token", 401, nullptr},
      {"/MIC?token=" + T, 101, ""},
      {"/mic/?token=" + T, 101, ""},
      {"/?app=a%4&token=" + T, 101, "a%4"},
      {"/?app=%zz&token=" + T, 101, "%zz"},
      {"/", 401, nullptr},
      {"/?", 401, nullptr},
  };
  std::vector<std::string> args = {"handshake", s.port()};
  for (const auto& c : cases) args.push_back(c.target);
  auto got = probe(args);
  ASSERT_EQ(got.size(), std::size(cases));
  std::vector<std::string> expect_apps;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["status"], cases[i].status) << cases[i].target;
    if (cases[i].status == 401) {
      // No body and no headers of our own; the connection is closed after it.
      EXPECT_EQ(got[i]["raw"], "HTTP/1.1 401 Unauthorized\r\n\r\n") << cases[i].target;
      EXPECT_EQ(got[i]["eof"], true);
    }
    // An empty string is still an admission, with no app excluded, so the test is on the pointer
    // and not on the text. Rows with nullptr add nothing, such as "/mic?app=x", which is upgraded
    // but starts no capture.
    if (cases[i].app) expect_apps.push_back(cases[i].app);
  }
  // The client can have its 101 before the server has asked for the capture, so wait for the count
  // first. With a token that contains letters, eight rows are expected here. The exact comparison
  // that follows also catches an entry too many.
  EXPECT_TRUE(tv::test::wait_until([&] { return s.capture->apps().size() >= expect_apps.size(); }, 3s));
  EXPECT_EQ(s.capture->apps(), expect_apps);  // mode and excluded app of each admission, in order
  EXPECT_EQ(s.mic->stats.started.load(), 0);  // /mic waits for its request

  auto log = s.log_text();
  EXPECT_NE(log.find("WebSocket de áudio escutando em 127.0.0.1:" + s.port()), std::string::npos);
  EXPECT_NE(log.find("WebSocket de áudio: handshake recusado: HTTP error: 401 Unauthorized"), std::string::npos);
  EXPECT_NE(log.find("WebSocket de áudio conectado (excluir: jogo.exe)"), std::string::npos);
  EXPECT_EQ(log.find(T), std::string::npos) << "the token must never be logged";
}

// Opens both kinds of connection at once for 10 s, which also shows that an app-audio and a
// microphone connection do not displace each other.
TEST(AudioWsServer, StreamsBothKindsAtTheRealRate) {
  AudioServer s;
  auto got = probe({"stream", s.port(), "10", "/" + s.q(), "/mic" + s.q(), "--send", kMicRequest});
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    // rfind with position 0 is a prefix test: it matches "/mic?token=..." but not "/?token=...".
    bool mic = r["name"].get<std::string>().rfind("/mic", 0) == 0;
    SCOPED_TRACE(r.dump());
    EXPECT_TRUE(r["code"].is_null());  // still open after 10 s
    EXPECT_EQ(r["channels"], json::array({mic ? 1 : 2}));
    EXPECT_EQ(r["rates"], json::array({48000}));
    EXPECT_EQ(r["first"], 0);
    EXPECT_EQ(r["gaps"], 0);
    EXPECT_EQ(r["overlaps"], 0);
    // The stream starts at frame 0, so its end position divided by the elapsed time is the average
    // rate. Ten seconds should end near frame 480000, and 3 % allows 1440 frames per second either
    // way.
    double rate = r["end"].get<double>() / r["elapsed"].get<double>();
    EXPECT_NEAR(rate, 48000.0, 48000.0 * 0.03);
    if (mic) {
      // Every microphone message carries 480 frames, which is 10 ms at 48000 Hz.
      EXPECT_EQ(r["sizes"], json::array({480}));
      auto times = r["stats_times"];
      // One report a second gives about ten in this run. Asking for eight leaves room at the start
      // and the end.
      ASSERT_GE(times.size(), 8u);
      for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_NEAR(times[i].get<double>() - times[i - 1].get<double>(), 1.0, 0.25);
      }
      EXPECT_EQ(r["texts"][0]["type"], "status");
    } else {
      EXPECT_EQ(r["texts"][0], json::parse(R"({"excludesOwn":true,"mode":"exclude","type":"capture"})"));
    }
  }
  auto configs = s.mic->configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].output.label, "Alto-falantes");
  EXPECT_EQ(configs[0].echo, tv::voice_mic::EchoMode::Native);
  auto log = s.log_text();
  EXPECT_NE(log.find("Microfone nativo: conectado (MicConfig { mic: Device { id: \"default\", label: \"\" }, output: "
                     "Device { id: \"default\", label: \"Alto-falantes\" }, echo: Native, noise: Off })"),
            std::string::npos)
      << log;
  // The client has already exited, but the server notices the closed sockets on its own threads,
  // so the producers' end has to be waited for.
  EXPECT_TRUE(tv::test::wait_until([&] { return s.capture->stats.running == 0 && s.mic->stats.running == 0; }, 3s))
      << "closing the page's sockets stops both producers";
  EXPECT_NE(s.log_text().find("WebSocket de áudio desconectado"), std::string::npos);
  EXPECT_NE(s.log_text().find("Microfone nativo: desconectado"), std::string::npos);
}

TEST(AudioWsServer, NewestConnectionOfEachKindReplacesTheOlder) {
  AudioServer s;
  for (std::string path : {"/", "/mic"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> args = {"replace", s.port(), path + s.q()};
    // A microphone connection takes part in the replacement only after its request, so both need
    // one to send.
    if (path == "/mic") args.insert(args.end(), {"--send", kMicRequest});
    auto got = probe(args);
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    EXPECT_EQ(r["a_code"], 4000) << r.dump();
    EXPECT_EQ(r["a_reason"], "replaced");
    EXPECT_LT(r["a_ended_after"].get<double>(), 2.0);
    EXPECT_EQ(r["b_first"], 0);  // the new connection's stream starts again at 0
    EXPECT_EQ(r["b_open"], true);
    EXPECT_EQ(r["b_gaps"], 0);
  }
  // Only the "/" round creates capture controls, so these two are the older and the newer
  // app-audio connection, in that order.
  auto controls = s.capture->controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_TRUE(controls[0]->stop_requested.load());  // the replaced capture was told to stop
  auto log = s.log_text();
  EXPECT_NE(log.find("WebSocket de áudio: outra conexão assumiu a captura, fechando esta"), std::string::npos);
  EXPECT_NE(log.find("Microfone nativo: outra conexão assumiu, fechando esta"), std::string::npos);
}

// Ownership follows the arrival of the request and not the order of connecting. The connection
// reported as "a" ends up with a stream from frame 0, while "b" is closed as replaced.
TEST(AudioWsServer, MicConnectionTakesOverOnlyOnceItsRequestArrives) {
  AudioServer s;
  auto got = probe({"late", s.port(), "/mic" + s.q(), "--send", kMicRequest});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["a_first"], 0) << got[0].dump();
  EXPECT_EQ(got[0]["b_code"], 4000);
  EXPECT_EQ(got[0]["b_reason"], "replaced");
}

TEST(AudioWsServer, CaptureThatGivesUpClosesWith4001) {
  ToneCaptureSource::Options cap;
  cap.give_up_after_messages = 20;
  AudioServer s(cap);
  auto got = probe({"collect", s.port(), "/" + s.q(), "5"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["code"], 4001) << got[0].dump();
  EXPECT_EQ(got[0]["reason"], "gave up");
  // All 20 messages of 480 frames, 9600 in total, must arrive before the close frame: giving up
  // does not discard audio that is already queued.
  EXPECT_EQ(got[0]["frames"], 20 * 480);
}

TEST(AudioWsServer, CaptureThatCannotStartEndsTheConnection) {
  ToneCaptureSource::Options cap;
  cap.fail_to_start = true;
  AudioServer s(cap);
  auto got = probe({"collect", s.port(), "/" + s.q(), "5"});
  ASSERT_EQ(got.size(), 1u);
  // 1006 never travels over the wire. A WebSocket client reports it by itself when the connection
  // ends without a close frame.
  EXPECT_EQ(got[0]["code"], 1006) << got[0].dump();  // dropped without a close frame
  EXPECT_LT(got[0]["closed_after"].get<double>(), 2.0);
  EXPECT_NE(s.log_text().find("WebSocket de áudio desconectado"), std::string::npos);
}

TEST(AudioWsServer, ControlTextsSteerTheCapture) {
  tv::audio_ws::WindowQueries windows;
  // Only handle 77 belongs to a process, 4321. Its parent, 1, is not in the snapshot, so the
  // process is its own root and the capture target must come out as game.exe with PID 4321.
  windows.window_process_id = [](std::int64_t h) -> std::optional<std::uint32_t> {
    if (h == 77) return 4321u;
    return std::nullopt;
  };
  windows.process_exe_name = [](std::uint32_t) -> std::optional<std::string> { return "game.exe"; };
  windows.snapshot_processes = [] { return std::vector<tv::audio_ws::ProcessEntry>{{4321, 1, "game.exe"}}; };
  AudioServer s({}, {}, {}, windows);
  // The token follows the app parameter here, so substr(1) drops the "?" that q() starts with. The
  // plain "hello" and the binary message are mixed in to show that neither ends the connection nor
  // disturbs the valid texts.
  auto got =
      probe({"collect", s.port(), "/?app=first.exe&" + s.q().substr(1), "1.5", "--send", "hello", "--send",
             R"({"type":"target","app":"other.exe"})", "--send", R"({"type":"window","hwnd":77})", "--send-binary"});
  ASSERT_EQ(got.size(), 1u);
  // The code is null when the connection was still open as the client finished, and 1000 after a
  // normal close. Another code would mean that the server had ended it.
  EXPECT_TRUE(got[0]["code"].is_null() || got[0]["code"] == 1000) << got[0].dump();  // not ended by junk
  EXPECT_GT(got[0]["frames"].get<int>(), 0);
  auto controls = s.capture->controls();
  ASSERT_EQ(controls.size(), 1u);
  // apps() keeps the app given at admission, while excluded_app() gives the current one, so the
  // first stays "first.exe" after the target text has changed the second.
  EXPECT_EQ(s.capture->apps(), std::vector<std::string>{"first.exe"});
  EXPECT_EQ(controls[0]->excluded_app(), "other.exe");
  EXPECT_EQ(controls[0]->capture_target(), (tv::audio_ws::SharedWindowProcess{"game.exe", 4321}));
  EXPECT_TRUE(controls[0]->target_changed.load());

  // Both texts are valid JSON with a field that is unusable or absent: a handle given as a string,
  // and a target without an app. The first must select the system sound and the second an empty
  // exclusion.
  got = probe({"collect", s.port(), "/" + s.q(), "1", "--send", R"({"type":"window","hwnd":"77"})", "--send",
               R"({"type":"target"})"});
  controls = s.capture->controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[1]->capture_target(), std::nullopt);  // "77" is not a handle: system sound
  EXPECT_EQ(controls[1]->excluded_app(), "");
  auto log = s.log_text();
  EXPECT_NE(log.find("WebSocket de áudio: novo app a excluir: other.exe"), std::string::npos);
  EXPECT_NE(log.find("Compartilhando a janela de game.exe (PID 4321, raiz 4321): só o áudio dele"), std::string::npos);
  EXPECT_NE(log.find("Janela compartilhada não encontrada; áudio do sistema"), std::string::npos);
}

TEST(AudioWsServer, MicRequestRules) {
  AudioServer s;
  // A running microphone connection that the bad ones below must leave alone.
  Probe keeper({"collect", s.port(), "/mic" + s.q(), "8", "--send", kMicRequest});
  // 4800 frames are 0.1 s of audio. Waiting for them makes sure the keeper owns the microphone
  // before the others connect.
  ASSERT_TRUE(tv::test::wait_until([&] { return s.mic->stats.frames > 4800; }, 5s));

  // These four run side by side. Their results are read one after another, but each client
  // measures its own closed_after, so the order of reading does not affect the times.
  Probe silent({"collect", s.port(), "/mic" + s.q(), "9"});
  Probe binary({"collect", s.port(), "/mic" + s.q(), "9", "--send-binary"});
  Probe hello({"collect", s.port(), "/mic" + s.q(), "9", "--send", "hello"});
  Probe missing({"collect", s.port(), "/mic" + s.q(), "9", "--send",
                 R"({"type":"start","mic":{"id":"default","label":""},"echo":"off","noise":"off"})"});

  auto r = silent.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["code"], 1006) << r[0].dump();  // no close frame
  // A connection that sends nothing is dropped after about 5 s, unlike the wrong messages below,
  // which end theirs at once.
  EXPECT_NEAR(r[0]["closed_after"].get<double>(), 5.0, 1.0);

  r = binary.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["code"], 1006) << r[0].dump();
  EXPECT_LT(r[0]["closed_after"].get<double>(), 2.0);

  r = hello.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["code"], 1006) << r[0].dump();
  ASSERT_EQ(r[0]["texts"].size(), 1u);
  EXPECT_EQ(r[0]["texts"][0]["type"], "failed");
  EXPECT_EQ(r[0]["texts"][0]["message"], "pedido inválido: invalid literal; last read: 'h' at line 1 column 1");

  r = missing.results();
  ASSERT_EQ(r.size(), 1u);
  // Column 77 is the closing brace, the last character of the request: a missing field is known
  // only when the whole object has been read.
  EXPECT_EQ(r[0]["texts"][0]["message"], "pedido inválido: missing field `output` at line 1 column 77");

  r = keeper.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0]["code"].is_null() || r[0]["code"] == 1000) << r[0].dump();
  EXPECT_EQ(r[0]["gaps"], 0);
  // Eight seconds would give about 384000 frames. At least 336000 are required, which allows one
  // second for connecting and closing.
  EXPECT_GT(r[0]["frames"].get<int>(), 7 * 48000);
  EXPECT_EQ(s.mic->stats.started.load(), 1);  // no thread for the bad requests

  auto log = s.log_text();
  EXPECT_NE(log.find("Microfone nativo: a conexão não disse o que capturar"), std::string::npos);
  EXPECT_NE(log.find("Microfone nativo: pedido inválido: invalid literal"), std::string::npos);
  EXPECT_EQ(log.find("outra conexão assumiu"), std::string::npos);
}

TEST(AudioWsServer, OversizedMessageClosesOnlyItsConnection) {
  // Both lengths come from the server's own constant, so the test stays exactly on the boundary if
  // the limit changes.
  const auto bound = std::to_string(tv::audio_ws::kMaxPageMessageBytes);
  const auto over = std::to_string(tv::audio_ws::kMaxPageMessageBytes + 1);
  AudioServer s;
  Probe keeper({"collect", s.port(), "/mic" + s.q(), "7", "--send", kMicRequest});
  ASSERT_TRUE(tv::test::wait_until([&] { return s.mic->stats.frames > 4800; }, 5s));

  // A mic request one byte too long: refused before it is read, and nobody is displaced.
  Probe mic_over({"collect", s.port(), "/mic" + s.q(), "4", "--send-long", "mic", over});
  // A control text of exactly the bound is still read.
  auto r = probe({"collect", s.port(), "/" + s.q(), "1.5", "--send-long", "target", bound});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0]["code"].is_null() || r[0]["code"] == 1000) << r[0].dump();
  EXPECT_GT(r[0]["frames"].get<int>(), 0);
  ASSERT_TRUE(tv::test::wait_until([&] { return s.capture->controls().size() == 1; }, 2s));
  // The wrapper {"type":"target","app":""} takes 26 bytes, so a text of exactly the bound leaves
  // the bound minus 26 for the app name. Finding that length shows that nothing was cut off.
  EXPECT_EQ(s.capture->controls()[0]->excluded_app().size(), tv::audio_ws::kMaxPageMessageBytes - 26);

  r = probe({"collect", s.port(), "/" + s.q(), "4", "--send-long", "target", over});
  ASSERT_EQ(r.size(), 1u);
  // 1009 is the WebSocket close code for a message that is too big. Here the server does send a
  // close frame, unlike the 1006 drops in the other tests.
  EXPECT_EQ(r[0]["code"], 1009) << r[0].dump();
  EXPECT_LT(r[0]["closed_after"].get<double>(), 2.0);
  auto controls = s.capture->controls();
  // The first control belongs to the connection that sent the text of allowed length, the second
  // to this oversized one.
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_TRUE(controls[1]->stop_requested.load());
  EXPECT_TRUE(controls[1]->excluded_app().empty());  // the long text never reached the capture

  r = mic_over.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["code"], 1009) << r[0].dump();
  EXPECT_LT(r[0]["closed_after"].get<double>(), 2.0);

  r = keeper.results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0]["code"].is_null() || r[0]["code"] == 1000) << r[0].dump();
  EXPECT_EQ(r[0]["gaps"], 0);
  EXPECT_GT(r[0]["frames"].get<int>(), 6 * 48000);
  EXPECT_EQ(s.mic->stats.started.load(), 1);
  EXPECT_EQ(s.log_text().find("outra conexão assumiu"), std::string::npos);
}

// The source delivers tone for 300 ms and then fails, so audio must have arrived before the error.
// The failure is looked for as the last text because status texts come before it, and the
// connection then ends without a close frame.
TEST(AudioWsServer, MicThreadFailureSendsFailed) {
  ToneMicSource::Options mic;
  mic.fail_after = 300ms;
  AudioServer s({}, mic);
  auto got = probe({"collect", s.port(), "/mic" + s.q(), "5", "--send", kMicRequest});
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  EXPECT_EQ(r["code"], 1006) << r.dump();
  ASSERT_FALSE(r["texts"].empty());
  EXPECT_EQ(r["texts"].back(), json::parse(R"({"message":"o dispositivo sumiu","type":"failed"})"));
  EXPECT_GT(r["frames"].get<int>(), 0);
}

TEST(AudioWsServer, StalledReaderGetsGapsWithoutStallingTheSource) {
  AudioServer s;
  auto got = probe({"stall", s.port(), "/" + s.q(), "5"});
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  SCOPED_TRACE(r.dump());
  // Stores the measured numbers in the test report, so they can be read even when the test passes.
  RecordProperty("probe", r.dump());
  EXPECT_EQ(r["open"], true);
  // Audio dropped during the stall leaves a hole in the frame positions, so the page can tell that
  // something is missing. Overlaps would mean that frames were sent twice.
  EXPECT_GE(r["gaps"].get<int>(), 1);
  EXPECT_GT(r["missing"].get<int>(), 48000);  // seconds of audio dropped, not queued without bound
  EXPECT_EQ(r["overlaps"], 0);
  // After the stall the stream is back near real time: what was dropped is lost time.
  ASSERT_TRUE(r.contains("first_after"));
  EXPECT_EQ(r["end"].get<double>() > r["before_end"].get<double>(), true);
  // Compares the time that has passed with the audio position reached. For example, 8 s elapsed
  // with the stream at frame 336000, which is 7 s, gives 1 s behind.
  double behind = r["elapsed"].get<double>() - r["end"].get<double>() / 48000.0;
  EXPECT_LT(behind, 3.0);  // at most the queue (2.56 s) and socket buffers behind
  // A put that waited on the page would show the stall (seconds) here.
  EXPECT_LT(s.capture->stats.max_put_us.load(), 500'000);
  EXPECT_LT(s.capture->stats.max_late_us.load(), 1'000'000);
}

TEST(AudioWsServer, PageThatStopsReadingIsDroppedAfterTheWriteDeadline) {
  tv::audio_ws::Options opts;
  // The only change from the previous test's server is this limit. There a 5 s stall leaves the
  // connection open with gaps; here a write that stays blocked for a second ends it and stops its
  // capture.
  opts.write_timeout = 1s;
  AudioServer s({}, {}, opts);
  auto got = probe({"stall", s.port(), "/" + s.q(), "6"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["open"], false) << got[0].dump();
  auto controls = s.capture->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(controls[0]->stop_requested.load());
}

TEST(AudioWsServer, UpgradeHasATimeLimit) {
  tv::audio_ws::Options opts;
  opts.handshake_timeout = 1s;
  AudioServer s({}, {}, opts);
  // A plain socket is used because the request must stop halfway through its first line, which a
  // WebSocket client would not do.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.info.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char partial[] = "GET /?token=";
  // The minus one leaves out the terminating null byte, so the server sees only the start of a
  // request line.
  ASSERT_GT(::send(fd, partial, sizeof partial - 1, 0), 0);
  auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  // A close by the peer also makes the socket readable. recv then gives 0 for an orderly end or a
  // negative value for a reset, while a positive count would mean that the server had answered.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[64];
  EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
  // The socket can be seen closed before the log line is written, so the line is polled for.
  EXPECT_TRUE(tv::test::wait_until(
      [&] { return s.log_text().find("WebSocket de áudio: handshake recusado: tempo esgotado") != std::string::npos; },
      2s));
}

TEST(AudioWsServer, AcceptFailuresBackOffAndRecover) {
  AudioServer s;
  // Leave the server without descriptors: pending connections then fail to be accepted.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> clients, filler;
  // The sockets are made while descriptors are still available, since connect() needs no new one
  // later.
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit low = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. 256 keeps the
  // filling loop short.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  for (;;) {
    // Each call takes the lowest free descriptor, so the loop ends when every number below the
    // limit is in use. The server shares this process's table and so has none left for an accepted
    // connection.
    int fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.info.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes these connections in the listen backlog, so connect() succeeds although
  // the server cannot accept them.
  for (int fd : clients) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // RUSAGE_SELF counts every thread of the process, including the two that run the server. A loop
  // retrying without a pause would use about 1.5 s of CPU during the sleep, far over the 0.3 s
  // allowed.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1500ms);
  ::getrusage(RUSAGE_SELF, &after);
  auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000LL + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // The descriptors have to be released before the log file can be opened and the next client
  // started.
  for (int fd : filler) ::close(fd);
  ::close(null_fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(cpu_us(after) - cpu_us(before), 300'000) << "the accept loop must not spin";

  auto log = s.log_text();
  size_t warnings = 0;
  for (size_t at = log.find("WebSocket de áudio: accept falhou: "); at != std::string::npos;
       at = log.find("WebSocket de áudio: accept falhou: ", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;  // rate-limited

  // Descriptors are back: the waiting connections are served again.
  for (int fd : clients) ::close(fd);
  auto got = probe({"collect", s.port(), "/" + s.q(), "1"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0]["frames"].get<int>(), 0);
}

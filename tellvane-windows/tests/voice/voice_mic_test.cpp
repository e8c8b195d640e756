// The voice-mic thread on a real PulseAudio daemon: the echo path rig, the `/mic` socket with its
// texts, the hand-over between threads, a removed device; and the opening rules on an audio
// system that refuses what PulseAudio never does.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio_ws.h"
#include "support/log_capture.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "voice/voice_mic.h"

using namespace std::chrono_literals;
using namespace tv::voice_mic;
namespace wire = tv::audio_wire;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace {

std::string sink(const std::string& name, const std::string& description) {
  return "module-null-sink sink_name=" + name + " rate=48000 channels=1 sink_properties=\"device.description='" +
         description + "'\"";
}

// speakers -> (loopback, 60 ms unless asked) -> micfeed; the default microphone records micfeed.
// The loopback keeps its rate fixed: its rate adjustment would make the echo path drift.
std::vector<std::string> echo_rig(int path_ms) {
  return {sink("speakers", "Speakers"), sink("micfeed", "Mic feed"),
          "module-loopback source=speakers.monitor sink=micfeed latency_msec=" + std::to_string(path_ms) +
              " adjust_time=0"};
}
constexpr const char* kRigMic = "Monitor of Mic feed";

std::unique_ptr<tv::test::PulseAudioDaemon> start_rig(int path_ms = 60) {
  tv::test::PulseAudioDaemon::Options o;
  o.standard_devices = false;
  o.extra_modules = echo_rig(path_ms);
  o.realtime = true;
  auto p = std::make_unique<tv::test::PulseAudioDaemon>(o);
  p->use_in_this_process();
  EXPECT_TRUE(p->ok());
  EXPECT_TRUE(p->pactl({"set-default-source", "micfeed.monitor"}));
  EXPECT_TRUE(p->pactl({"set-default-sink", "speakers"}));
  return p;
}

MicConfig request(EchoMode echo, NoiseMode noise, std::string mic_id = "default", std::string out_label = "Speakers") {
  return MicConfig{{mic_id, ""}, {"dev-out", std::move(out_label)}, echo, noise};
}

using Logs = tv::test::LogCapture;

struct Collected {
  std::vector<std::vector<float>> frames;  // samples of each frame, in order
  std::vector<std::uint64_t> first_frames;
  std::vector<json> texts;
  std::vector<std::string> failed;
  bool closed = false;
};

// Reads the queue until `until` is true or the time is up.
void collect(wire::MicReceiver& rx, Collected& c, std::chrono::milliseconds for_at_most,
             const std::function<bool(const Collected&)>& until = {}) {
  auto end = std::chrono::steady_clock::now() + for_at_most;
  while (std::chrono::steady_clock::now() < end) {
    if (until && until(c)) return;
    auto p = rx.try_pop();
    if (p.status == wire::MicReceiver::Status::Closed) {
      c.closed = true;
      return;
    }
    if (p.status == wire::MicReceiver::Status::Empty) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (auto* f = std::get_if<wire::Frame>(&*p.item)) {
      auto v = *wire::read_audio_frame(f->bytes);
      std::vector<float> s(v.frame_count);
      for (std::size_t i = 0; i < v.frame_count; ++i) {
        std::int16_t x;
        std::memcpy(&x, v.sample_bytes.data() + 2 * i, 2);
        s[i] = static_cast<float>(x) / 32768.0f;
      }
      c.frames.push_back(std::move(s));
      c.first_frames.push_back(v.first_frame);
    } else if (auto* t = std::get_if<wire::Text>(&*p.item)) {
      c.texts.push_back(json::parse(t->text));
    } else {
      c.failed.push_back(std::get<wire::Failed>(*p.item).message);
    }
  }
}

std::vector<json> of_type(const std::vector<json>& texts, const std::string& type) {
  std::vector<json> out;
  for (auto& t : texts) {
    if (t["type"] == type) out.push_back(t);
  }
  return out;
}

double energy_db(const std::vector<std::vector<float>>& frames, std::size_t from, std::size_t to) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t f = from; f < std::min(to, frames.size()); ++f) {
    for (float s : frames[f]) sum += static_cast<double>(s) * s, ++n;
  }
  return 10 * std::log10(sum / std::max<std::size_t>(n, 1) + 1e-12);
}

// ---- The echo path rig ----

using Samples = std::vector<std::int16_t>;  // 48 kHz mono

std::string write_raw(const tv::test::TempDir& dir, const std::string& name, const Samples& samples) {
  auto path = dir / name;
  tv::test::write_file(path, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  return path.string();
}

// Speech by espeak-ng with a -12 dBFS peak (about -30 dBFS RMS): a steady tone or noise is easy to
// cancel, a voice's changing spectrum is what the cancellers meet in a call.
Samples speak(const tv::test::TempDir& dir, const std::string& voice, const std::string& text) {
  auto wav = (dir / (voice + ".wav")).string(), raw = (dir / (voice + ".raw")).string();
  tv::test::Process espeak({tv::test::find_program("espeak-ng"), "-v", voice, "-s", "150", "-w", wav, text});
  EXPECT_EQ(espeak.wait(20s), 0);
  tv::test::Process sox({tv::test::find_program("sox"), wav, "-r", "48000", "-c", "1", "-b", "16", "-e", "signed", raw,
                         "gain", "-n", "-12"});
  EXPECT_EQ(sox.wait(20s), 0);
  auto bytes = tv::test::read_file(raw);
  Samples out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Steady noise of standard deviation `level` (of full scale), `voice` added from `voice_at` s.
Samples noise(double seconds, double level, const Samples& voice = {}, double voice_at = 0) {
  std::mt19937 rng(8);
  std::normal_distribution<double> g(0.0, level * 32767);
  Samples out(static_cast<std::size_t>(seconds * 48000));
  auto from = static_cast<std::size_t>(voice_at * 48000);
  for (std::size_t i = 0; i < out.size(); ++i) {
    double v = g(rng);
    if (i >= from && i - from < voice.size()) v += voice[i - from];
    out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
  }
  return out;
}

// The far end talks for 13.5 s; the near end, quiet until then, answers from 14.5 s. Echo is
// measured from 3 s to 13 s (the cancellers past their start), the near end's voice from 14.7 s.
constexpr double kFarSeconds = 13.5, kNearAt = 14.5;
constexpr std::size_t kEchoFrom = 300, kEchoTo = 1300, kNearFrom = 1470, kNearTo = 1800;
// The microphone's own noise sits at -90 dBFS. The gain control lifts whatever the canceller
// leaves up to its noise limit, the microphone's noise with it: at -70 dBFS that noise alone
// would come out 29 dB under the uncancelled echo, with or without a far end, and be the figure.
constexpr double kMicNoise = 0.00003;

// A far-end talker through the speakers, the near end answering in the room afterwards, on one
// rig; each run records the microphone in one echo mode.
class EchoBench {
 public:
  struct Run {
    double echo_db = 0, near_db = 0;
    std::optional<double> delay;
    json last_stats;
  };

  explicit EchoBench(int path_ms) : pulse(start_rig(path_ms)), dir_("tv-echo") {
    auto far_voice = speak(dir_, "pt-br",
                           "Oi, tudo bem? Estou falando da outra sala para testar o cancelamento de eco. A "
                           "transmissão começou agora e o som deve chegar sem voltar para quem falou. Vamos ver "
                           "quantos decibéis o cancelador consegue tirar desta voz, frase depois de frase.");
    far_voice.resize(static_cast<std::size_t>(kFarSeconds * 48000));
    far_ = write_raw(dir_, "far.raw", far_voice);
    room_ = write_raw(
        dir_, "room.raw",
        noise(19, kMicNoise, speak(dir_, "pt-br+f3", "Alô, estou aqui na sala, pode falar que eu escuto."), kNearAt));
    pipewire = pulse->kind() == tv::test::SoundServerKind::PipeWire;
    server = pipewire ? "PipeWire" : "PulseAudio";
    // PipeWire's loopback reaches its latency by resampling for its first seconds, a moving echo
    // path that no room has: the speakers play silence from the start, and the runs begin once it
    // has settled.
    keep_running_ = pulse->play("speakers", write_raw(dir_, "quiet.raw", Samples(48000 * 120)));
    if (pipewire) std::this_thread::sleep_for(12s);
  }

  Run run(EchoMode echo) {
    VoiceMicSource source;
    auto [tx, rx] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
    auto stop = source.start_voice_mic(request(echo, NoiseMode::Off), std::move(tx));
    Collected c;
    collect(rx, c, 5s, [](const Collected& c) { return !of_type(c.texts, "status").empty(); });
    EXPECT_FALSE(of_type(c.texts, "status").empty());
    std::size_t start = c.frames.size();
    auto near_end = pulse->play("micfeed", room_);
    auto far_end = pulse->play("speakers", far_);
    // Until all of it came (its first data can take a while on a null sink).
    collect(rx, c, 23s, [&](const Collected& c) { return c.frames.size() >= start + kNearTo; });
    stop->store(true);
    EXPECT_GE(c.frames.size(), start + kNearTo);
    Run r;
    r.echo_db = energy_db(c.frames, start + kEchoFrom, start + kEchoTo);
    r.near_db = energy_db(c.frames, start + kNearFrom, start + kNearTo);
    auto stats = of_type(c.texts, "stats");
    EXPECT_GE(stats.size(), 15u);
    if (!stats.empty()) {
      r.last_stats = stats.back();
      if (stats.back()["echoDelayMs"].is_number()) r.delay = stats.back()["echoDelayMs"].get<double>();
    }
    return r;
  }

  // The server's canceller left the microphone's volume as it was.
  void expect_mic_volume_untouched() {
    auto volume = pulse->pactl({"get-source-volume", "micfeed.monitor"});
    ASSERT_TRUE(volume) << "pactl got no answer; the pulse server's log:\n" << pulse->log_tail();
    EXPECT_NE(volume->find("100%"), std::string::npos) << *volume;
  }

  std::unique_ptr<tv::test::PulseAudioDaemon> pulse;
  bool pipewire = false;
  const char* server = "";

 private:
  tv::test::TempDir dir_;
  std::string far_, room_;
  std::unique_ptr<tv::test::Process> keep_running_;
};
using EchoRun = EchoBench::Run;

TEST(VoiceMicEcho, CancellersRemoveTheEchoOfAFarEndVoiceAndKeepTheNearEnd) {
  Logs logs;
  EchoBench bench(60);
  EchoRun off = bench.run(EchoMode::Off);
  EchoRun native = bench.run(EchoMode::Native);
  EchoRun windows = bench.run(EchoMode::Windows);
  std::printf(
      "%s, far-end speech, echo energy 3-13 s: off %.1f dB, native %.1f dB (ERLE %.1f dB, echo delay %s ms), "
      "windows %.1f dB (ERLE %.1f dB); near end: off %.1f dB, native %.1f dB, windows %.1f dB\n",
      bench.server, off.echo_db, native.echo_db, off.echo_db - native.echo_db,
      native.delay ? std::to_string(*native.delay).c_str() : "none", windows.echo_db, off.echo_db - windows.echo_db,
      off.near_db, native.near_db, windows.near_db);
  EXPECT_GT(off.echo_db, -30.0);  // the rig carries the far end into the microphone
  EXPECT_GE(off.echo_db - native.echo_db, 30.0);
  // The near end is heard in every mode: a canceller that silenced the microphone would pass the
  // echo figures too.
  EXPECT_GT(off.near_db, -30.0);
  EXPECT_GT(native.near_db, off.near_db - 6.0);
  EXPECT_GT(windows.near_db, off.near_db - 6.0);
  ASSERT_TRUE(native.delay.has_value());
  EXPECT_GT(*native.delay, 0.0);
  EXPECT_FALSE(off.delay.has_value());
  EXPECT_EQ(native.last_stats["echo"], "native");
  EXPECT_EQ(native.last_stats["output"], "Speakers");
  EXPECT_EQ(native.last_stats["mic"], kRigMic);
  EXPECT_EQ(off.last_stats["echo"], "off");
  EXPECT_TRUE(off.last_stats["output"].is_null());
  // The server's own canceller, with the speakers as its reference. PipeWire's (0.3.65) is told
  // no echo delay (its pulse server passes none on) and finds none: it cancels a short echo path
  // only (the next test), next to nothing over this one's 60 ms.
  EXPECT_EQ(windows.last_stats["echo"], "windows");
  EXPECT_EQ(windows.last_stats["windowsReference"], true);
  // PulseAudio's reaches 40-45 dB here alone, down to 17 dB beside other rigs: a clear cut is the bar.
  if (!bench.pipewire) {
    EXPECT_GE(off.echo_db - windows.echo_db, 15.0);
  }
  bench.expect_mic_volume_untouched();
}

// PipeWire's canceller over a 10 ms echo path, the length of a laptop's own speakers to its own
// microphone. (On PulseAudio the first test measures the server's canceller: on this rig's 10 ms
// null-sink loopback its module loses the echo again after some 3 s, at 60 ms it does not.)
TEST(VoiceMicEcho, TheServersCancellerRemovesTheEchoOfAShortPath) {
  if (tv::test::sound_server_kind() != tv::test::SoundServerKind::PipeWire)
    GTEST_SKIP() << "measured on PulseAudio's 60 ms path";
  Logs logs;
  EchoBench bench(10);
  EchoRun off = bench.run(EchoMode::Off);
  EchoRun windows = bench.run(EchoMode::Windows);
  auto print = [&](const char* which) {
    std::printf(
        "%s, far-end speech over a 10 ms path, echo energy 3-13 s (%s): off %.1f dB, windows %.1f dB (ERLE %.1f dB); "
        "near end: off %.1f dB, windows %.1f dB\n",
        bench.server, which, off.echo_db, windows.echo_db, off.echo_db - windows.echo_db, off.near_db, windows.near_db);
  };
  // PipeWire's canceller, on a loaded machine, now and then finds no echo path at its start and
  // cancels next to nothing for the whole run (1 to 6 dB; 36-37 dB otherwise). That is the
  // server's own search, not its setup: the canceller is set up anew once more.
  if (off.echo_db - windows.echo_db < 20.0) {
    print("first canceller");
    windows = bench.run(EchoMode::Windows);
  }
  print("canceller");
  EXPECT_GT(off.echo_db, -30.0);
  EXPECT_GE(off.echo_db - windows.echo_db, 20.0);
  EXPECT_GT(windows.near_db, off.near_db - 6.0);
  EXPECT_EQ(windows.last_stats["windowsReference"], true);
  bench.expect_mic_volume_untouched();
}

// ---- Over /mic ----

class MicServer {
 public:
  explicit MicServer(std::shared_ptr<VoiceMicSource> source) : source_(std::move(source)) {
    tv::audio_ws::Sources sources;
    sources.mic = source_;
    auto r = tv::audio_ws::Server::start(io_, sources);
    EXPECT_TRUE(r.ok());
    if (r.ok()) info = *r;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~MicServer() {
    source_.reset();  // the voice threads end before the io_context goes
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  tv::audio_ws::AudioWsInfo info;

 private:
  std::shared_ptr<VoiceMicSource> source_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

class MicClient {
 public:
  MicClient(std::uint16_t port, const std::string& token) {
    ws_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    timeval tv{5, 0};
    setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("127.0.0.1", "/mic?token=" + token);
  }
  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  // One message: a text as JSON, a binary as its size; nothing when the connection ended.
  struct Message {
    bool text = false;
    json value;
    std::size_t bytes = 0;
  };
  std::optional<Message> read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return std::nullopt;
    Message m;
    m.text = ws_.got_text();
    if (m.text) m.value = json::parse(beast::buffers_to_string(buf.data()));
    m.bytes = buf.size();
    return m;
  }
  websocket::close_reason reason() const { return ws_.reason(); }
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

const char* kOffRequest =
    R"({"type":"start","mic":{"id":"default","label":""},"output":{"id":"default","label":""},"echo":"off","noise":"native"})";

TEST(VoiceMicSocket, DescriptionFramesAndStatsEverySecond) {
  Logs logs;
  auto pulse = start_rig();
  MicServer server(std::make_shared<VoiceMicSource>());
  MicClient client(server.info.port, server.info.token);
  client.send(kOffRequest);
  std::vector<json> texts;
  std::vector<std::chrono::steady_clock::time_point> stats_at;
  std::size_t frames = 0;
  auto end = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto m = client.read();
    ASSERT_TRUE(m.has_value());
    if (!m->text) {
      EXPECT_EQ(m->bytes, 976u);
      ++frames;
      continue;
    }
    texts.push_back(m->value);
    if (m->value["type"] == "stats") stats_at.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], json({{"type", "status"},
                            {"level", "info"},
                            {"message", std::string("Microfone nativo: ") + kRigMic + ", eco Off, ruído Native"}}));
  auto stats = of_type(texts, "stats");
  ASSERT_GE(stats.size(), 2u);
  ASSERT_LE(stats.size(), 4u);
  for (std::size_t i = 1; i < stats_at.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(stats_at[i] - stats_at[i - 1]).count();
    EXPECT_GT(gap, 700) << i;
    EXPECT_LT(gap, 1500) << i;
  }
  for (auto& s : stats) {
    EXPECT_EQ(s["mic"], kRigMic);
    EXPECT_TRUE(s["output"].is_null());
    EXPECT_EQ(s["echo"], "off");
    EXPECT_EQ(s["noise"], "native");
    EXPECT_TRUE(s["echoDelayMs"].is_null());
    EXPECT_TRUE(s["windowsReference"].is_null());
    EXPECT_EQ(s["latencyMs"].get<double>(), 17.0);
    EXPECT_GE(s["maxFrameMs"].get<double>(), s["frameMs"].get<double>());
    EXPECT_TRUE(s["late"].is_number_unsigned());
  }
  EXPECT_GT(stats.back()["frameMs"].get<double>(), 0.0);
  // About 100 frames a second once the null sink delivers.
  EXPECT_GT(frames, 150u);
  EXPECT_NE(logs.text().find("[tellvane_windows::voice_mic][INFO][v"), std::string::npos);
}

TEST(VoiceMicSocket, SecondConnectionWaitsForTheFirstThread) {
  Logs logs;
  auto pulse = start_rig();
  MicServer server(std::make_shared<VoiceMicSource>());
  MicClient a(server.info.port, server.info.token);
  a.send(kOffRequest);
  for (int got = 0; got < 20;) {
    auto m = a.read();
    ASSERT_TRUE(m.has_value());
    if (!m->text) ++got;
  }
  MicClient b(server.info.port, server.info.token);
  b.send(
      R"({"type":"start","mic":{"id":"x","label":"Monitor of Mic feed"},"output":{"id":"default","label":""},"echo":"windows","noise":"off"})");
  while (a.read()) {
  }
  EXPECT_EQ(a.reason().code, 4000);
  std::optional<json> description, stats;
  std::size_t frames = 0;
  auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end && !stats) {
    auto m = b.read();
    ASSERT_TRUE(m.has_value());
    if (!m->text) {
      EXPECT_EQ(m->bytes, 976u);
      ++frames;
    } else if (m->value["type"] == "status" && !description) {
      description = m->value;
    } else if (m->value["type"] == "stats") {
      stats = m->value;
    }
  }
  ASSERT_TRUE(description);
  EXPECT_EQ((*description)["message"],
            std::string("Microfone nativo: ") + kRigMic + ", eco Windows, ruído Off, saída Speakers");
  ASSERT_TRUE(stats);
  // The server's echo canceller runs between the microphone and the speakers while it records.
  EXPECT_EQ((*stats)["windowsReference"], true);
  EXPECT_NE(pulse->pactl({"list", "short", "modules"}).value_or("").find("source_name=tellvane_echo_"),
            std::string::npos);
  EXPECT_EQ((*stats)["echo"], "windows");
  EXPECT_EQ((*stats)["output"], "Speakers");
  EXPECT_EQ((*stats)["latencyMs"].get<double>(), 10.0);
  EXPECT_GT(frames, 0u);
  // The old thread saw its flag and ended before the new one opened the microphone.
  std::string log = logs.text();
  auto ended = log.find("Microfone nativo encerrado");
  auto second = log.find(std::string("Microfone nativo: ") + kRigMic + ", eco Windows");
  ASSERT_NE(ended, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(ended, second);
  // Gone with the connection.
  b.close();
  EXPECT_TRUE(tv::test::wait_until(
      [&] {
        return pulse->pactl({"list", "short", "modules"}).value_or("tellvane_echo_").find("tellvane_echo_") ==
               std::string::npos;
      },
      5s));
}

TEST(VoiceMicEchoControl, WhatACrashedRunLeftIsRemovedAndNothingElse) {
  auto pulse = start_rig();
  // A canceller of a run that has ended (its process is gone), one of a run still going (this
  // test's parent stands in for it), and one of another program.
  tv::test::Process gone({"/bin/true"});
  ASSERT_EQ(gone.wait(5s), 0);
  auto load = [&](const std::string& name) {
    return pulse->pactl({"load-module", "module-echo-cancel",
                         "source_master=micfeed.monitor sink_master=speakers aec_method=webrtc source_name=" + name +
                             " sink_name=" + name + "_ref"});
  };
  const std::string stale = "source_name=tellvane_echo_" + std::to_string(gone.pid()) + "_1 ";
  const std::string live = "source_name=tellvane_echo_" + std::to_string(::getppid()) + "_1 ";
  const std::string other = "source_name=other_echo ";
  ASSERT_TRUE(load("tellvane_echo_" + std::to_string(gone.pid()) + "_1"));
  ASSERT_TRUE(load("tellvane_echo_" + std::to_string(::getppid()) + "_1"));
  ASSERT_TRUE(load("other_echo"));
  std::string modules;
  auto listed = [&](const std::string& m) { return modules.find(m) != std::string::npos; };
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        modules = pulse->pactl({"list", "short", "modules"}).value_or("");
        return listed(stale) && listed(live) && listed(other);
      },
      10s))
      << modules;
  tv::platform::endpoints::remove_stale_echo_control();
  EXPECT_TRUE(tv::test::wait_until(
      [&] {
        if (auto m = pulse->pactl({"list", "short", "modules"})) modules = *m;
        return !listed(stale);
      },
      5s))
      << modules;
  EXPECT_TRUE(listed(live)) << modules;
  EXPECT_TRUE(listed(other)) << modules;
}

// ---- Failures and the opening rules ----

TEST(VoiceMicThread, RemovedMicrophoneEndsTheThreadWithTheSystemsText) {
  Logs logs;
  auto pulse = start_rig();
  VoiceMicSource source;
  auto [tx, rx] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
  auto stop = source.start_voice_mic(request(EchoMode::Native, NoiseMode::Off), std::move(tx));
  Collected c;
  collect(rx, c, 5s, [](const Collected& c) { return c.frames.size() >= 10; });
  ASSERT_GE(c.frames.size(), 10u);
  auto modules = pulse->pactl({"list", "short", "modules"});
  ASSERT_TRUE(modules);
  auto at = modules->find("sink_name=micfeed");
  ASSERT_NE(at, std::string::npos);
  auto line = modules->rfind('\n', at);
  std::string index = modules->substr(line == std::string::npos ? 0 : line + 1);
  index = index.substr(0, index.find('\t'));
  ASSERT_TRUE(pulse->pactl({"unload-module", index}));
  collect(rx, c, 5s);
  ASSERT_EQ(c.failed.size(), 1u);
  EXPECT_NE(c.failed[0].find("(0x"), std::string::npos) << c.failed[0];
  EXPECT_TRUE(c.closed);
  EXPECT_NE(logs.text().find("[WARN][v"), std::string::npos);
  EXPECT_NE(logs.text().find("Microfone nativo da voz parou: " + c.failed[0]), std::string::npos) << logs.text();
}

TEST(VoiceMicThread, StopBeforeTheLoopStillOpensAndDescribes) {
  Logs logs;
  auto pulse = start_rig();
  VoiceMicSource source;
  auto [tx, rx] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
  auto stop = source.start_voice_mic(MicConfig{{"x", "No such mic"}, {"default", ""}, EchoMode::Off, NoiseMode::Off},
                                     std::move(tx));
  stop->store(true);
  Collected c;
  collect(rx, c, 5s);
  EXPECT_TRUE(c.closed);
  EXPECT_TRUE(c.failed.empty());
  EXPECT_TRUE(c.frames.empty());
  ASSERT_EQ(c.texts.size(), 1u);
  // "No such mic" matched nothing: the default microphone (the rig's feed monitor) is used.
  EXPECT_EQ(c.texts[0]["message"], std::string("Microfone nativo: ") + kRigMic + ", eco Off, ruído Off");
  auto log = logs.text();
  EXPECT_NE(log.find("dispositivo No such mic não encontrado; usando o padrão"), std::string::npos) << log;
  EXPECT_NE(log.find("Microfone nativo encerrado"), std::string::npos);
}

TEST(VoiceMicThread, NoSoundServerFailsThePipeline) {
  Logs logs;
  tv::test::TempDir nowhere("tv-nopulse");
  setenv("PULSE_SERVER", ("unix:" + (nowhere / "none").string()).c_str(), 1);
  VoiceMicSource source;
  auto [tx, rx] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
  auto stop = source.start_voice_mic(request(EchoMode::Off, NoiseMode::Off), std::move(tx));
  Collected c;
  collect(rx, c, 5s);
  unsetenv("PULSE_SERVER");
  ASSERT_EQ(c.failed.size(), 1u);
  EXPECT_EQ(c.failed[0].rfind("conexão com o servidor de som falhou: ", 0), 0u) << c.failed[0];
  EXPECT_TRUE(c.closed);
}

// An audio system that refuses raw streams and loopback, with silent endless microphones.
class StrictSystem final : public AudioSystem {
 public:
  struct Shared {
    std::atomic<int> raw_refusals{0};
    std::atomic<int> opens{0};
  };
  explicit StrictSystem(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  tv::Result<Endpoint> default_endpoint(Direction d, Role) override {
    return Endpoint{"d", d == Direction::Capture ? "Mic" : "Speakers"};
  }
  tv::Result<std::vector<Endpoint>> active_endpoints(Direction d) override {
    return std::vector<Endpoint>{*default_endpoint(d, Role::Console)};
  }
  tv::Result<std::unique_ptr<SampleSource>> open_mic(const Endpoint&, bool, bool raw) override {
    if (raw) {
      ++s_->raw_refusals;
      return tv::err("modo raw recusado (0x88890021)");
    }
    ++s_->opens;
    return std::unique_ptr<SampleSource>(std::make_unique<Silence>());
  }
  tv::Result<std::unique_ptr<SampleSource>> open_loopback(const Endpoint&) override {
    return tv::err("dispositivo em uso (0x8889000A)");
  }
  bool set_echo_reference(SampleSource&, const Endpoint&) override { return true; }

 private:
  class Silence final : public SampleSource {
   public:
    tv::Result<void> read(std::chrono::milliseconds wait, std::vector<float>& out) override {
      std::this_thread::sleep_for(wait);
      out.insert(out.end(), 960, 0.0f);
      return {};
    }
  };
  std::shared_ptr<Shared> s_;
};

TEST(VoiceMicThread, RawRefusedAndLoopbackFailedKeepRunningWithoutEchoCancelling) {
  Logs logs;
  auto shared = std::make_shared<StrictSystem::Shared>();
  VoiceMicOptions o;
  o.audio = [shared]() -> tv::Result<std::unique_ptr<AudioSystem>> {
    return std::unique_ptr<AudioSystem>(std::make_unique<StrictSystem>(shared));
  };
  VoiceMicSource source(o);
  auto [tx, rx] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
  auto stop = source.start_voice_mic(MicConfig{{"x", "Mic"}, {"x", "Speakers"}, EchoMode::Native, NoiseMode::Off},
                                     std::move(tx));
  Collected c;
  collect(rx, c, 5s, [](const Collected& c) { return !of_type(c.texts, "stats").empty(); });
  stop->store(true);
  EXPECT_EQ(shared->raw_refusals, 1);
  EXPECT_EQ(shared->opens, 1);
  auto status = of_type(c.texts, "status");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0]["level"], "error");
  EXPECT_EQ(status[0]["message"],
            "sem a referência do eco (Speakers): dispositivo em uso (0x8889000A); seguindo sem cancelar o eco");
  EXPECT_EQ(status[1]["level"], "info");
  EXPECT_EQ(status[1]["message"], "Microfone nativo: Mic, eco Off, ruído Off, saída Speakers");
  auto stats = of_type(c.texts, "stats");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["echo"], "off");
  EXPECT_EQ(stats[0]["output"], "Speakers");
  EXPECT_TRUE(stats[0]["echoDelayMs"].is_null());
  EXPECT_TRUE(c.failed.empty());
  std::string log = logs.text();
  std::string raw_line =
      "Microfone nativo: sem modo raw (modo raw recusado (0x88890021)); abrindo com o processamento do driver";
  auto at = log.find(raw_line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(raw_line, at + 1), std::string::npos);
  EXPECT_NE(log.find("[WARN][v"), std::string::npos);
  EXPECT_NE(log.find("Microfone nativo: sem a referência do eco (Speakers)"), std::string::npos);
}

TEST(VoiceMicThread, ChainErrorFailsTheThread) {
  Logs logs;
  auto shared = std::make_shared<StrictSystem::Shared>();
  VoiceMicOptions o;
  o.audio = [shared]() -> tv::Result<std::unique_ptr<AudioSystem>> {
    return std::unique_ptr<AudioSystem>(std::make_unique<StrictSystem>(shared));
  };
  o.chain = default_chain_factories();
  o.chain.noise_name = "DeepFilterNet";
  o.chain.noise = [](const NoiseSettings&) -> tv::Result<std::unique_ptr<NoiseSuppressor>> {
    return tv::err("o modelo não pôde ser lido");
  };
  VoiceMicSource source(o);
  auto [tx, rx] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
  auto stop = source.start_voice_mic(MicConfig{{"x", "Mic"}, {"x", "Speakers"}, EchoMode::Windows, NoiseMode::Native},
                                     std::move(tx));
  Collected c;
  collect(rx, c, 5s);
  ASSERT_EQ(c.failed, std::vector<std::string>{"DeepFilterNet: o modelo não pôde ser lido"});
  EXPECT_TRUE(of_type(c.texts, "status").empty());  // no description before both processors exist
  EXPECT_NE(logs.text().find("Microfone nativo da voz parou: DeepFilterNet: o modelo não pôde ser lido"),
            std::string::npos);
}

}  // namespace

namespace {

TEST(VoiceMicThread, DestroyingTheSourceEndsEveryThread) {
  Logs logs;
  auto shared = std::make_shared<StrictSystem::Shared>();
  VoiceMicOptions o;
  o.audio = [shared]() -> tv::Result<std::unique_ptr<AudioSystem>> {
    return std::unique_ptr<AudioSystem>(std::make_unique<StrictSystem>(shared));
  };
  auto source = std::make_unique<VoiceMicSource>(o);
  auto [tx1, rx1] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
  auto [tx2, rx2] = wire::make_queue<wire::MicOutput>(wire::kMicQueueCapacity);
  auto stop1 =
      source->start_voice_mic(MicConfig{{"x", "Mic"}, {"x", ""}, EchoMode::Off, NoiseMode::Off}, std::move(tx1));
  Collected c1;
  collect(rx1, c1, 5s, [](const Collected& c) { return c.frames.size() >= 3; });
  ASSERT_GE(c1.frames.size(), 3u);
  // The second waits for the first, whose connection never raises its flag.
  auto stop2 =
      source->start_voice_mic(MicConfig{{"x", "Mic"}, {"x", ""}, EchoMode::Off, NoiseMode::Off}, std::move(tx2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shared->opens, 1);
  auto t0 = std::chrono::steady_clock::now();
  source.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(stop1->load());
  EXPECT_TRUE(stop2->load());
  Collected c2;
  collect(rx1, c1, 1s);
  collect(rx2, c2, 1s);
  EXPECT_TRUE(c1.closed);
  EXPECT_TRUE(c2.closed);
  EXPECT_TRUE(c1.failed.empty());
  EXPECT_TRUE(c2.failed.empty());
}

}  // namespace

// Application audio end to end: the real capture threads on a private PulseAudio daemon behind
// the real audio WebSocket server, read by an independent client (Debian's python3-websockets);
// and the mixer's sound on that daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "audio/audio_ws.h"
#include "audio/loopback.h"
#include "audio/mix.h"
#include "audio/process_watch.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/log_capture.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "audio/win.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

using tv::test::tone_level;

// Common ground for the tests that capture: a private sound daemon, two tone files and a log
// capture. A failed assertion in SetUp keeps the test body from running, so the tests do not check
// the daemon again.
class CaptureRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok());
    // Has to come before a test opens a capture, because the capture code runs in this process and
    // not in a child that could be given its own environment.
    pulse.use_in_this_process();
    ASSERT_TRUE(logs.ok());
    tv::test::write_tone_file(dir / "440.raw", 440, 30);
    tv::test::write_tone_file(dir / "1000.raw", 1000, 30);
  }
  std::string log_text() { return logs.text(); }

  tv::test::PulseAudioDaemon pulse;
  tv::test::TempDir dir{"tv-cap-e2e"};
  tv::test::LogCapture logs{"tv-cap-e2e-log"};
};

// What a capture thread's queue held: texts in order, and the sound (left channel) after them.
struct Heard {
  std::vector<std::string> texts;
  std::vector<std::int16_t> sound;
  // Frame number the next message should start at. It begins at 0, so a stream whose first frame
  // is numbered otherwise also clears `contiguous`, which is never set back to true.
  std::uint64_t next = 0;
  bool contiguous = true;
  // Drains what is queued now without blocking and returns at the first pop that yields no item,
  // whether the queue is empty or closed. Texts, sound and numbering carry over between calls, so
  // tests call it repeatedly from their wait loops.
  void take(tv::audio_wire::CaptureReceiver& rx) {
    for (;;) {
      auto p = rx.try_pop();
      if (p.status != tv::audio_wire::CaptureReceiver::Status::Item) return;
      if (auto* t = std::get_if<tv::audio_wire::Text>(&*p.item)) {
        texts.push_back(t->text);
        continue;
      }
      auto v = tv::audio_wire::read_audio_frame(std::get<tv::audio_wire::Frame>(*p.item).bytes);
      // With `next` at 480, a message starting at 480 with 480 frames moves it to 960. One
      // starting at 1440 instead would clear the flag, and counting would resume from its own end
      // at 1920.
      if (v->first_frame != next) contiguous = false;
      next = v->first_frame + v->frame_count;
      // Two bytes make one sample, low byte first, and the samples of both channels are kept
      // interleaved. One second of stereo at 48 kHz is therefore 96000 values, the figure the
      // tests count with.
      for (std::size_t i = 0; i + 1 < v->sample_bytes.size(); i += 2)
        sound.push_back(
            static_cast<std::int16_t>(static_cast<std::uint16_t>(v->sample_bytes[i] | (v->sample_bytes[i + 1] << 8))));
    }
  }
  // The last `seconds` of sound.
  std::vector<std::int16_t> tail(double seconds) const {
    // Half a second is 48000 values. When less has arrived the whole recording is returned, so a
    // caller that needs the full length must check the size.
    std::size_t n = std::min(sound.size(), static_cast<std::size_t>(seconds * 96000));
    return std::vector<std::int16_t>(sound.end() - static_cast<std::ptrdiff_t>(n), sound.end());
  }
};

// Runs the external client to its end and parses each line it prints as one JSON value. It blocks
// the calling thread meanwhile, so the server has to run on other threads. A bad exit status is
// recorded with the client's stderr, but the lines read so far are still returned.
std::vector<json> probe(const std::string& port, const std::string& target, const std::string& seconds) {
  tv::test::Process p({"/usr/bin/python3", TV_CAPTURE_TESTS_DIR "/loopback_ws_client.py", port, target, seconds});
  std::vector<json> out;
  while (auto line = p.read_stdout_line(40s)) out.push_back(json::parse(*line));
  EXPECT_EQ(p.wait(5s), 0) << p.drain_stderr();
  return out;
}

}  // namespace

TEST_F(CaptureRig, FramesReachAWebSocketClientAtTheRealRate) {
  tv::test::TonePlayer game(pulse, dir.path(), "game.exe", dir / "440.raw", true);
  tv::test::TonePlayer music(pulse, dir.path(), "music.exe", dir / "1000.raw", true);
  ASSERT_TRUE(pulse.wait_for_streams(2));

  auto source = std::make_shared<tv::loopback::LoopbackCaptureSource>();
  boost::asio::io_context io;
  // Keeps io.run() from returning whenever the server has no pending work, for instance between
  // the two probes.
  auto guard = boost::asio::make_work_guard(io);
  tv::audio_ws::Sources sources;
  sources.capture = source;
  auto info = tv::audio_ws::Server::start(io, sources);
  ASSERT_TRUE(info.ok()) << info.error();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  std::string port = std::to_string(info->port), q = "?token=" + info->token;

  // Whole system (nothing excluded), then everything but game.exe through the mixer.
  auto sys = probe(port, "/" + q, "6");
  auto mixed = probe(port, "/" + q + "&app=game.exe", "6");
  // Both clients are gone by now; the capture threads must wind down before the io_context they
  // may still serve is stopped.
  EXPECT_TRUE(source->wait_idle(5s));
  guard.reset();
  io.stop();
  // Joined before the fatal assertions below. Those return from the test, and destroying a thread
  // that is still joinable would terminate the process.
  for (auto& t : threads) t.join();

  for (auto* got : {&sys, &mixed}) {
    ASSERT_EQ(got->size(), 1u);
    const auto& r = (*got)[0];
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["first"], 0);
    EXPECT_EQ(r["gaps"], 0);
    EXPECT_EQ(r["overlaps"], 0);
    EXPECT_EQ(r["channels"], json::array({2}));
    EXPECT_EQ(r["rates"], json::array({48000}));
    ASSERT_TRUE(r.contains("steady_rate"));
    // Within 3 percent, so between 46560 and 49440 frames per second.
    EXPECT_NEAR(r["steady_rate"].get<double>(), 48000.0, 48000.0 * 0.03);
    // At least 216000 frames from a run of 6 seconds, which leaves up to 1.5 seconds for
    // connecting and starting.
    EXPECT_GT(r["frames"].get<double>(), 4.5 * 48000);
  }
  // The order matters as well: the status for the user comes first, then the machine-readable
  // capture mode.
  EXPECT_EQ(sys[0]["texts"][0],
            json::parse(tv::audio_wire::status_text("info", "Capturando áudio do sistema (sem app excluído)")));
  EXPECT_EQ(sys[0]["texts"][1], json::parse(R"({"excludesOwn":false,"mode":"exclude","type":"capture"})"));
  EXPECT_EQ(mixed[0]["texts"][0]["message"], "Excluindo áudio de game.exe e do Tellvane: misturando os outros apps");
  EXPECT_EQ(mixed[0]["texts"][1], json::parse(R"({"excludesOwn":false,"mode":"mix","type":"capture"})"));
  auto log = log_text();
  // The log shows which processes the mixer took in, so it proves the exclusion by name
  // independently of the sound.
  EXPECT_NE(log.find("Mistura de áudio: entrou music.exe (PID " + std::to_string(music.pid()) + ")"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("entrou game.exe"), std::string::npos);
}

TEST_F(CaptureRig, MixerHearsTheOthersAndNotTheExcludedApp) {
  tv::test::TonePlayer game(pulse, dir.path(), "game.exe", dir / "440.raw", true);
  tv::test::TonePlayer music(pulse, dir.path(), "music.exe", dir / "1000.raw", true);
  ASSERT_TRUE(pulse.wait_for_streams(2));
  // Of the three flags only `watch` is ever raised here, so it alone has to bring run_mixer back.
  std::atomic<bool> stop{false}, target{false}, watch{false};
  // Nothing is popped until the mixer has returned, so the queue must have room for every message
  // of the whole run.
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(100'000);
  std::uint64_t index = 0;
  // The excluded name differs in case from the player's "game.exe", so the test also covers
  // matching without regard to case.
  tv::loopback::MixerCall call{stop, target, watch, tx, index, "GAME.exe"};
  // run_mixer occupies the test's thread until a flag rises, hence a second thread to raise it
  // after four seconds of sound.
  std::thread raiser([&] {
    std::this_thread::sleep_for(4s);
    watch = true;
  });
  auto r = tv::mix::run_mixer(tv::mix::real_mix_env(), call);
  raiser.join();
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::int16_t> all;
  std::uint64_t expect = 0;
  for (;;) {
    auto p = rx.try_pop();
    if (p.status != tv::audio_wire::CaptureReceiver::Status::Item) break;
    auto v = tv::audio_wire::read_audio_frame(std::get<tv::audio_wire::Frame>(*p.item).bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first_frame, expect);
    expect += v->frame_count;
    for (std::size_t i = 0; i + 1 < v->sample_bytes.size(); i += 2)
      all.push_back(
          static_cast<std::int16_t>(static_cast<std::uint16_t>(v->sample_bytes[i] | (v->sample_bytes[i + 1] << 8))));
  }
  // The mixer's own frame counter must agree with the frames that really reached the queue.
  EXPECT_EQ(expect, index);
  // Four seconds are 192000 frames; the tolerance of 14400 frames is 0.3 seconds for starting and
  // stopping.
  EXPECT_NEAR(double(index), 4 * 48000.0, 0.3 * 48000.0);
  // The last second: music at full level, the game absent.
  ASSERT_GT(all.size(), 96000u);
  std::vector<std::int16_t> last(all.end() - 96000, all.end());
  EXPECT_GT(tone_level(last, 1000), 0.05);
  EXPECT_LT(tone_level(last, 440), 0.01);
}

TEST_F(CaptureRig, TheDefaultExclusionKeepsDiscordOutAlsoThroughALoopback) {
  // The page's default, "Discord.exe", names the Linux executable "Discord"; a loopback module
  // plays the speakers again on a headset.
  ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=headset rate=48000 channels=2"}));
  // This replay puts Discord's tone into a second stream that does not belong to Discord, so
  // excluding the application's own stream is not enough to keep the tone out.
  ASSERT_TRUE(pulse.pactl({"load-module", "module-loopback", "source=speakers.monitor sink=headset latency_msec=40"}));
  tv::test::TonePlayer discord(pulse, dir.path(), "Discord", dir / "440.raw", true);
  tv::test::TonePlayer music(pulse, dir.path(), "music.exe", dir / "1000.raw", true);
  // The two players and the loopback module's own stream.
  ASSERT_TRUE(pulse.wait_for_streams(3));
  auto source = std::make_shared<tv::loopback::LoopbackCaptureSource>();
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(100'000);
  auto h = source->start_capture_thread("Discord.exe", std::move(tx));
  Heard heard;
  // Asks for three seconds of sound (288000 values) and for the music in the last of them, so the
  // absence of the other tone is not judged on a capture that hears nothing.
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        heard.take(rx);
        return heard.sound.size() >= 96000 * 3 && tone_level(heard.tail(1), 1000) > 0.05;
      },
      15s));
  // One more second arrives, so the tail examined below is newer than the one that ended the wait.
  std::this_thread::sleep_for(1s);
  heard.take(rx);
  h.stop();
  EXPECT_TRUE(source->wait_idle(5s));
  EXPECT_LT(tone_level(heard.tail(1), 440), 0.01);
  const auto& texts = heard.texts;
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], tv::audio_wire::status_text(
                          "info", "Excluindo áudio de Discord.exe e do Tellvane: misturando os outros apps"));
  EXPECT_EQ(texts[1], R"({"excludesOwn":false,"mode":"mix","type":"capture"})");
}

TEST_F(CaptureRig, AnApplicationStartingLaterIsFollowed) {
  // Shared window of an application that is not running yet: silence, then its sound once it
  // starts (the watcher's event starts a new cycle).
  tv::process_watch::set_force_polling(false);
  auto source = std::make_shared<tv::loopback::LoopbackCaptureSource>();
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(100'000);
  auto h = source->start_capture_thread("", std::move(tx));
  // The PID is a made-up one and not that of the player started below, so the capture has to find
  // the application by its name.
  h.set_capture_target(tv::audio_ws::SharedWindowProcess{"late.exe", 999'999});
  // Gives the capture time to report that the application is missing before it appears; the order
  // of the texts below depends on it.
  std::this_thread::sleep_for(1s);
  tv::test::TonePlayer late(pulse, dir.path(), "late.exe", dir / "1000.raw", true);
  Heard heard;
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        heard.take(rx);
        return heard.sound.size() >= 48000 && tone_level(heard.tail(0.5), 1000) > 0.05;
      },
      15s));
  h.stop();
  EXPECT_TRUE(source->wait_idle(5s));
  // The frame numbers must run on without a gap from the silence into the sound, although the
  // capture changes its source in between.
  EXPECT_TRUE(heard.contiguous);
  const auto& texts = heard.texts;
  // Each phase sends a status and then a mode: 0 and 1 belong to the silence, 2 and 3 to the
  // running application. The mode at 1 is not checked here.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], tv::audio_wire::status_text("info", "late.exe não está rodando; sem áudio até ele abrir"));
  EXPECT_EQ(texts[2],
            tv::audio_wire::status_text("info", "Capturando só o áudio de late.exe (PID " + std::to_string(late.pid()) +
                                                    "), a janela compartilhada"));
  EXPECT_EQ(texts[3], R"({"excludesOwn":true,"mode":"include","type":"capture"})");
}

namespace {

// The window player (window_player.py) under an executable name of its own, as an application
// the user started: its window on the display, its tone played by itself (libpulse) or by a
// PipeWire-native player it starts (pw-cat).
struct WindowApp {
  // Owns the process: resetting it closes the application, which the test uses to make the window
  // and its sound go away.
  std::unique_ptr<tv::test::Process> p;
  std::int64_t window = 0;
  std::uint32_t pid = 0;
};

WindowApp open_window_app(const tv::test::PulseAudioDaemon& pulse, const std::string& display,
                          const std::filesystem::path& exe, double hz, const std::string& how) {
  tv::test::Process::Options o;
  o.env = pulse.client_env();
  o.env["DISPLAY"] = display;
  o.pipe_stdin = false;
  WindowApp a;
  a.p = std::make_unique<tv::test::Process>(
      std::vector<std::string>{exe.string(), TV_CAPTURE_TESTS_DIR "/window_player.py", "Player", std::to_string(hz),
                               how},
      o);
  auto line = a.p->read_stdout_line(15s);
  EXPECT_TRUE(line) << a.p->drain_stderr();
  if (line) {
    // The player prints one line with a word, the window, a second window number and its PID; the
    // first and third of these are read past. If no line came, `window` stays 0 and the caller's
    // assertion stops the test.
    std::istringstream in(*line);
    std::string word;
    std::int64_t frame = 0;
    in >> word >> a.window >> frame >> a.pid;
  }
  return a;
}

}  // namespace

// The parameter names the way the window's application plays its tone, and is passed on to the
// player script as its last argument.
class SharedWindowSound : public CaptureRig, public ::testing::WithParamInterface<std::string> {};

TEST_P(SharedWindowSound, OnlyTheWindowsApplicationThenSilenceWhileItIsClosed) {
  const std::string how = GetParam();
  if (how == "pw-cat" && pulse.kind() != tv::test::SoundServerKind::PipeWire)
    GTEST_SKIP() << "a PipeWire-native player needs PipeWire";
  tv::test::Xvfb x(true);
  ASSERT_TRUE(x.ok());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  // Another application plays its own tone all along.
  tv::test::TonePlayer music(pulse, dir.path(), "music.exe", dir / "440.raw", true);
  // The capture looks for the application by name, so the name carries this test's PID to keep an
  // unrelated process from being taken for it.
  std::string name = "player" + std::to_string(::getpid());
  auto exe = tv::test::copy_program("/usr/bin/python3.11", dir.path(), name);
  auto app = open_window_app(pulse, x.display(), exe, 1000, how);
  ASSERT_NE(app.window, 0);
  ASSERT_TRUE(pulse.wait_for_streams(2));

  auto source = std::make_shared<tv::loopback::LoopbackCaptureSource>();
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(100'000);
  auto h = source->start_capture_thread("", std::move(tx));
  // The page's `window` message, resolved as the connection does.
  auto target = tv::audio_ws::resolve_window_process(tv::win::process_queries(), app.window);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->exe_name, name);
  // With "pw-cat" the sound comes from a child of the window's process, so the target is the root
  // of a process tree and the capture has to cover its descendants.
  EXPECT_EQ(target->root_pid, app.pid);
  h.set_capture_target(target);
  Heard heard;
  // Judges the newest half second: the application's tone present and the other player's absent.
  // The size check keeps a short recording from deciding.
  auto only_window = [&] {
    heard.take(rx);
    auto t = heard.tail(0.5);
    return t.size() >= 48000 && tone_level(t, 1000) > 0.05 && tone_level(t, 440) < 0.01;
  };
  EXPECT_TRUE(tv::test::wait_until(only_window, 15s)) << log_text();

  // The application closes: silence at the real rate, and the Part's message.
  app.p.reset();
  // Demands 48000 samples that are exactly zero. They can only come from frames delivered after
  // the close, so this shows both that the stream keeps running and that the music does not leak
  // in.
  auto silent = [&] {
    heard.take(rx);
    auto t = heard.tail(0.5);
    return t.size() >= 48000 && std::all_of(t.begin(), t.end(), [](auto v) { return v == 0; });
  };
  EXPECT_TRUE(tv::test::wait_until(silent, 15s));
  // Searched for in the whole list, since the number of texts sent before the close is not fixed.
  EXPECT_NE(std::find(heard.texts.begin(), heard.texts.end(),
                      tv::audio_wire::status_text("info", name + " não está rodando; sem áudio até ele abrir")),
            heard.texts.end());
  // Opened again: its sound comes back, and nothing of the other application.
  auto again = open_window_app(pulse, x.display(), exe, 1000, how);
  // The tail was pure silence a moment ago, so passing again needs new sound from the reopened
  // application.
  EXPECT_TRUE(tv::test::wait_until(only_window, 15s)) << log_text();
  h.stop();
  EXPECT_TRUE(source->wait_idle(5s));
  // Covers sound, silence and sound again: the numbering never restarts or skips.
  EXPECT_TRUE(heard.contiguous);
}

INSTANTIATE_TEST_SUITE_P(Players, SharedWindowSound, ::testing::Values("pulse", "pw-cat"));

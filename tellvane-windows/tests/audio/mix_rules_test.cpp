// Rules of the application mixer and its session scan: jitter buffers (priming, overflow,
// underruns), summing, pacing and stall skips, statistics every 10 s, who is mixed, and the 30 s
// and 2 s blocks of the scan.
#include <gtest/gtest.h>

#include <thread>

#include "audio/mix.h"
#include "audio/fakes/capture_fakes.h"
#include "support/log_capture.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tv::fakes::FakeCapture;
using tv::fakes::FakeClock;
using tv::mix::MixSource;

namespace {

std::vector<std::uint8_t> pcm(std::size_t samples, std::int16_t v) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i < samples; ++i) {
    auto u = static_cast<std::uint16_t>(v);
    b.push_back(static_cast<std::uint8_t>(u & 0xFF));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return b;
}

std::int16_t sample_at(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
}

using tv::test::LogCapture;

}  // namespace

TEST(MixSources, OverflowAndPriming) {
  MixSource s;
  tv::mix::push_samples(s, pcm(1919, 1));
  EXPECT_FALSE(s.primed);
  tv::mix::push_samples(s, pcm(1, 1));
  EXPECT_TRUE(s.primed);

  MixSource at;  // exactly 120 ms stays
  tv::mix::push_samples(at, pcm(5760 * 2, 1));
  EXPECT_EQ(at.ring.size(), 11520u);
  EXPECT_EQ(at.dropped_frames, 0u);

  MixSource over;  // one frame more: the newest 20 ms remain
  auto b = pcm(5761 * 2, 1);
  auto tail = pcm(960 * 2, 9);
  std::copy(tail.begin(), tail.end(), b.end() - static_cast<std::ptrdiff_t>(tail.size()));
  tv::mix::push_samples(over, b);
  EXPECT_EQ(over.ring.size(), 1920u);
  EXPECT_EQ(over.dropped_frames, 4801u);
  EXPECT_EQ(over.max_backlog_frames, 5761u);
  EXPECT_EQ(over.arrived_frames, 5761u);
  EXPECT_TRUE(std::all_of(over.ring.begin(), over.ring.end(), [](auto v) { return v == 9; }));
}

TEST(MixSources, PrimingFollowsABurstyServer) {
  // A server that delivers 100 ms at once: once that is seen, the source waits for as much
  // before it takes part again, and keeps it without the 120 ms cut.
  std::unordered_map<std::uint32_t, MixSource> src;
  auto& m = src[1];
  tv::mix::push_samples(m, pcm(1920, 1));
  ASSERT_TRUE(m.primed);
  EXPECT_EQ(tv::mix::prime_frames(m), 960u);
  tv::mix::push_samples(m, pcm(9600, 1));  // 100 ms more while mixed
  EXPECT_EQ(tv::mix::prime_frames(m), 4800u);
  EXPECT_EQ(m.dropped_frames, 0u);
  tv::mix::mix_chunk(src, 5760);  // runs dry
  EXPECT_FALSE(m.primed);
  tv::mix::push_samples(m, pcm(9598, 1));
  EXPECT_FALSE(m.primed);  // one frame short of 100 ms
  tv::mix::push_samples(m, pcm(2, 1));
  EXPECT_TRUE(m.primed);
  // The next burst on top of what is buffered stays whole (200 ms, over the 120 ms rule).
  tv::mix::push_samples(m, pcm(9600, 1));
  EXPECT_EQ(m.ring.size(), 19200u);
  EXPECT_EQ(m.dropped_frames, 0u);
  // A backlog past both is cut to the priming.
  tv::mix::push_samples(m, pcm(2, 1));
  EXPECT_EQ(m.ring.size(), 9600u);
  // A longer burst raises it no further than 100 ms.
  tv::mix::push_samples(m, pcm(20000, 1));
  EXPECT_EQ(tv::mix::prime_frames(m), 4800u);
}

TEST(MixSources, ChunksSumClampAndRunDry) {
  std::unordered_map<std::uint32_t, MixSource> src;
  tv::mix::push_samples(src[1], pcm(2000, 32767));
  tv::mix::push_samples(src[2], pcm(1920, 32767));
  tv::mix::push_samples(src[3], pcm(1919, 5));  // not primed: keeps filling, contributes nothing
  auto out = tv::mix::mix_chunk(src, 1000);     // 2000 samples
  ASSERT_EQ(out.size(), 4000u);
  EXPECT_EQ(sample_at(out, 0), 32767);  // clamped, not wrapped
  EXPECT_EQ(sample_at(out, 1919), 32767);
  EXPECT_EQ(sample_at(out, 1920), 32767);  // source 1 alone
  EXPECT_EQ(src[1].underruns, 0u);         // exactly enough: dry without an underrun
  EXPECT_FALSE(src[1].primed);
  EXPECT_EQ(src[2].underruns, 1u);  // ran dry in the middle of the chunk
  EXPECT_FALSE(src[2].primed);
  EXPECT_EQ(src[3].ring.size(), 1919u);

  std::unordered_map<std::uint32_t, MixSource> neg;
  tv::mix::push_samples(neg[1], pcm(1920, -32768));
  tv::mix::push_samples(neg[2], pcm(1920, -32768));
  EXPECT_EQ(sample_at(tv::mix::mix_chunk(neg, 10), 0), -32768);
}

TEST(MixCore, MessagesPacingStallsAndStatistics) {
  LogCapture log;
  FakeClock clock;
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(1'000'000);
  std::uint64_t index = 1000;  // continues from what the capture loop sent before
  tv::mix::MixCore core(clock, tx, index);

  // A source with 10 ms of sound per 5 ms tick at first, then nothing (it runs dry).
  int reads = 0;
  auto source = [&] { return std::make_unique<FakeCapture>(std::deque<FakeCapture::Read>{}, [&] { ++reads; }); };
  EXPECT_TRUE(core.handle(tv::mix::NewSource{7, "music.exe", source()}));
  EXPECT_FALSE(core.handle(tv::mix::NewSource{7, "music.exe", source()}));  // already mixed
  EXPECT_TRUE(core.handle(tv::mix::NewSource{8, "game.exe", source()}));
  EXPECT_EQ(core.keys(), (std::set<std::uint32_t>{7, 8}));
  // Same pid under another name: a reused id, the old source goes.
  EXPECT_TRUE(core.handle(tv::mix::Sessions{{{7, "music.exe"}, {8, "other.exe"}}}));
  EXPECT_EQ(core.keys(), (std::set<std::uint32_t>{7}));

  // Silence at the real-time rate: 240 frames per 5 ms tick.
  for (int i = 0; i < 4; ++i) {
    clock.sleep_for(5ms);
    core.read_mix_and_report();
  }
  EXPECT_EQ(core.produced_frames(), 960u);
  EXPECT_EQ(index, 1960u);
  std::uint64_t expect = 1000;
  for (;;) {
    auto p = rx.try_pop();
    if (p.status != tv::audio_wire::CaptureReceiver::Status::Item) break;
    auto v = tv::audio_wire::read_audio_frame(std::get<tv::audio_wire::Frame>(*p.item).bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first_frame, expect);
    EXPECT_EQ(v->frame_count, 240u);
    expect += v->frame_count;
  }

  // A source with underruns gets one warning per 10 s period; a clean one none.
  auto& m = core.sources().at(7);
  tv::mix::push_samples(m, pcm(1920, 100));
  clock.sleep_for(5ms);
  core.read_mix_and_report();  // 240 frames taken from 960: still primed
  EXPECT_EQ(m.underruns, 0u);
  for (int i = 0; i < 4; ++i) {
    clock.sleep_for(5ms);
    core.read_mix_and_report();
  }
  EXPECT_EQ(m.underruns, 0u);  // the fourth chunk took exactly the rest
  tv::mix::push_samples(m, pcm(2000, 100));
  for (int i = 0; i < 5; ++i) {
    clock.sleep_for(5ms);
    core.read_mix_and_report();
  }
  EXPECT_EQ(m.underruns, 1u);
  clock.sleep_for(10s);  // a stall of 10 s: one statistics line, the gap skipped in the index
  std::uint64_t before = index;
  std::size_t queued = rx.size();
  core.read_mix_and_report();
  EXPECT_EQ(rx.size(), queued);  // nothing built for the stall
  EXPECT_GE(index - before, 10u * 48000u);
  EXPECT_EQ(log.count("Mistura de áudio: music.exe (PID 7) em 10 s: chegaram 40 ms, descartados 0 ms, ficou sem dados "
                      "1 vez(es), acúmulo máximo 20 ms"),
            1u)
      << log.text();
  EXPECT_EQ(m.underruns, 0u);
  EXPECT_EQ(m.arrived_frames, 0u);
  for (int i = 0; i < 2100; ++i) {  // another 10.5 s, clean: no second line
    clock.sleep_for(5ms);
    core.read_mix_and_report();
  }
  EXPECT_EQ(log.count("Mistura de áudio: music.exe (PID 7) em"), 1u);

  // A read error drops the source.
  core.handle(
      tv::mix::NewSource{9, "broken.exe", std::make_unique<FakeCapture>(std::deque<FakeCapture::Read>{{{}, true}})});
  clock.sleep_for(5ms);
  EXPECT_TRUE(core.read_mix_and_report());
  EXPECT_EQ(core.keys(), (std::set<std::uint32_t>{7}));
  EXPECT_NE(log.text().find("Mistura de áudio: erro lendo broken.exe (PID 9), refazendo: falhou"), std::string::npos);
  EXPECT_TRUE(core.handle(tv::mix::Sessions{}));  // an empty list removes everyone
  EXPECT_TRUE(core.keys().empty());
  EXPECT_NE(log.text().find("Mistura de áudio: saiu music.exe (PID 7)"), std::string::npos);
}

// ---- Who is mixed ----

TEST(MixScan, EligibleProcesses) {
  LogCapture log;
  const std::uint32_t own = 100;
  // 1 init; 10 desktop shell (plays) starts the host 100 and a launcher 20; the launcher starts
  // the excluded game (two processes, names in other case) and the game a child 31 with its own
  // session; 40 a browser with a child 41, both playing; 50 an app whose pid has gone; 60..79
  // twenty small apps.
  std::vector<tv::win::ProcessEntry> e = {{1, 0, "init"},         {10, 1, "desktop"},     {own, 10, "tellvane_windows"},
                                          {110, own, "chromium"}, {111, 110, "chromium"}, {20, 10, "launcher"},
                                          {30, 20, "Game.exe"},   {32, 20, "GAME.EXE"},   {31, 30, "helper"},
                                          {40, 1, "browser"},     {41, 40, "browser"}};
  for (std::uint32_t p = 60; p < 80; ++p) e.push_back({p, 1, "app" + std::to_string(p)});
  auto map = tv::win::process_map(e);
  auto browsers = tv::win::webview2_browser_pids(map, own, 110);
  tv::mix::SessionScan scan("game.exe");
  std::vector<std::uint32_t> sessions = {10, 30, 31, 32, 111, own, 20, 41, 40, 50};
  for (std::uint32_t p = 60; p < 80; ++p) sessions.push_back(p);
  auto list = scan.eligible(sessions, map, browsers);
  std::vector<std::uint32_t> pids;
  for (auto& [p, n] : list) pids.push_back(p);
  // 40 only (41 is inside it), then the small apps up to sixteen in all.
  std::vector<std::uint32_t> expect = {40};
  for (std::uint32_t p = 60; p < 75; ++p) expect.push_back(p);
  EXPECT_EQ(pids, expect);
  EXPECT_EQ(list[0].second, "browser");
  // The desktop and the launcher sit above an excluded tree: said once per process.
  (void)scan.eligible(sessions, map, browsers);
  EXPECT_EQ(
      log.count("Mistura de áudio: desktop (PID 10) fica de fora, o Tellvane ou game.exe roda dentro da árvore dele"),
      1u);
  EXPECT_EQ(log.count("Mistura de áudio: launcher (PID 20) fica de fora"), 1u);
  EXPECT_EQ(log.count("(PID 31)"), 0u);  // inside the game: silently out

  // When one of the sixteen goes, the next in order takes its place.
  sessions.erase(std::find(sessions.begin(), sessions.end(), 61u));
  auto after = scan.eligible(sessions, map, browsers);
  ASSERT_EQ(after.size(), 16u);
  EXPECT_EQ(after.back().first, 75u);
  // Nobody outside the excluded trees: empty.
  EXPECT_TRUE(scan.eligible({30, 31, own, 111}, map, browsers).empty());
}

namespace {

// Runs scan passes on the test thread with a fake clock until `seconds` of fake time pass.
struct ScanRun {
  FakeClock clock;
  std::vector<std::uint32_t> sessions = {60, 61};
  std::function<tv::Result<tv::loopback::CapturePtr>(std::uint32_t)> activate;
  std::vector<std::pair<std::uint32_t, std::chrono::microseconds>> tries;
  std::shared_ptr<tv::mix::ActiveSources> active = std::make_shared<tv::mix::ActiveSources>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<tv::mix::ScanQueue> queue = std::make_shared<tv::mix::ScanQueue>();

  void run(std::chrono::seconds until) {
    tv::mix::MixEnv env;
    env.clock = &clock;
    env.session_pids = [this] { return tv::Result<std::vector<std::uint32_t>>(sessions); };
    env.activate = [this](std::uint32_t p) {
      tries.emplace_back(p, clock.elapsed());
      return activate(p);
    };
    env.process_map = [] {
      return tv::win::process_map({{1, 0, "init"}, {60, 1, "a.exe"}, {61, 1, "b.exe"}, {62, 1, "c.exe"}});
    };
    env.browser_pids = [](const tv::win::ProcessMap&) { return std::vector<std::uint32_t>{100}; };
    clock.on_sleep = [this, until] {
      if (clock.elapsed() >= until) *stop = true;
    };
    tv::mix::scan_audio_sessions(env, "game.exe", sessions, active, stop, queue);
  }
  std::vector<std::chrono::microseconds> tries_of(std::uint32_t p) {
    std::vector<std::chrono::microseconds> t;
    for (auto& [q, at] : tries)
      if (q == p) t.push_back(at);
    return t;
  }
};

}  // namespace

TEST(MixScan, FailedPidsWaitThirtySecondsStartedOnesTwo) {
  LogCapture log;
  ScanRun r;
  r.activate = [](std::uint32_t p) -> tv::Result<tv::loopback::CapturePtr> {
    if (p == 60) return tv::err("recusado");
    return tv::loopback::CapturePtr(std::make_unique<FakeCapture>());
  };
  r.run(40s);
  // 60 fails at 0 s and is tried again in the first pass 30 s or more later.
  auto t60 = r.tries_of(60);
  ASSERT_EQ(t60.size(), 2u);
  EXPECT_EQ(t60[0], 0us);
  EXPECT_GE(t60[1], 30s);
  EXPECT_LT(t60[1], 32s);
  // 61 was started but the mixer never listed it: started again only once its 2 s are over.
  auto t61 = r.tries_of(61);
  ASSERT_GE(t61.size(), 10u);
  for (std::size_t i = 1; i < t61.size(); ++i) {
    EXPECT_GE(t61[i] - t61[i - 1], 2s);
    EXPECT_LT(t61[i] - t61[i - 1], 3s + 100ms);
  }
  EXPECT_NE(log.text().find("Mistura de áudio: não deu para capturar a.exe (PID 60): recusado"), std::string::npos);

  // Messages of a pass: the list first, then one NewSource per capture started.
  auto msgs = r.queue->take_all();
  ASSERT_GE(msgs.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<tv::mix::Sessions>(msgs[0]));
  EXPECT_EQ(std::get<tv::mix::Sessions>(msgs[0]).list,
            (std::vector<std::pair<std::uint32_t, std::string>>{{60, "a.exe"}, {61, "b.exe"}}));
  ASSERT_TRUE(std::holds_alternative<tv::mix::NewSource>(msgs[1]));
  EXPECT_EQ(std::get<tv::mix::NewSource>(msgs[1]).pid, 61u);
}

TEST(MixScan, MixedPidsAreSkippedAndTheStopFlagIsSeenBeforeEachActivation) {
  ScanRun r;
  r.active->pids = {60};
  r.activate = [&](std::uint32_t) -> tv::Result<tv::loopback::CapturePtr> {
    *r.stop = true;  // the mixer leaves while this activation runs
    return tv::loopback::CapturePtr(std::make_unique<FakeCapture>());
  };
  r.sessions = {60, 61, 62};
  r.run(10s);
  ASSERT_EQ(r.tries.size(), 1u);  // 62 is not started once the stop is seen
  EXPECT_EQ(r.tries[0].first, 61u);

  // A mixer that has gone ends the scan quietly.
  ScanRun gone;
  gone.queue->close_receiver();
  gone.activate = [](std::uint32_t) { return tv::Result<tv::loopback::CapturePtr>(tv::err("x")); };
  gone.run(10s);
  EXPECT_TRUE(gone.tries.empty());
}

TEST(Mixer, StartFailuresAndExit) {
  FakeClock clock;
  std::atomic<bool> stop{false}, target{false}, watch{false};
  auto [tx, rx] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(1'000'000);
  std::uint64_t index = 0;
  tv::loopback::MixerCall call{stop, target, watch, tx, index, "game.exe"};

  tv::mix::MixEnv env;
  env.clock = &clock;
  env.session_pids = [] { return tv::Result<std::vector<std::uint32_t>>(tv::err("sem servidor de som (0x00000006)")); };
  auto r = tv::mix::run_mixer(env, call);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sem servidor de som (0x00000006)");

  env.session_pids = [] { return tv::Result<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{}); };
  env.fail_scan_spawn = true;
  r = tv::mix::run_mixer(env, call);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(0x80004005)"), std::string::npos);
  EXPECT_EQ(index, 0u);

  // Running: silence at the real-time rate until a flag is raised; the scan has ended by then.
  env.fail_scan_spawn = false;
  tv::loopback::Clock& real = tv::loopback::real_clock();
  env.clock = &real;
  env.process_map = [] { return tv::win::ProcessMap{}; };
  env.browser_pids = [](const tv::win::ProcessMap&) { return std::vector<std::uint32_t>{1}; };
  env.activate = [](std::uint32_t) { return tv::Result<tv::loopback::CapturePtr>(tv::err("x")); };
  std::thread raiser([&] {
    std::this_thread::sleep_for(500ms);
    watch = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  r = tv::mix::run_mixer(env, call);
  auto took = std::chrono::steady_clock::now() - t0;
  raiser.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(took, 1500ms);
  EXPECT_NEAR(double(index), 0.5 * 48000, 0.2 * 48000);
}

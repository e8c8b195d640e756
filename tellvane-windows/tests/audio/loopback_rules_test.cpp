// Rules of the capture loop and the capture threads on a fake clock and scripted captures:
// back-off and give-up, silence filling, chunking, the choice of mode, one capture at a time.
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_wire.h"
#include "audio/loopback.h"
#include "audio/fakes/capture_fakes.h"
#include "support/log_capture.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tv::fakes::FakeCapture;
using tv::fakes::FakeClock;
using tv::loopback::ActivateRequest;
using tv::loopback::CapturePtr;

namespace {

// Pids of the host and of its web view's browser process. World places 110 below 100 in the
// process tree, so leaving out the tree of 110 removes only the web view, while capturing the tree
// of 100 would take the web view along unless it is excluded separately.
constexpr std::uint32_t kOwn = 100, kBrowser = 110;

// What drain took off the queue. Frames and texts go into separate lists, each in queue order, so
// a test can check the order within one list but not between a frame and a text.
struct Got {
  struct F {
    std::uint64_t first;
    std::size_t frames;
    bool silent;
  };
  std::vector<F> frames;
  std::vector<std::string> texts;
  bool gave_up = false;
  bool closed = false;
};

// Pops without waiting until the queue is empty or closed, so it belongs after the loop has
// returned; items sent later would be missed. An item that is neither a frame nor a text is taken
// as the give-up mark.
Got drain(tv::audio_wire::CaptureReceiver& rx) {
  Got g;
  for (;;) {
    auto p = rx.try_pop();
    if (p.status == tv::audio_wire::CaptureReceiver::Status::Closed) {
      g.closed = true;
      break;
    }
    if (p.status == tv::audio_wire::CaptureReceiver::Status::Empty) break;
    if (auto* f = std::get_if<tv::audio_wire::Frame>(&*p.item)) {
      auto v = tv::audio_wire::read_audio_frame(f->bytes);
      EXPECT_TRUE(v.has_value());
      // Silence means that every byte is zero, so scripted sound must hold something else;
      // bytes_of fills with 1 for this reason.
      bool silent = std::all_of(v->sample_bytes.begin(), v->sample_bytes.end(), [](auto b) { return b == 0; });
      g.frames.push_back({v->first_frame, v->frame_count, silent});
    } else if (auto* t = std::get_if<tv::audio_wire::Text>(&*p.item)) {
      g.texts.push_back(t->text);
    } else {
      g.gave_up = true;
    }
  }
  return g;
}

using tv::test::LogCapture;

// A world of processes and captures around one capture loop.
struct World {
  FakeClock clock;
  std::optional<std::uint32_t> root;  // what find_root_process finds
  bool target_alive = true;           // pid_has_exe_name
  std::vector<ActivateRequest> requests;
  std::vector<std::chrono::microseconds> times;
  // Fails until a test replaces it, which gives the back-off test its unbroken series of failures.
  std::function<tv::Result<CapturePtr>(const ActivateRequest&)> activate = [](const ActivateRequest&) {
    return tv::Result<CapturePtr>(tv::err("falhou"));
  };
  std::function<tv::Result<void>(tv::loopback::MixerCall&)> mixer = [](tv::loopback::MixerCall&) {
    return tv::Result<void>(tv::err("sem sessões"));
  };
  std::vector<std::string> watched;

  // The callbacks keep a pointer to this World and read its fields when they are called, not when
  // the environment is built. A test can therefore change root or target_alive in the middle of a
  // run, but the World must stay in place until the loop returns.
  tv::loopback::LoopEnv env() {
    tv::loopback::LoopEnv e;
    e.clock = &clock;
    e.own_pid = kOwn;
    e.activate = [this](const ActivateRequest& r) {
      requests.push_back(r);
      // Taken before the activation runs, so the difference between two entries is exactly the
      // wait between two attempts, even when the activation itself moves the clock.
      times.push_back(clock.elapsed());
      return activate(r);
    };
    e.find_root_process = [this](const std::string&) { return root; };
    e.pid_has_exe_name = [this](std::uint32_t, const std::string&) { return target_alive; };
    e.process_map = [] {
      return tv::win::process_map(
          {{1, 0, "init"}, {kOwn, 1, "tellvane_windows"}, {kBrowser, kOwn, "chromium"}, {500, 1, "game.exe"}});
    };
    e.browser_pids = [](const tv::win::ProcessMap& m) { return tv::win::webview2_browser_pids(m, kOwn, kBrowser); };
    // Records the name and hands back no watcher, so the loop has to cope with a null one. Tests
    // that need to raise the change flag replace this callback and keep the flag.
    e.start_watch = [this](const std::string& n,
                           std::shared_ptr<std::atomic<bool>>) -> std::unique_ptr<tv::loopback::Watch> {
      watched.push_back(n);
      return nullptr;
    };
    e.run_mixer = [this](tv::loopback::MixerCall& c) { return mixer(c); };
    return e;
  }
};

// The state that outlives one run of the loop: the control, the queue and the running frame index,
// which the loop advances by reference. The queue is far larger than the output of these tests, so
// a missing item is not explained by a full queue.
struct Runner {
  tv::audio_ws::CaptureControl control{""};
  std::pair<tv::audio_wire::CaptureSender, tv::audio_wire::CaptureReceiver> q =
      tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(1'000'000);
  std::uint64_t index = 0;
  tv::loopback::LoopResult go(World& w) {
    auto env = w.env();
    return tv::loopback::run_loopback_capture(env, control, q.first, index);
  }
};

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t v = 1) { return std::vector<std::uint8_t>(n, v); }

}  // namespace

// World's default activation fails each time, and the waits total 1+2+4+8+16+30+30 = 91 s, all of
// it on the fake clock.
TEST(AppCaptureLoop, BackOffThenGiveUpAtTheEighthFailure) {
  LogCapture log;
  World w;
  Runner r;
  auto res = r.go(w);
  EXPECT_EQ(res.outcome, tv::loopback::LoopOutcome::GaveUp);
  ASSERT_EQ(w.times.size(), 8u);
  // Eight attempts leave seven gaps. The wait doubles from 1 s, and the sixth would be 32 s but is
  // held at 30 s. No wait follows the eighth failure, because the loop ends there.
  std::vector<long> waits;
  for (std::size_t i = 1; i < w.times.size(); ++i)
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(w.times[i] - w.times[i - 1]).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(w.requests[0].pid, kBrowser);  // system sound without the web view
  // With include_tree false the pid names the tree to leave out, so this request asks for
  // everything except the browser process.
  EXPECT_FALSE(w.requests[0].include_tree);
  EXPECT_EQ(w.requests[0].buffer_duration, 200'000);

  auto g = drain(r.q.second);
  // The choice is said once, then one error per failure.
  ASSERT_EQ(g.texts.size(), 9u);
  EXPECT_EQ(g.texts[0], tv::audio_wire::status_text("info", "Capturando áudio do sistema (sem app excluído)"));
  // The eighth failure sends its error text as well, so the user side sees 1 choice plus 8 errors.
  // No text about a running capture appears, since no activation succeeded.
  for (std::size_t i = 1; i < 9; ++i)
    EXPECT_EQ(g.texts[i], tv::audio_wire::status_text("error", "Falha ao iniciar captura de áudio: falhou"));
  auto t = log.text();
  EXPECT_NE(
      t.find("[ERROR][v" + tv::log::version() + "] Falha ao iniciar captura (PID 110): falhou; nova tentativa em 1s"),
      std::string::npos);
  EXPECT_NE(
      t.find("[WARN][v" + tv::log::version() + "] Captura de áudio falhou de novo (2 de 8); nova tentativa em 2s"),
      std::string::npos);
  EXPECT_NE(t.find("Captura de áudio falhou de novo (7 de 8); nova tentativa em 30s"), std::string::npos);
  EXPECT_NE(t.find("[ERROR][v" + tv::log::version() +
                   "] Captura de áudio falhou 8 vezes seguidas (PID 110): falhou; desistindo"),
            std::string::npos);
  // The last failure gets the giving-up line instead of the retry line, which would announce a
  // wait that does not come.
  EXPECT_EQ(t.find("(8 de 8)"), std::string::npos);
}

// Five activations: failures at 0 s and 1 s, a success at 1.5 s whose stream breaks at once, then
// two failures 1 s apart. The fifth raises the stop flag, so the result is Stopped and not GaveUp.
TEST(AppCaptureLoop, TargetChangeCutsTheWaitShortAndRecoveryResetsTheSeries) {
  LogCapture log;
  World w;
  Runner r;
  int calls = 0;
  w.activate = [&](const ActivateRequest&) -> tv::Result<CapturePtr> {
    ++calls;
    if (calls == 3) {
      // Back after two failures; the stream then ends with a read error.
      std::deque<FakeCapture::Read> reads;
      // No bytes and the failure flag set: the first read reports an error, which ends the stream
      // and sends the loop back to activation.
      reads.push_back({{}, true});
      return CapturePtr(std::make_unique<FakeCapture>(std::move(reads)));
    }
    if (calls == 5) r.control.stop_requested = true;
    return tv::err("falhou");
  };
  // During the second wait (2 s), a new excluded app arrives after 500 ms.
  w.clock.on_sleep = [&] {
    // The check for an empty name makes the change happen once. The exact 500 ms expected below
    // also needs the loop to sleep in short steps and look at the target between them, not sleep
    // the 2 s in one go.
    if (calls == 2 && w.clock.elapsed() >= w.times[1] + 500ms && r.control.excluded_app().empty())
      r.control.set_excluded_app("novo.exe");
  };
  auto res = r.go(w);
  EXPECT_EQ(res.outcome, tv::loopback::LoopOutcome::Stopped);
  ASSERT_EQ(w.times.size(), 5u);
  EXPECT_EQ(w.times[1] - w.times[0], 1s);
  EXPECT_EQ(w.times[2] - w.times[1], 500ms);  // cut short by the target change
  // After the recovery the next series starts again at 1 s.
  EXPECT_EQ(w.times[4] - w.times[3], 1s);
  auto t = log.text();
  EXPECT_NE(t.find("Captura de áudio voltou depois de 2 falha(s)"), std::string::npos);
  EXPECT_NE(t.find("Erro lendo captura, reiniciando: falhou"), std::string::npos);
  EXPECT_NE(t.find("novo.exe não está rodando; capturando áudio do sistema"), std::string::npos);
  // One entry although three activations ran with this name: the watch is kept across retries and
  // started again only for a new choice. The first two attempts had no name to watch.
  EXPECT_EQ(w.watched, (std::vector<std::string>{"novo.exe"}));
}

TEST(AppCaptureLoop, SilenceFillAfterSixtyMillisecondsAndChunking) {
  World w;
  Runner r;
  int reads = 0;
  std::vector<std::size_t> frames_after_read;
  // Each read takes 1 ms of fake time and delivers nothing, except read 100 (a burst of 50 000
  // bytes); after a 5 s stall at read 150, the loop stops at read 152.
  w.activate = [&](const ActivateRequest&) -> tv::Result<CapturePtr> {
    std::deque<FakeCapture::Read> script;
    for (int i = 1; i <= 200; ++i) script.push_back({i == 100 ? bytes_of(50'000) : std::vector<std::uint8_t>{}, false});
    // The callback runs once per read and is the only thing that moves the clock while the stream
    // is open, so the read count doubles as a clock in milliseconds up to read 149.
    return CapturePtr(std::make_unique<FakeCapture>(std::move(script), [&] {
      ++reads;
      w.clock.advance(reads == 150 ? 5s : 1ms);
      if (reads == 152) r.control.stop_requested = true;
    }));
  };
  auto res = r.go(w);
  EXPECT_EQ(res.outcome, tv::loopback::LoopOutcome::Stopped);
  auto g = drain(r.q.second);
  ASSERT_GE(g.frames.size(), 5u);
  // Reads 1..59 (59 ms): nothing; read 60: the whole 60 ms gap at once.
  EXPECT_EQ(g.frames[0].first, 0u);
  // 60 ms at 48 frames per ms is 2880 frames, sent as one frame block that starts at index 0.
  EXPECT_EQ(g.frames[0].frames, 2880u);
  EXPECT_TRUE(g.frames[0].silent);
  // Then the gap is filled as it grows: 48 frames per ms up to read 99.
  std::size_t i = 1;
  std::uint64_t expect = 2880;
  // Stops at the first block with sound, which is the start of the burst, and leaves i pointing at
  // it for the checks that follow.
  for (; i < g.frames.size() && g.frames[i].silent; ++i) {
    EXPECT_EQ(g.frames[i].first, expect);
    EXPECT_EQ(g.frames[i].frames, 48u);
    expect += g.frames[i].frames;
  }
  // 2880 frames for the first 60 ms plus 39 fills of 48 make 4752. The millisecond of read 100
  // gets no silence, because data arrived in it.
  EXPECT_EQ(expect, 99u * 48u);
  // The burst: 19 200, 19 200 and 11 600 bytes, consecutive.
  ASSERT_GE(g.frames.size(), i + 3);
  // A frame is 4 bytes, so 50 000 bytes are 12 500 frames. A block holds at most 4800 frames (19
  // 200 bytes, 100 ms), which gives 4800 + 4800 + 2900.
  EXPECT_EQ(g.frames[i].frames, 4800u);
  EXPECT_EQ(g.frames[i + 1].frames, 4800u);
  EXPECT_EQ(g.frames[i + 2].frames, 2900u);
  EXPECT_EQ(g.frames[i].first, expect);
  EXPECT_EQ(g.frames[i + 1].first, expect + 4800);
  EXPECT_EQ(g.frames[i + 2].first, expect + 9600);
  expect += 12'500;
  // Reads 101..149 add 49 ms, not yet 60: no silence. Read 150 stalls 5 s: the gap (5.05 s) is
  // not built as frames but skipped in the index.
  i += 3;
  ASSERT_LT(i, g.frames.size());
  // The gap runs from the burst: 49 ms plus 5 s is 5049 ms, or 242 352 frames, just above the 240
  // 000 asked for here.
  EXPECT_GT(g.frames[i].first, expect + 5 * 48'000);  // a jump, as a drop looks
  std::size_t built = 0;
  for (std::size_t k = i; k < g.frames.size(); ++k) built += g.frames[k].frames;
  // Less than 100 ms of frames may follow the stall. Building the whole gap would put about 5 s of
  // old silence in the queue ahead of live sound.
  EXPECT_LT(built, 4800u);
  // The index ends right after the last block sent, so whatever writes next with the same counter
  // continues without an overlap.
  EXPECT_EQ(r.index, g.frames.back().first + g.frames.back().frames);
}

TEST(AppCaptureLoop, ModeChoice) {
  // One row sets the shared window, the excluded name and what the process lookups answer, then
  // gives the first status text, the capture text and the activated pid. With include true that
  // pid is the tree to capture, with false the tree to leave out.
  struct Case {
    const char* what;
    std::optional<tv::audio_ws::SharedWindowProcess> target;
    std::string excluded;
    std::optional<std::uint32_t> root;
    bool target_alive;
    bool mixer_fails;
    std::string first_text;    // status text message
    std::string capture_text;  // capture text
    std::uint32_t pid;         // activated
    bool include;
  } cases[] = {
      {"window", tv::audio_ws::SharedWindowProcess{"game.exe", 500}, "", std::nullopt, true, false,
       "Capturando só o áudio de game.exe (PID 500), a janela compartilhada",
       R"({"excludesOwn":true,"mode":"include","type":"capture"})", 500, true},
      {"window, other instance", tv::audio_ws::SharedWindowProcess{"game.exe", 400}, "", 500u, false, false,
       "Capturando só o áudio de game.exe (PID 500), a janela compartilhada",
       R"({"excludesOwn":true,"mode":"include","type":"capture"})", 500, true},
      {"own tree", tv::audio_ws::SharedWindowProcess{"tellvane_windows", kOwn}, "", std::nullopt, true, false,
       "Capturando só o áudio de tellvane_windows (PID 100), a janela compartilhada",
       R"({"excludesOwn":true,"mode":"include","type":"capture"})", kOwn, true},
      {"above the host", tv::audio_ws::SharedWindowProcess{"init", 1}, "", std::nullopt, true, false,
       "Capturando só o áudio de init (PID 1), a janela compartilhada",
       R"({"excludesOwn":false,"mode":"include","type":"capture"})", 1, true},
      {"mix fails", std::nullopt, "game.exe", 500u, true, true,
       "Excluindo áudio de game.exe e do Tellvane: misturando os outros apps",
       R"({"excludesOwn":true,"mode":"mix","type":"capture"})", 500, false},
      {"excluded not running", std::nullopt, "game.exe", std::nullopt, true, false,
       "game.exe não está rodando; capturando áudio do sistema",
       R"({"excludesOwn":true,"mode":"exclude","type":"capture"})", kBrowser, false},
      {"invalid name", std::nullopt, "it's.exe", std::nullopt, true, false,
       "Capturando áudio do sistema (sem app excluído)", R"({"excludesOwn":true,"mode":"exclude","type":"capture"})",
       kBrowser, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new World and Runner per row, so no text, request or stop flag carries over from the row
    // before.
    World w;
    Runner r;
    r.control.set_capture_target(c.target);
    r.control.set_excluded_app(c.excluded);
    w.root = c.root;
    w.target_alive = c.target_alive;
    w.activate = [&](const ActivateRequest&) -> tv::Result<CapturePtr> {
      // The first read raises the stop flag, so each row ends after a single activation and its
      // request can be checked as the only one.
      return CapturePtr(std::make_unique<FakeCapture>(std::deque<FakeCapture::Read>{}, [&] {
        w.clock.advance(20ms);
        r.control.stop_requested = true;
      }));
    };
    int mixer_calls = 0;
    w.mixer = [&](tv::loopback::MixerCall&) -> tv::Result<void> {
      ++mixer_calls;
      return tv::err("sem sessões");
    };
    r.go(w);
    auto g = drain(r.q.second);
    ASSERT_FALSE(g.texts.empty());
    EXPECT_EQ(g.texts[0], tv::audio_wire::status_text("info", c.first_text));
    ASSERT_EQ(w.requests.size(), 1u);
    EXPECT_EQ(w.requests[0].pid, c.pid);
    EXPECT_EQ(w.requests[0].include_tree, c.include);
    // Excluding a running app tries the mixer first. When that fails, the loop falls back to
    // leaving out the tree of 500 alone, and the second capture text says excludesOwn false
    // because the host's own sound is then part of the capture.
    if (c.mixer_fails) {
      EXPECT_EQ(mixer_calls, 1);
      ASSERT_GE(g.texts.size(), 4u);
      EXPECT_EQ(g.texts[1], c.capture_text);
      EXPECT_EQ(g.texts[2], tv::audio_wire::status_text("info", "Excluindo áudio de game.exe (PID 500)"));
      EXPECT_EQ(g.texts[3], R"({"excludesOwn":false,"mode":"exclude","type":"capture"})");
    } else {
      EXPECT_EQ(mixer_calls, 0);
      ASSERT_GE(g.texts.size(), 2u);
      EXPECT_EQ(g.texts[1], c.capture_text);
    }
    // Capturing the host's own tree keeps its web view out, as exclude mode does.
    bool own = c.include && c.pid == kOwn;
    // Only the row that captures pid 100 needs the extra exclusion. The row for pid 1 also
    // contains the host but asks for no exclusion, which is why its capture text says excludesOwn
    // false.
    EXPECT_EQ(w.requests[0].also_excluded, own ? std::vector<std::uint32_t>{kBrowser} : std::vector<std::uint32_t>{});
  }
}

// The window's process is gone and no other instance is found, so the loop has nothing to
// activate. It must still send silence at the pace of the clock, and must not fall back to system
// sound, which would share more than the chosen window.
TEST(AppCaptureLoop, NotRunningSendsRealTimeSilenceUntilTheAppStarts) {
  LogCapture log;
  World w;
  Runner r;
  r.control.set_capture_target(tv::audio_ws::SharedWindowProcess{"game.exe", 500});
  w.target_alive = false;
  std::shared_ptr<std::atomic<bool>> changed;
  auto env = w.env();
  // Keeps the loop's own change flag so that the test can play the watcher. The environment is
  // built here and passed directly, since Runner::go would make a fresh one without this
  // replacement.
  env.start_watch = [&](const std::string&,
                        std::shared_ptr<std::atomic<bool>> f) -> std::unique_ptr<tv::loopback::Watch> {
    changed = f;
    return nullptr;
  };
  // After 1 s the application starts (the watcher raises its flag); the next cycle captures it.
  w.clock.on_sleep = [&] {
    // root must be set before the flag is raised, because the flag makes the loop look the process
    // up again. The test on root lets this happen once.
    if (w.clock.elapsed() >= 1s && !w.root) {
      w.root = 500;
      *changed = true;
    }
  };
  w.activate = [&](const ActivateRequest&) -> tv::Result<CapturePtr> {
    r.control.stop_requested = true;
    return tv::err("falhou");
  };
  tv::loopback::run_loopback_capture(env, r.control, r.q.first, r.index);
  auto g = drain(r.q.second);
  ASSERT_GE(g.texts.size(), 2u);
  EXPECT_EQ(g.texts[0], tv::audio_wire::status_text("info", "game.exe não está rodando; sem áudio até ele abrir"));
  EXPECT_EQ(g.texts[1], R"({"excludesOwn":true,"mode":"include","type":"capture"})");
  std::uint64_t total = 0;
  for (auto& f : g.frames) {
    EXPECT_EQ(f.first, total);
    EXPECT_TRUE(f.silent);
    total += f.frames;
  }
  // 50 steps of 20 ms with 960 frames each. The consecutive indexes checked above also show that
  // no step was skipped or sent twice.
  EXPECT_EQ(total, 48'000u);  // exactly 1 s of silence at 20 ms steps
  ASSERT_EQ(w.requests.size(), 1u);
  EXPECT_EQ(w.requests[0].pid, 500u);
  EXPECT_TRUE(w.requests[0].include_tree);
}

// ---- Capture threads ----

namespace {

// A capture that delivers 10 ms of a constant every 10 ms of real time.
class Steady final : public tv::loopback::LoopbackCapture {
 public:
  // 480 frames of 4 bytes are 10 ms of sound. The real sleep sets the pace, so the thread tests
  // that use this run in real time.
  tv::Result<void> read_packets(std::uint32_t, std::vector<std::uint8_t>& out) override {
    std::this_thread::sleep_for(10ms);
    out.insert(out.end(), 480 * 4, 7);
    return {};
  }
};

// The activation callback holds the three atomics by reference, so they must outlive the capture
// threads; the tests declare them before the source.
tv::loopback::LoopEnv steady_env(std::atomic<int>& running, std::atomic<int>& max_running, std::atomic<bool>& crash) {
  tv::loopback::LoopEnv e;
  e.clock = &tv::loopback::real_clock();
  e.own_pid = kOwn;
  e.activate = [&](const ActivateRequest&) -> tv::Result<CapturePtr> {
    // exchange clears the flag as it reads it, so only one activation throws and the next thread
    // can work normally.
    if (crash.exchange(false)) throw std::runtime_error("falha interna");
    // Counts itself in when built and out when destroyed, so running is the number of captures
    // alive at that moment, and the maximum shows whether two ever overlapped.
    struct Counted final : tv::loopback::LoopbackCapture {
      std::atomic<int>& n;
      Steady s;
      explicit Counted(std::atomic<int>& c, std::atomic<int>& m) : n(c) {
        int now = ++n;
        int prev = m.load();
        // A failed exchange reloads prev, so the loop ends either with now stored or with a value
        // at least as large already there.
        while (now > prev && !m.compare_exchange_weak(prev, now)) {
        }
      }
      ~Counted() override { --n; }
      tv::Result<void> read_packets(std::uint32_t w, std::vector<std::uint8_t>& out) override {
        return s.read_packets(w, out);
      }
    };
    return CapturePtr(std::make_unique<Counted>(running, max_running));
  };
  e.find_root_process = [](const std::string&) { return std::optional<std::uint32_t>(); };
  e.pid_has_exe_name = [](std::uint32_t, const std::string&) { return false; };
  e.process_map = [] { return tv::win::ProcessMap{}; };
  e.browser_pids = [](const tv::win::ProcessMap&) { return std::vector<std::uint32_t>{kOwn}; };
  e.start_watch = [](const std::string&, std::shared_ptr<std::atomic<bool>>) {
    return std::unique_ptr<tv::loopback::Watch>();
  };
  e.run_mixer = [](tv::loopback::MixerCall&) { return tv::Result<void>(tv::err("x")); };
  return e;
}

// Each poll pops one item and throws it away, so status texts before the first frame are skipped
// and the frame itself is gone afterwards. False means that no frame came within the time.
bool first_frame_arrives(tv::audio_wire::CaptureReceiver& rx, std::chrono::milliseconds within) {
  return tv::test::wait_until(
      [&] {
        auto p = rx.try_pop();
        return p.status == tv::audio_wire::CaptureReceiver::Status::Item &&
               std::holds_alternative<tv::audio_wire::Frame>(*p.item);
      },
      within);
}

}  // namespace

TEST(CaptureThreads, OneCapturesAtATimeAndAFailedSpawnKeepsTheSlot) {
  LogCapture log;
  std::atomic<int> running{0}, max_running{0};
  std::atomic<bool> crash{false};
  tv::loopback::LoopbackCaptureSource src(steady_env(running, max_running, crash));

  auto [s1, r1] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(256);
  auto h1 = src.start_capture_thread("", std::move(s1));
  ASSERT_TRUE(first_frame_arrives(r1, 2s));

  // A start that cannot make its thread: its queue closes at once, the first thread goes on.
  src.fail_next_spawn = true;
  auto [s2, r2] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(256);
  auto h2 = src.start_capture_thread("", std::move(s2));
  EXPECT_EQ(r2.try_pop().status, tv::audio_wire::CaptureReceiver::Status::Closed);
  EXPECT_NE(log.text().find("Não foi possível iniciar a thread de captura: "), std::string::npos);

  // The next one still waits for the first thread, not for the one that never ran.
  auto [s3, r3] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(256);
  auto h3 = src.start_capture_thread("", std::move(s3));
  // 300 ms is about thirty deliveries of the steady capture, so silence here means the third
  // thread is waiting, not slow. Stopping the first is what lets it through.
  EXPECT_FALSE(first_frame_arrives(r3, 300ms));
  h1.stop();
  EXPECT_TRUE(first_frame_arrives(r3, 2s));
  EXPECT_EQ(max_running.load(), 1);
  h3.stop();
  // Wait for the threads to finish before reading the count, since a capture is counted out only
  // when it is destroyed.
  EXPECT_TRUE(src.wait_idle(2s));
  EXPECT_EQ(running.load(), 0);
}

TEST(CaptureThreads, ACrashedThreadDoesNotBlockTheNext) {
  LogCapture log;
  std::atomic<int> running{0}, max_running{0};
  std::atomic<bool> crash{true};
  tv::loopback::LoopbackCaptureSource src(steady_env(running, max_running, crash));
  auto [s1, r1] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(256);
  auto h1 = src.start_capture_thread("", std::move(s1));
  // Texts sent before the crash are popped first; Closed then shows that the sender was released
  // although the thread ended with an exception.
  EXPECT_TRUE(
      tv::test::wait_until([&] { return r1.try_pop().status == tv::audio_wire::CaptureReceiver::Status::Closed; }, 2s));
  auto [s2, r2] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(256);
  auto h2 = src.start_capture_thread("", std::move(s2));
  EXPECT_TRUE(first_frame_arrives(r2, 2s));
  h2.stop();
  EXPECT_TRUE(src.wait_idle(2s));
  EXPECT_NE(log.text().find("falha interna"), std::string::npos);
}

// The fake clock lets the back-off run out in almost no real time. One choice and eight errors are
// nine texts for a queue of four, so the give-up mark meets a full queue and must still get
// through.
TEST(CaptureThreads, GaveUpReachesAFullQueue) {
  std::atomic<int> running{0}, max_running{0};
  std::atomic<bool> crash{false};
  auto env = steady_env(running, max_running, crash);
  FakeClock clock;
  env.clock = &clock;
  env.activate = [](const ActivateRequest&) { return tv::Result<CapturePtr>(tv::err("falhou")); };
  tv::loopback::LoopbackCaptureSource src(env);
  auto [s, r] = tv::audio_wire::make_queue<tv::audio_wire::CaptureOutput>(4);  // fills with the texts
  auto h = src.start_capture_thread("", std::move(s));
  // Real time for the loop to reach its end while nobody reads; reading earlier would make room
  // and the test would lose its point.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.size(), 4u);
  bool gave_up = false;
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        auto p = r.try_pop();
        if (p.status == tv::audio_wire::CaptureReceiver::Status::Item)
          gave_up |= std::holds_alternative<tv::audio_wire::GaveUp>(*p.item);
        return p.status == tv::audio_wire::CaptureReceiver::Status::Closed;
      },
      3s));
  EXPECT_TRUE(gave_up);
}

// Activations at 0 s (fails), 1 s (streams until the settings change) and once more with the new
// name, where the stop flag ends the run.
TEST(AppCaptureLoop, WatcherEventsDoNotCutTheWaitAndLastSettingsWin) {
  World w;
  Runner r;
  r.control.set_excluded_app("game.exe");  // not running: system sound
  std::shared_ptr<std::atomic<bool>> changed;
  auto env = w.env();
  env.start_watch = [&](const std::string& n,
                        std::shared_ptr<std::atomic<bool>> f) -> std::unique_ptr<tv::loopback::Watch> {
    w.watched.push_back(n);
    changed = f;
    return nullptr;
  };
  int calls = 0;
  // Replaces the recording wrapper of World::env, so it has to note the request and the time
  // itself.
  env.activate = [&](const ActivateRequest& req) -> tv::Result<CapturePtr> {
    w.requests.push_back(req);
    w.times.push_back(w.clock.elapsed());
    ++calls;
    if (calls == 2) {
      // Streaming: two changes of the excluded app arrive before the loop looks again.
      return CapturePtr(std::make_unique<FakeCapture>(std::deque<FakeCapture::Read>{}, [&] {
        w.clock.advance(20ms);
        r.control.set_excluded_app("a.exe");
        r.control.set_excluded_app("b.exe");
      }));
    }
    if (calls == 3) r.control.stop_requested = true;
    return tv::err("falhou");
  };
  // The watched application starts during the first 1 s wait.
  w.clock.on_sleep = [&] {
    // Raises the flag once, 300 ms or more into the first wait. Unlike a change of target by the
    // user, this must not shorten the wait.
    if (calls == 1 && w.clock.elapsed() >= 300ms && changed && !changed->load()) *changed = true;
  };
  tv::loopback::run_loopback_capture(env, r.control, r.q.first, r.index);
  ASSERT_EQ(w.times.size(), 3u);
  EXPECT_EQ(w.times[1] - w.times[0], 1s);  // not cut short by the watcher
  // One new cycle, with the last name only.
  EXPECT_EQ(w.watched, (std::vector<std::string>{"game.exe", "b.exe"}));
}

// Tray rules on fakes: badge painting and tooltip, labels, hide and show, minimise logging, and
// the quit handshake with an injected sleep.
#include <gtest/gtest.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "shell/log.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "shell/tray.h"

namespace {

using namespace tv;
using tray::Image;

Image solid(uint32_t w, uint32_t h, uint8_t v) {
  // All four channels get v, alpha included. Widening w first keeps the product out of 32-bit
  // arithmetic.
  Image i{w, h, std::vector<uint8_t>(size_t(w) * h * 4, v)};
  return i;
}

// The number of changed pixels and the box around them. The minimums start at the largest value so
// the first changed pixel sets them; with no change, count stays 0 and min is above max.
struct Painted {
  size_t count = 0;
  uint32_t min_x = ~0u, max_x = 0, min_y = ~0u, max_y = 0;
};
// Both images must have the same size, as one offset indexes both. A pixel painted in the colour
// it already had is not counted, so callers choose a background that differs from the badge.
Painted painted(const Image& before, const Image& after) {
  Painted p;
  for (uint32_t y = 0; y < after.height; ++y)
    for (uint32_t x = 0; x < after.width; ++x) {
      // Rows are stored one after another at 4 bytes a pixel: (31, 23) in a 32 wide image starts
      // at (23 * 32 + 31) * 4 = 3068.
      size_t at = (size_t(y) * after.width + x) * 4;
      if (std::equal(after.rgba.begin() + at, after.rgba.begin() + at + 4, before.rgba.begin() + at)) continue;
      ++p.count;
      p.min_x = std::min(p.min_x, x), p.max_x = std::max(p.max_x, x);
      p.min_y = std::min(p.min_y, y), p.max_y = std::max(p.max_y, y);
    }
  return p;
}

bool pixel_is(const Image& i, uint32_t x, uint32_t y, std::array<uint8_t, 4> v) {
  size_t at = (size_t(y) * i.width + x) * 4;
  return std::equal(v.begin(), v.end(), i.rgba.begin() + at);
}

TEST(TrayBadge, DiscOn32x32And32x16) {
  Image sq = solid(32, 32, 7);
  Image a = tray::paint_badge(sq, {242, 85, 90});
  Painted p = painted(sq, a);
  // The changed box runs from 15 to 31 both ways, 17 * 17 = 289 pixels, of which 220 are painted.
  // The rest are corners outside the disc, such as (31, 31), which keeps its 7s.
  EXPECT_EQ(p.count, 220u);
  EXPECT_EQ(p.min_x, 15u);
  EXPECT_EQ(p.max_x, 31u);
  EXPECT_EQ(p.min_y, 15u);
  EXPECT_EQ(p.max_y, 31u);
  EXPECT_TRUE(pixel_is(a, 31, 31, {7, 7, 7, 7}));
  EXPECT_TRUE(pixel_is(a, 31, 23, {242, 85, 90, 255}));
  EXPECT_TRUE(pixel_is(a, 23, 31, {242, 85, 90, 255}));

  Image wide = solid(32, 16, 0);
  Painted q = painted(wide, tray::paint_badge(wide, {1, 2, 3}));
  // Halving the height shrinks the badge to an 8 by 8 box, 54 of its 64 pixels painted, still in
  // the bottom right corner: the width of 32 does not enlarge it.
  EXPECT_EQ(q.count, 54u);
  EXPECT_EQ(q.min_x, 24u);
  EXPECT_EQ(q.max_x, 31u);
  EXPECT_EQ(q.min_y, 8u);
  EXPECT_EQ(q.max_y, 15u);
}

// Just a # and six hex digits in either case are accepted: "f2" is 15 * 16 + 2 = 242. "#+1+2+3"
// and "# 1 2 3" have the right length and catch a parser that lets a sign or a blank stand in for
// a digit.
TEST(TrayBadge, ColourParsing) {
  using C = std::optional<std::array<uint8_t, 3>>;
  struct Case {
    std::optional<std::string> in;
    C want;
  } cases[] = {{"#f2555a", std::array<uint8_t, 3>{242, 85, 90}},
               {"#3b82f6", std::array<uint8_t, 3>{59, 130, 246}},
               {"#3B82F6", std::array<uint8_t, 3>{59, 130, 246}},
               {"3b82f6", std::nullopt},
               {"#3b8", std::nullopt},
               {"#3b82f6ff", std::nullopt},
               {"#3g82f6", std::nullopt},
               {"#+1+2+3", std::nullopt},
               {"# 1 2 3", std::nullopt},
               {std::nullopt, std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(tray::parse_badge_color(c.in), c.want) << c.in.value_or("null");
}

TEST(TrayBadge, Tooltip) {
  EXPECT_EQ(tray::badge_tooltip("Tellvane", 0), "Tellvane");
  EXPECT_EQ(tray::badge_tooltip("Tellvane", 12), "Tellvane (12)");
  // The largest 32-bit count must print unsigned, not as -1.
  EXPECT_EQ(tray::badge_tooltip("Tellvane", 4294967295u), "Tellvane (4294967295)");
}

// Keeps the last value of each setter. icon stays empty until set_icon is called, which lets a
// test prove that no icon was sent.
struct FakeTray : tray::TrayBackend {
  std::mutex mu;
  std::string tooltip;
  std::optional<Image> icon;
  std::map<std::string, std::string> labels;
  Result<void> set_tooltip(const std::string& t) override {
    std::lock_guard lk(mu);
    tooltip = t;
    return {};
  }
  Result<void> set_icon(const Image& i) override {
    std::lock_guard lk(mu);
    icon = i;
    return {};
  }
  Result<void> set_item_label(const std::string& id, const std::string& l) override {
    std::lock_guard lk(mu);
    labels[id] = l;
    return {};
  }
  // Tests flip this to play a missing tray host. Flipping it tells nobody: a test that wants the
  // change announced calls desc.on_shown itself.
  bool shown_now = true;
  bool shown() const override { return shown_now; }
};

// A window that records the operations asked of it. The two queries leave no trace in calls, so
// the expected lists do not depend on how often the state is looked up.
struct FakeWindowOps : tray::WindowOps {
  std::vector<std::string> calls;
  bool visible = true, minimized = false, fail_minimized = false;
  // Operations that fail, by name ("hide", "show", "unminimize", "set_focus").
  std::set<std::string> failing;
  // The name is recorded before the failure is decided, so a refused operation still shows in
  // calls. The error text, such as "hide recusado", reappears in the log lines the tests look for.
  Result<void> step(const char* name) {
    calls.push_back(name);
    if (failing.count(name)) return err(std::string(name) + " recusado");
    return {};
  }
  Result<bool> is_minimized() override {
    if (fail_minimized) return err("x");
    return minimized;
  }
  Result<bool> is_visible() override { return visible; }
  Result<void> hide() override {
    auto r = step("hide");
    // State changes only on success: after a refused hide the window still reports itself visible,
    // as a real one would.
    if (r) visible = false;
    return r;
  }
  Result<void> show() override {
    auto r = step("show");
    if (r) visible = true;
    return r;
  }
  Result<void> unminimize() override {
    auto r = step("unminimize");
    if (r) minimized = false;
    return r;
  }
  Result<void> minimize() override {
    auto r = step("minimize");
    if (r) minimized = true;
    return r;
  }
  Result<void> set_focus() override { return step("set_focus"); }
};

// Sends the log to a temporary directory for one test. Tests declare it before the Rig, so it is
// destroyed after it and the log is still open while the app goes down.
struct LogCapture {
  test::TempDir dir{"tv-tray-log"};
  LogCapture() {
    log::Options o;
    o.logs_dir = dir.path();
    o.to_stdout = false;
    EXPECT_TRUE(log::init(o).ok());
  }
  // Runs before the members are destroyed, so the log is shut down while dir still exists.
  ~LogCapture() { log::shutdown(); }
  std::string text() const { return test::read_file(dir / "Tellvane.log"); }
  // Counts occurrences of the text, not lines, in what the file holds at this moment. A needle may
  // be just the start of a message, which is how some tests check that no variant of it was
  // logged.
  size_t count(const std::string& needle) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }
};

// An app with a fake window and a fake tray, wired through the real build_tray. Its callbacks
// capture this, so a Rig must stay where it was built. The QuitHandshake is passed by reference
// and is declared before the Rig in each test, so it outlives it.
struct Rig {
  std::unique_ptr<shell::App> app = shell::Builder().build().value();
  std::shared_ptr<FakeTray> fake = std::make_shared<FakeTray>();
  std::shared_ptr<FakeWindowOps> win = std::make_shared<FakeWindowOps>();
  std::vector<std::string> events;
  std::mutex mu;
  tray::TrayDescription desc;
  Rig(tray::QuitHandshake& quit, std::optional<Image> icon = solid(32, 32, 9)) {
    // handle_window_event receives only the app and a label, so the fake window has to be
    // registered with the app to be reached.
    app->manage(std::make_shared<tray::MainWindow>(tray::MainWindow{win}));
    // Other events are not recorded; an empty list means only that none of these three arrived.
    for (const char* e : {"window-hidden", "window-shown", "quit-requested"})
      app->listen(e, [this, e](const shell::ojson&) {
        std::lock_guard lk(mu);
        events.push_back(e);
      });
    // The factory keeps the description it is given. Tests then call desc.on_icon, on_menu and
    // on_shown in place of a platform tray, and read the fake for what came back.
    auto r = tray::build_tray(
        *app,
        [this](tray::TrayDescription d) -> Result<std::shared_ptr<tray::TrayBackend>> {
          desc = std::move(d);
          return std::shared_ptr<tray::TrayBackend>(fake);
        },
        "Tellvane", icon, quit);
    EXPECT_TRUE(r.ok());
  }
};

TEST(TrayRules, LabelsBeforeTheTrayChangeNothing) {
  // No app is passed, so the labels belong to the whole process. This test has to run before those
  // that build a Rig, and passes as long as neither call crashes or throws.
  tray::set_tray_labels("Open", "Quit");  // no tray built in this process yet
  auto app = shell::Builder().build().value();
  tray::set_tray_badge(*app, "#ffffff", 3);  // no tray icon: succeeds, nothing happens
}

TEST(TrayRules, BadgeAndLabelsReachTheTray) {
  tray::QuitHandshake quit;
  Rig rig(quit);
  EXPECT_EQ(rig.desc.tooltip, "Tellvane");
  EXPECT_EQ(rig.desc.open_label, "Abrir Tellvane");
  EXPECT_EQ(rig.desc.quit_label, "Sair");
  // An ASSERT, since the icon is dereferenced below.
  ASSERT_TRUE(rig.desc.icon);
  tray::set_tray_labels("Open Tellvane", "Quit");
  // The ids "open" and "quit" are the same ones on_menu receives.
  EXPECT_EQ(rig.fake->labels["open"], "Open Tellvane");
  EXPECT_EQ(rig.fake->labels["quit"], "Quit");

  tray::set_tray_badge(*rig.app, "#f2555a", 0);  // the colour paints even with 0 unread
  EXPECT_EQ(rig.fake->tooltip, "Tellvane");
  // The same 220 pixels as painting directly: the badge is drawn on the icon the tray was built
  // with, which stays unchanged for later calls.
  EXPECT_EQ(painted(*rig.desc.icon, *rig.fake->icon).count, 220u);
  tray::set_tray_badge(*rig.app, std::nullopt, 5);
  EXPECT_EQ(rig.fake->tooltip, "Tellvane (5)");
  EXPECT_EQ(rig.fake->icon->rgba, rig.desc.icon->rgba);  // null colour: the plain icon again
}

TEST(TrayRules, NoDefaultIconOnlyTheTooltipChanges) {
  tray::QuitHandshake quit;
  Rig rig(quit, std::nullopt);
  tray::set_tray_badge(*rig.app, "#f2555a", 2);
  EXPECT_EQ(rig.fake->tooltip, "Tellvane (2)");
  // Without an icon to paint on, set_icon is not called, even though a valid colour was given.
  EXPECT_FALSE(rig.fake->icon);
}

TEST(TrayRules, HideShowAndClicks) {
  LogCapture log;
  tray::QuitHandshake quit;
  Rig rig(quit);
  tray::handle_window_event(*rig.app, "main", {"close-requested", nullptr});
  EXPECT_EQ(rig.win->calls, std::vector<std::string>{"hide"});
  EXPECT_EQ(log.count("Janela escondida na bandeja (X, Alt+F4 ou barra de tarefas)"), 1u);

  using tray::IconEvent;
  // Only the release of the left button reopens the window. A press, a right click and a double
  // click leave calls at the single "hide"; acting on the press too would reopen it twice per
  // click.
  rig.desc.on_icon(IconEvent{IconEvent::Kind::Click, tray::Button::Left, tray::ButtonState::Down});
  rig.desc.on_icon(IconEvent{IconEvent::Kind::Click, tray::Button::Right, tray::ButtonState::Up});
  rig.desc.on_icon(IconEvent{IconEvent::Kind::DoubleClick, tray::Button::Left, tray::ButtonState::Up});
  EXPECT_EQ(rig.win->calls.size(), 1u);
  rig.desc.on_icon(IconEvent{IconEvent::Kind::Click, tray::Button::Left, tray::ButtonState::Up});
  EXPECT_EQ(log.count("Janela reaberta (clique na bandeja)"), 1u);
  rig.desc.on_menu("open");  // already visible: no line, still show, unminimize, focus
  EXPECT_EQ(log.count("Janela reaberta (menu da bandeja)"), 0u);
  EXPECT_EQ(rig.win->calls,
            (std::vector<std::string>{"hide", "show", "unminimize", "set_focus", "show", "unminimize", "set_focus"}));
  rig.desc.on_menu("other");
  // Events arrive through the app's loop, which nobody runs here, so it has to be pumped until the
  // three are in.
  rig.app->pump_until(
      [&] {
        std::lock_guard lk(rig.mu);
        return rig.events.size() >= 3;
      },
      std::chrono::seconds(5));
  // Locked only once pumping is over: the listener and the predicate above take the same mutex,
  // and holding it earlier would deadlock.
  std::lock_guard lk(rig.mu);
  EXPECT_EQ(rig.events, (std::vector<std::string>{"window-hidden", "window-shown", "window-shown"}));
}

// A window operation that failed is neither said nor announced as done: the close of a window
// that stays on the screen tells the page nothing (it is minimised instead), a show that did not bring it back neither
// logs "Janela reaberta" nor emits window-shown, and a refused raise is said as such. Every
// operation of a show still runs.
TEST(TrayRules, FailedWindowOperationsAreNotReportedAsDone) {
  struct Case {
    const char* what;
    std::set<std::string> failing;
    bool shown;           // window-shown emitted and "Janela reaberta" logged
    const char* warning;  // the line that says what failed
  };
  const std::vector<Case> cases = {
      {"the show is refused", {"show"}, false, "A janela não pôde ser reaberta (clique na bandeja): show recusado"},
      {"the window stays minimised",
       {"unminimize"},
       false,
       "A janela não pôde ser reaberta (clique na bandeja): unminimize recusado"},
      {"only the raise is refused", {"set_focus"}, true, "Janela reaberta sem vir para a frente: set_focus recusado"},
  };
  for (const auto& c : cases) {
    // A new log, handshake and rig for each case, so the counts start from zero.
    LogCapture log;
    tray::QuitHandshake quit;
    Rig rig(quit);
    rig.win->failing = {"hide"};
    tray::handle_window_event(*rig.app, "main", {"close-requested", nullptr});
    // A window that cannot be hidden is minimised instead: nothing says it is in the tray.
    EXPECT_EQ(log.count("Janela escondida na bandeja"), 0u) << c.what;
    EXPECT_EQ(log.count("A janela não pôde ser escondida na bandeja: hide recusado"), 1u) << c.what;
    EXPECT_EQ(log.count("Janela minimizada em vez de escondida: a janela não pôde ser escondida"), 1u) << c.what;
    rig.win->failing = c.failing;
    // The refused hide left the window visible, so the hidden and minimised state is set by hand
    // to give show and unminimize something to change.
    rig.win->visible = false;
    rig.win->minimized = true;
    using tray::IconEvent;
    rig.desc.on_icon(IconEvent{IconEvent::Kind::Click, tray::Button::Left, tray::ButtonState::Up});
    // The list is the same in all three cases: a refused step does not stop the ones after it.
    EXPECT_EQ(rig.win->calls, (std::vector<std::string>{"hide", "minimize", "show", "unminimize", "set_focus"}))
        << c.what;
    EXPECT_EQ(log.count("Janela reaberta (clique na bandeja)"), c.shown ? 1u : 0u) << c.what;
    EXPECT_EQ(log.count(c.warning), 1u) << c.what << "\n" << log.text();
    // What reached the page: only a window-shown of a window that is back.
    rig.app->post([] {});
    // The predicate never holds, so this pumps for the full 100 ms. An event that must not come
    // can only be shown by giving it time to come.
    rig.app->pump_until([] { return false; }, std::chrono::milliseconds(100));
    std::lock_guard lk(rig.mu);
    EXPECT_EQ(rig.events, c.shown ? std::vector<std::string>{"window-shown"} : std::vector<std::string>{}) << c.what;
  }
}

// A close that can neither hide nor minimise the window is not swallowed: it asks the page to
// quit, as the tray's quit does.
TEST(TrayRules, ACloseThatCanNeitherHideNorMinimiseQuits) {
  LogCapture log;
  tray::QuitHandshake quit;
  Rig rig(quit);
  // With both ways of putting the window away refused, each is tried once, in this order, before
  // the quit is requested.
  rig.win->failing = {"hide", "minimize"};
  tray::handle_window_event(*rig.app, "main", {"close-requested", nullptr});
  EXPECT_EQ(rig.win->calls, (std::vector<std::string>{"hide", "minimize"}));
  EXPECT_EQ(log.count("A janela não pôde ser minimizada (minimize recusado): saindo, pois a janela não pôde ser "
                      "escondida"),
            1u);
  quit.quit_ack();  // answered, so its watchdog leaves this app alone
  rig.app->pump_until(
      [&] {
        std::lock_guard lk(rig.mu);
        return !rig.events.empty();
      },
      std::chrono::seconds(5));
  std::lock_guard lk(rig.mu);
  EXPECT_EQ(rig.events, std::vector<std::string>{"quit-requested"});
}

// The tray host comes back: closing hides again; it goes away while the window is hidden: the
// window comes back, so it is never out of reach.
TEST(TrayRules, TrayHostComingAndGoing) {
  LogCapture log;
  tray::QuitHandshake quit;
  Rig rig(quit);
  rig.fake->shown_now = false;
  // The flag and the callback go together: on_shown announces the change, while shown() answers
  // later queries. The window is visible here, so losing the tray only logs the first of the two
  // "Sem área" lines.
  rig.desc.on_shown(false);
  rig.fake->shown_now = true;
  rig.desc.on_shown(true);
  EXPECT_EQ(log.count("Área de notificação disponível"), 1u);
  tray::handle_window_event(*rig.app, "main", {"close-requested", nullptr});
  EXPECT_EQ(rig.win->calls, std::vector<std::string>{"hide"});
  rig.fake->shown_now = false;
  rig.desc.on_shown(false);
  // Guards the index below. Only the second call is fixed; what follows the show is left open.
  ASSERT_GE(rig.win->calls.size(), 2u);
  EXPECT_EQ(rig.win->calls[1], "show");
  EXPECT_TRUE(rig.win->visible);
  EXPECT_EQ(log.count("Janela reaberta (área de notificação fechada)"), 1u);
  EXPECT_EQ(log.count("Sem área de notificação: fechar a janela a minimiza"), 2u);
}

// The log follows changes of state, not events. The three minimised events give one line and the
// two restored ones another; then one more minimise and one failed query bring each count to 2,
// and the last event adds nothing.
TEST(TrayRules, MinimisingLogsOncePerChange) {
  LogCapture log;
  tray::QuitHandshake quit;
  Rig rig(quit);
  shell::WindowEvent resized{"resized", nullptr};
  tray::handle_window_event(*rig.app, "main", resized);  // restored window: nothing
  rig.win->minimized = true;
  for (int i = 0; i < 3; ++i) tray::handle_window_event(*rig.app, "main", resized);
  rig.win->minimized = false;
  for (int i = 0; i < 2; ++i) tray::handle_window_event(*rig.app, "main", resized);
  rig.win->minimized = true;
  tray::handle_window_event(*rig.app, "main", resized);
  rig.win->fail_minimized = true;  // a failed query counts as restored
  tray::handle_window_event(*rig.app, "main", resized);
  tray::handle_window_event(*rig.app, "main", resized);
  EXPECT_EQ(log.count("Janela minimizada"), 2u);
  EXPECT_EQ(log.count("Janela restaurada"), 2u);
}

// A sleep that returns when the test lets it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Both counters only grow. Sleeper number k, from 0, wakes once released exceeds k: with two
  // asleep, the first release makes it 1, which wakes sleeper 0 and leaves sleeper 1 waiting.
  int released = 0, sleeping = 0;
  std::vector<std::chrono::nanoseconds> asked;
  // The returned function keeps a pointer to this Gate, so the Gate has to outlive the handshake
  // that uses it.
  tray::QuitHandshake::Sleep sleep() {
    return [this](std::chrono::nanoseconds d) {
      std::unique_lock lk(mu);
      asked.push_back(d);
      int me = sleeping++;
      cv.notify_all();
      cv.wait(lk, [&] { return released > me; });
    };
  }
  // Counts sleepers that have ever arrived, not those asleep now, so an arrival before this call
  // is not missed.
  void wait_sleeping(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return sleeping >= n; });
  }
  void release_one() {
    std::lock_guard lk(mu);
    // A release may come before its sleeper: that one finds the count already high enough and does
    // not block.
    ++released;
    cv.notify_all();
  }
};

// Runs the app's loop until exit or timeout; the exit code, or -1.
int run_for(shell::App& app, std::chrono::milliseconds limit, std::function<void()> after_ready) {
  std::atomic<bool> done{false};
  std::thread guard([&] {
    test::wait_until([&] { return done.load(); }, limit);
    if (!done) app.exit(-1);
  });
  int code = app.run([&](shell::App&, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEventKind::Ready) after_ready();
  });
  // Set before the join, or the guard would wait out the whole limit. The join has to come before
  // returning, as the guard uses this function's locals.
  done = true;
  guard.join();
  return code;
}

TEST(QuitHandshake, UnacknowledgedQuitExitsAfterThreeSeconds) {
  LogCapture log;
  Gate gate;
  tray::QuitHandshake quit(gate.sleep());
  Rig rig(quit);
  int code = run_for(*rig.app, std::chrono::seconds(20), [&] {
    rig.desc.on_menu("quit");
    // The waiting is done on another thread so that the Ready handler returns and the loop can go
    // on.
    std::thread([&] {
      gate.wait_sleeping(1);
      gate.release_one();
    }).detach();
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(gate.asked.size(), 1u);
  // The three seconds are compared, not waited for: the gate decides when the sleep ends.
  EXPECT_EQ(gate.asked[0], std::chrono::seconds(3));
  EXPECT_EQ(log.count("Sair pedido pela bandeja"), 1u);
  EXPECT_EQ(log.count("A página não respondeu ao Sair em 3s; saindo assim mesmo"), 1u);
  EXPECT_EQ(rig.events, std::vector<std::string>{"quit-requested"});
}

TEST(QuitHandshake, AckCoversEarlierRequestsOnly) {
  LogCapture log;
  Gate gate;
  tray::QuitHandshake quit(gate.sleep());
  Rig rig(quit);
  int code = run_for(*rig.app, std::chrono::seconds(20), [&] {
    rig.desc.on_menu("quit");
    quit.quit_ack();  // acknowledges request 1
    rig.desc.on_menu("quit");
    // An acknowledgement raises acks to the number of requests made so far, here 1; the second
    // request then stands at 2 and is not covered.
    EXPECT_EQ(quit.acks(), 1u);
    std::thread([&] {
      // Both watchdogs have arrived before either is released, and both are released, so it does
      // not matter which of them slept first.
      gate.wait_sleeping(2);
      gate.release_one();  // watchdog 1: acknowledged, ends quietly
      gate.release_one();  // watchdog 2: 1 < 2, exits
    }).detach();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(log.count("Sair pedido pela bandeja"), 2u);
  EXPECT_EQ(log.count("A página não respondeu"), 1u);
}

TEST(QuitHandshake, AckedAndDeclinedEndsQuietlyAndAppQuitExits) {
  LogCapture log;
  Gate gate;
  tray::QuitHandshake quit(gate.sleep());
  Rig rig(quit);
  quit.quit_ack();  // nothing pending: no effect
  // With no requests made there is nothing to cover. Were the early call counted, it would
  // acknowledge the next request before the page had seen it.
  EXPECT_EQ(quit.acks(), 0u);
  int code = run_for(*rig.app, std::chrono::seconds(20), [&] {
    rig.desc.on_menu("quit");
    rig.desc.on_menu("quit");
    quit.quit_ack();  // covers both
    std::thread([&] {
      gate.wait_sleeping(2);
      gate.release_one();
      gate.release_one();
      // Both watchdogs ended without effect; the page then quits.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tray::app_quit(*rig.app);
    }).detach();
  });
  EXPECT_EQ(code, 0);
  // A watchdog's exit also gives code 0, so the log is what shows that app_quit ended the run.
  EXPECT_EQ(log.count("A página não respondeu"), 0u);
  EXPECT_EQ(log.count("Saindo do Tellvane pela bandeja"), 1u);
}

// No tray host: a close minimises (the window stays on the taskbar, the page is not told it went
// to the tray); a close of the minimised window, which only the taskbar can ask for, quits
// through the handshake.
TEST(TrayRules, WithoutATrayHostCloseMinimisesAndACloseFromTheTaskbarQuits) {
  LogCapture log;
  Gate gate;
  tray::QuitHandshake quit(gate.sleep());
  Rig rig(quit);
  // Set before the first close, since the choice between hiding and minimising depends on whether
  // the tray is shown.
  rig.fake->shown_now = false;
  EXPECT_FALSE(tray::tray_shown(*rig.app));
  int code = run_for(*rig.app, std::chrono::seconds(20), [&] {
    tray::handle_window_event(*rig.app, "main", {"close-requested", nullptr});
    EXPECT_EQ(rig.win->calls, std::vector<std::string>{"minimize"});
    EXPECT_TRUE(rig.win->visible);
    EXPECT_EQ(quit.requests(), 0u);
    // The same event now meets a window that the first close left minimised, so it asks to quit
    // instead of minimising again; calls therefore still holds one entry at the end.
    tray::handle_window_event(*rig.app, "main", {"close-requested", nullptr});
    EXPECT_EQ(quit.requests(), 1u);
    std::thread([&] {
      gate.wait_sleeping(1);
      gate.release_one();
    }).detach();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(rig.win->calls, std::vector<std::string>{"minimize"});
  EXPECT_EQ(log.count("Janela minimizada em vez de escondida: não há área de notificação"), 1u);
  EXPECT_EQ(log.count("Fechar pedido com a janela minimizada (não há área de notificação): saindo"), 1u);
  EXPECT_EQ(log.count("Janela escondida na bandeja"), 0u);
  EXPECT_EQ(rig.events, std::vector<std::string>{"quit-requested"});  // never window-hidden
}

}  // namespace

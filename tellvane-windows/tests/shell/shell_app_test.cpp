/*
 * Drives the application shell from build to exit with a fake window in place of a real one. A
 * Builder takes modules and a setup function, build() initializes the modules, and run() delivers
 * the run events and returns the exit code. FakeWindow and the handlers append to a shared list of
 * strings, so order is checked by comparing one sequence. Tests that do not call run() turn the
 * loop with pump_until or use the app's records and a Reply directly. Restart is checked in a
 * helper process, because it replaces the running program.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "shell/app.h"
#include "support/process.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

// A window that records what the shell does to it.
class FakeWindow : public shell::Window {
 public:
  // The list belongs to the test and is held by reference, so it must outlive the window, whose
  // close() still writes to it.
  explicit FakeWindow(std::vector<std::string>& log) : log_(log) {}
  const std::string& label() const override { return label_; }
  void emit(const std::string& event, const shell::ojson& payload) override {
    log_.push_back("window " + event + " " + payload.dump());
  }
  void listen(const std::string&, uint64_t) override {}
  void unlisten(const std::string&, uint64_t) override {}
  void close() override { log_.push_back("window closed"); }

 private:
  std::string label_ = "main";
  std::vector<std::string>& log_;
};

const char* kind(shell::RunEventKind k) {
  switch (k) {
    case shell::RunEventKind::Ready:
      return "ready";
    case shell::RunEventKind::ExitRequested:
      return "exit-requested";
    case shell::RunEventKind::Exit:
      return "exit";
  }
  return "?";
}

}  // namespace

TEST(ShellApp, ModulesInitInOrderAndRunEventsReachModulesBeforeTheHost) {
  std::vector<std::string> log;
  shell::Builder b;
  // All three modules record their init, but only "log" records run events, which gives one module
  // line per event in the expected list.
  for (const char* name : {"single-instance", "log", "shell"})
    b.module(shell::Module{name,
                           [&log, name](shell::App&) -> Result<void> {
                             log.push_back(std::string("init ") + name);
                             return {};
                           },
                           [&log, name](shell::App&, const shell::RunEvent& ev) {
                             if (std::string(name) == "log") log.push_back(std::string("module ") + kind(ev.kind));
                           }});
  b.setup([&log](shell::App& app) -> Result<void> {
    log.push_back("setup");
    app.add_window(std::make_shared<FakeWindow>(log));
    // Exit asked for from another thread, with a code.
    std::thread([&app] { app.exit(7); }).detach();
    return {};
  });
  auto app = b.build();
  ASSERT_TRUE(app);
  int code = app.value()->run([&log](shell::App&, const shell::RunEvent& ev) {
    log.push_back(std::string("host ") + kind(ev.kind) + " " + std::to_string(ev.code));
  });
  EXPECT_EQ(code, 7);
  // For each event the module's line stands before the host's, and the window closes after the
  // host has seen Exit.
  EXPECT_EQ(log, (std::vector<std::string>{"init single-instance", "init log", "init shell", "setup", "module ready",
                                           "host ready 0", "module exit-requested", "host exit-requested 7",
                                           "module exit", "host exit 7", "window closed"}));
}

TEST(ShellApp, SetupErrorStopsTheLoop) {
  bool ready = false;
  // The build succeeds although setup fails: the caller learns of it from run(), which returns 101
  // without a Ready event.
  auto app = shell::Builder().setup([](shell::App&) -> Result<void> { return err("sem bandeja"); }).build().value();
  EXPECT_EQ(app->run([&](shell::App&, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEventKind::Ready) ready = true;
  }),
            101);
  EXPECT_EQ(app->setup_error(), "sem bandeja");
  EXPECT_FALSE(ready);
}

TEST(ShellApp, ModuleInitFailureFailsTheBuild) {
  auto r = shell::Builder()
               .module(shell::Module{"log", [](shell::App&) -> Result<void> { return err("x"); }, nullptr})
               .build();
  // Unlike a setup error, a failing module init leaves no app to run, and the message names the
  // module.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "module log: x");
}

TEST(ShellApp, RecordsAreKeyedByType) {
  auto app = shell::Builder().build().value();
  // A and B have the same layout, so only the type can tell their records apart.
  struct A {
    int v;
  };
  struct B {
    int v;
  };
  EXPECT_TRUE(app->manage(std::make_shared<A>(A{1})));
  EXPECT_FALSE(app->manage(std::make_shared<A>(A{2})));  // registered once
  EXPECT_EQ(app->state<A>()->v, 1);
  EXPECT_EQ(app->state<B>(), nullptr);
}

TEST(ShellApp, EventsFromAnyThreadReachEveryListener) {
  std::vector<std::string> log;
  auto app = shell::Builder().build().value();
  app->add_window(std::make_shared<FakeWindow>(log));
  std::mutex mu;
  std::vector<std::string> got;
  auto a = app->listen("ping", [&](const shell::ojson& p) {
    std::lock_guard lk(mu);
    got.push_back("a " + p.dump());
  });
  app->listen("ping", [&](const shell::ojson& p) {
    std::lock_guard lk(mu);
    got.push_back("b " + p.dump());
  });
  app->listen("other", [&](const shell::ojson&) { got.push_back("other"); });
  // The sending thread has ended before the loop is pumped. The wait is for the window's line, and
  // both listeners must have run by then.
  std::thread([&] { app->emit("ping", shell::ojson{{"z", 1}, {"a", 2}}); }).join();
  ASSERT_TRUE(app->pump_until([&] { return log.size() == 1; }, 2s));
  // Having z before a shows that the payload keeps its key order; the listeners answer in the
  // order of registration.
  EXPECT_EQ(got, (std::vector<std::string>{R"(a {"z":1,"a":2})", R"(b {"z":1,"a":2})"}));
  EXPECT_EQ(log, std::vector<std::string>{R"(window ping {"z":1,"a":2})"});
  app->unlisten(a);
  got.clear();
  // After unlisten, b and the window still get the event, and nullptr arrives as JSON null.
  app->emit("ping", nullptr);
  ASSERT_TRUE(app->pump_until([&] { return log.size() == 2; }, 2s));
  EXPECT_EQ(got, std::vector<std::string>{"b null"});
}

TEST(ShellApp, ReplyAnswersOnce) {
  int answers = 0;
  // The plain counter needs no lock as long as one of the eight threads wins; it is read after all
  // have joined.
  shell::Reply r([&](bool, shell::ojson) { ++answers; });
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&r, i] { i % 2 ? r.resolve(i) : r.reject(i); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(r.answered());
}

TEST(ShellApp, RestartExecsTheSameProgramWithTheSameArguments) {
  // exec keeps the process id and the open stdout, so one Process object reads the lines of both
  // runs. The | separator shows that "two words" remains a single argument.
  tv::test::Process p({TV_RESTART_HELPER, "alpha", "two words"});
  auto first = p.read_stdout_line(10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "run 1 pid-same args: alpha|two words");
  auto second = p.read_stdout_line(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "run 2 pid-same args: alpha|two words");
  EXPECT_EQ(p.wait(10s), 0);
}

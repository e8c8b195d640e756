// Supervision and the command writer on in-memory children and a scripted clock.
#include <gtest/gtest.h>

#include <atomic>

#include "sfu/sfu.h"
#include "sfu_bridge_support.h"

namespace tv::sfu {
namespace {

using namespace std::chrono_literals;
using test::Events;
using test::FakeSpawner;
using test::LogCapture;
using test::ScriptedClock;

// Owned strings, because the tests compare them with recorded event names and copy them into the
// expected lists.
const std::string kRestarted(kEventProcessRestarted);
const std::string kGone(kEventUnavailable);

// The sink, clock and spawner handed over here keep plain pointers to the caller's objects, so
// those must outlive the bridge. Each test declares them before its state, and reverse destruction
// then takes the bridge down first. Declaring one after the state would leave a callback pointing
// at a dead object.
SfuOptions fake_options(FakeSpawner& sp, ScriptedClock& clock, Events& events) {
  SfuOptions o;
  o.sidecar = "/fake/tellvane-sfu";
  o.emit = events.sink();
  o.clock = clock.clock();
  o.spawner = sp.spawner();
  return o;
}

// Every row plays a list of runs through the supervisor. The spawner ends the listed runs at once,
// while the scripted clock makes each one seem to have lived its given time, so the limit between
// 1.9 s and 2.0 s is tested without waiting or jitter.
TEST(SfuBridgeSupervisor, RestartTable) {
  struct Case {
    const char* name;
    std::vector<double> lifetimes;  // seconds each run lives; every listed run exits
    std::vector<bool> starts;       // false: that start fails
    size_t restarts;                // sfu:process-restarted events
    bool gives_up;                  // the "quick" error line and sfu:unavailable
    size_t runs;                    // children started
  };
  // A run under 2 seconds adds to the count of quick ends, one of 2 seconds or more puts it back
  // to zero, and the third quick end in a row gives up. With 0, 0, 5, 0, 0, 0 the count goes 1, 2,
  // 0, 1, 2, 3, so the sixth end is the last. The restart event is sent for every end, including
  // the one that gives up, which is why the first row has 3 runs and 3 restarts.
  const Case cases[] = {
      {"three quick ends", {0, 0, 0}, {}, 3, true, 3},
      {"1.9 s is quick", {1.9, 1.9, 1.9}, {}, 3, true, 3},
      {"2.0 s resets the count", {2.0, 2.0, 2.0, 2.0}, {}, 4, false, 5},
      {"two quick, one long, three quick", {0, 0, 5, 0, 0, 0}, {}, 6, true, 6},
      {"quick, quick, 2.0 s, quick, quick, quick", {1.9, 1.9, 2.0, 0, 0, 0}, {}, 6, true, 6},
      {"a failed restart", {0}, {true, false}, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeSpawner sp;
    sp.plan = c.starts;
    sp.auto_exit_runs = c.lifetimes.size();
    ScriptedClock clock(c.lifetimes);
    Events events;
    auto state = start_sfu(fake_options(sp, clock, events));
    // One extra event, the unavailable one, closes a row in which supervision stops. Only the
    // failed restart fills the plan: 1 run is less than 2 planned starts, so it expects 1 + 1 = 2
    // events. With an empty plan that comparison is false.
    size_t expected_events = c.restarts + (c.gives_up || c.runs < sp.plan.size() ? 1 : 0);
    ASSERT_TRUE(events.wait_count(expected_events));
    // True only for the row whose last child stays alive: 5 runs against 4 lifetimes, leaving pid
    // 1000 + 5 - 1 = 1004. The spawner records a run before it returns the child, so the pid can
    // lag behind and needs its own wait.
    if (!c.gives_up && c.runs > c.lifetimes.size()) {
      ASSERT_TRUE(sp.wait_runs(c.runs));
      ASSERT_TRUE(tv::test::wait_until([&] { return state->pid() == uint32_t(1000 + c.runs - 1); }, 5s));
    }
    std::this_thread::sleep_for(50ms);  // nothing further may follow

    std::vector<std::string> want(c.restarts, kRestarted);
    if (c.gives_up || c.runs < sp.plan.size()) want.push_back(kGone);
    EXPECT_EQ(events.names(), want);
    for (auto& [name, payload] : events.all()) EXPECT_TRUE(payload.is_null());
    // A start that fails is counted as an attempt but makes no run.
    EXPECT_EQ(sp.attempts(), c.runs + (c.runs < sp.plan.size() ? 1 : 0));

    auto errors = logs.messages(kTarget, "ERROR");
    if (c.gives_up) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "sfu: sidecar caiu rápido demais 3 vezes seguidas, desistindo de reiniciar");
    }
    if (c.runs < sp.plan.size()) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], "sfu: falha ao iniciar o sidecar: No such file or directory (os error 2)");
    }
    EXPECT_EQ(logs.count(kTarget, "INFO", "sfu: sidecar iniciado"), c.runs);
    // A child that is still alive at the end of a row must add no line here, so the count equals
    // the listed lifetimes and not the runs.
    EXPECT_EQ(logs.count(kTarget, "WARN", "sfu: processo encerrado (code=Some(0), signal=None)"), c.lifetimes.size());
    // Given up or unavailable: every command answers the same.
    if (c.gives_up || c.runs < sp.plan.size()) {
      EXPECT_TRUE(state->unavailable());
      auto r = sfu_stop_producer(*state);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), kUnavailable);
    } else {
      EXPECT_TRUE(sfu_stop_producer(*state).ok());
    }
  }
}

TEST(SfuBridgeSupervisor, MissingExecutableAtStart) {
  LogCapture logs;
  FakeSpawner sp;
  // The very first start fails. The single attempt checked below shows that a failed start is not
  // tried again.
  sp.plan = {false};
  ScriptedClock clock({});
  Events events;
  auto state = start_sfu(fake_options(sp, clock, events));
  // Emitted synchronously, before start_sfu returns.
  EXPECT_EQ(events.names(), std::vector<std::string>{kGone});
  EXPECT_EQ(sp.attempts(), 1u);
  EXPECT_EQ(logs.messages(kTarget, "ERROR"),
            std::vector<std::string>{"sfu: falha ao iniciar o sidecar: No such file or directory (os error 2)"});
  EXPECT_EQ(sfu_start_producer(*state, {"offer", "v=0"}).error(), kUnavailable);
  EXPECT_EQ(sfu_stop_consumer(*state, "v").error(), kUnavailable);
  EXPECT_FALSE(state->pid());
}

TEST(SfuBridgeSupervisor, OutputLinesThenTerminationInOrder) {
  LogCapture logs;
  FakeSpawner sp;
  ScriptedClock clock({5});
  Events events;
  // Atomic because the hook runs on the thread that emits, while the test thread stores the
  // pointer only after start_sfu has returned. The null check in the hook covers the time before
  // that.
  std::atomic<SfuState*> current{nullptr};
  std::vector<std::string> during_restart;
  events.hook = [&](const std::string& e, const ojson&) {
    // A command while the sidecar is being replaced fails and is never written later.
    if (e == kRestarted && current) during_restart.push_back(sfu_stop_producer(*current).error());
  };
  auto state = start_sfu(fake_options(sp, clock, events));
  current = state.get();
  ASSERT_TRUE(sp.wait_runs(1));
  auto run = sp.run(0);
  using K = platform::ProcessEvent::Kind;
  run.stream->push({K::Stderr, "sfu: ready, reading control messages from stdin\r\n", {}, {}});
  run.stream->push(
      {K::Stdout,
       R"({"type":"producerCandidate","candidate":{"candidate":"c1","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})"
       "\n",
       {},
       {}});
  run.stream->push({K::Stdout,
                    R"({"type":"producerAnswer","answer":{"type":"answer","sdp":"v=0\r\n"}})"
                    "\n",
                    {},
                    {}});
  // A blank stderr line is still logged, as an empty message once its whitespace is trimmed. The
  // blank stdout line further down leaves neither an event nor a warning.
  run.stream->push({K::Stderr, "    \n", {}, {}});
  // An I/O error is logged and reading goes on: the exit pushed after it must still be handled.
  run.stream->push({K::IoError, "Bad file descriptor (os error 9)", {}, {}});
  run.stream->push({K::Stdout, "\n", {}, {}});
  run.stream->terminate(std::nullopt, 9);
  ASSERT_TRUE(sp.wait_runs(2));
  // The hook fills during_restart before the sink records the event under its lock. Once the third
  // event is visible the list is complete, so it can be read below without a lock.
  ASSERT_TRUE(events.wait_count(3));

  auto all = events.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "sfu:producer-candidate");
  EXPECT_EQ(all[0].second.dump(),
            R"({"type":"producerCandidate","candidate":{"candidate":"c1","sdpMid":"0","sdpMLineIndex":0}})");
  EXPECT_EQ(all[1].first, "sfu:producer-answer");
  EXPECT_EQ(all[2].first, kRestarted);
  // The slot is emptied before the restart event goes out, so a command sent from inside the
  // handler gets an immediate error and does not wait for the new child.
  EXPECT_EQ(during_restart, std::vector<std::string>{std::string(kUnavailable)});
  EXPECT_EQ(run.input->bytes, "");

  EXPECT_EQ(logs.messages("sfu", "INFO"),
            (std::vector<std::string>{"sfu: ready, reading control messages from stdin", ""}));
  auto warns = logs.messages(kTarget, "WARN");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "sfu: erro de I/O no sidecar: Bad file descriptor (os error 9)");
  EXPECT_EQ(warns[1], "sfu: processo encerrado (code=None, signal=Some(9))");
  // The new sidecar is in the slot and takes commands.
  ASSERT_TRUE(tv::test::wait_until([&] { return state->pid() == 1001u; }, 5s));
  ASSERT_TRUE(sfu_stop_producer(*state).ok());
  // Exactly one line: the command refused during the restart was not kept and replayed to the new
  // child.
  EXPECT_EQ(sp.run(1).input->bytes, "{\"type\":\"stopProducer\"}\n");
}

TEST(SfuBridgeSupervisor, StreamEndWithoutExitKeepsTheSidecar) {
  FakeSpawner sp;
  ScriptedClock clock({});
  Events events;
  auto state = start_sfu(fake_options(sp, clock, events));
  ASSERT_TRUE(sp.wait_runs(1));
  // The event stream finishes without a Terminated event. That is not taken for an exit, so the
  // child keeps its slot and pid, and its input still accepts commands.
  sp.run(0).stream->end();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events.names().empty());
  EXPECT_EQ(state->pid(), 1000u);
  EXPECT_TRUE(sfu_stop_consumer(*state, "x").ok());
  EXPECT_EQ(sp.run(0).input->bytes, "{\"id\":\"x\",\"type\":\"stopConsumer\"}\n");
}

TEST(SfuBridgeSupervisor, CommandsWriteWholeLinesInCallOrder) {
  FakeSpawner sp;
  ScriptedClock clock({});
  Events events;
  auto state = start_sfu(fake_options(sp, clock, events));
  ASSERT_TRUE(sp.wait_runs(1));
  auto in = sp.run(0).input;
  EXPECT_TRUE(sp.run(0).options.kill_on_close);
  EXPECT_EQ(sp.run(0).options.program, "/fake/tellvane-sfu");
  EXPECT_TRUE(sp.run(0).options.args.empty());

  // The fake input appends each write to one string, so a single comparison checks the order of
  // the lines, their newlines and that nothing slips in between. Keys come out sorted, and absent
  // optionals are left out, not written as null.
  ASSERT_TRUE(sfu_start_producer(*state, {"offer", "v=0\r\n"}).ok());
  ASSERT_TRUE(sfu_producer_candidate(*state, {"c", "0", 0, std::nullopt}).ok());
  ASSERT_TRUE(sfu_start_consumer(*state, "v", {"offer", "s"}, {}).ok());
  ASSERT_TRUE(sfu_consumer_candidate(*state, "v", {"c", std::nullopt, 3, std::nullopt}).ok());
  ASSERT_TRUE(sfu_stop_consumer(*state, "v").ok());
  ASSERT_TRUE(sfu_stop_producer(*state).ok());
  EXPECT_EQ(
      in->bytes,
      "{\"offer\":{\"sdp\":\"v=0\\r\\n\",\"type\":\"offer\"},\"type\":\"startProducer\"}\n"
      "{\"candidate\":{\"candidate\":\"c\",\"sdpMLineIndex\":0,\"sdpMid\":\"0\"},\"type\":\"producerCandidate\"}\n"
      "{\"iceServers\":[],\"id\":\"v\",\"offer\":{\"sdp\":\"s\",\"type\":\"offer\"},\"type\":\"startConsumer\"}\n"
      "{\"candidate\":{\"candidate\":\"c\",\"sdpMLineIndex\":3},\"id\":\"v\",\"type\":\"consumerCandidate\"}\n"
      "{\"id\":\"v\",\"type\":\"stopConsumer\"}\n"
      "{\"type\":\"stopProducer\"}\n");

  // A line the sidecar could not read is refused before anything is written.
  in->bytes.clear();
  // The SDP alone is as long as the limit, so the JSON around it is certain to push the line over.
  auto big = sfu_start_consumer(*state, "v", {"offer", std::string(kMaxLineBytes, 'x')}, {});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().find("grande demais"), std::string::npos);
  EXPECT_EQ(in->bytes, "");

  // The writer's error text is the command's.
  {
    std::lock_guard lk(in->mu);
    in->fail = "Broken pipe (os error 32)";
  }
  // The fake keeps failing until fail is reset, so it must be cleared before the next step.
  EXPECT_EQ(sfu_stop_producer(*state).error(), "Broken pipe (os error 32)");
  {
    std::lock_guard lk(in->mu);
    in->fail.reset();
    in->throw_next = true;
  }
  // A writer that fails by an exception poisons the slot for good.
  EXPECT_THROW((void)sfu_stop_producer(*state), std::runtime_error);
  // The fake throws only once, so a write would succeed by now. The error therefore comes from the
  // slot itself, and the still empty bytes show that the child was not asked to write again.
  EXPECT_EQ(sfu_stop_producer(*state).error(), kPoisoned);
  EXPECT_EQ(in->bytes, "");
}

TEST(SfuBridgeSupervisor, KillOnCloseFailureIsLoggedAndTheSidecarRuns) {
  LogCapture logs;
  FakeSpawner sp;
  // The spawner reports this text next to a working child: only the tie that ends the child with
  // the host failed, so the start itself counts as a success.
  sp.death_error = "Operation not permitted (os error 1)";
  ScriptedClock clock({});
  Events events;
  auto state = start_sfu(fake_options(sp, clock, events));
  ASSERT_TRUE(sp.wait_runs(1));
  EXPECT_EQ(
      logs.messages(kTarget, "ERROR"),
      std::vector<std::string>{"sfu: falha ao atribuir o sidecar ao job object: Operation not permitted (os error 1)"});
  EXPECT_TRUE(sfu_stop_producer(*state).ok());

  // Without kill-on-close asked for, nothing is attempted.
  FakeSpawner plain;
  // The second bridge can share the clock and the recorder because no run ends in this test, so no
  // lifetime is measured.
  SfuOptions o = fake_options(plain, clock, events);
  o.kill_on_close = false;
  auto other = start_sfu(std::move(o));
  ASSERT_TRUE(plain.wait_runs(1));
  EXPECT_FALSE(plain.run(0).options.kill_on_close);
  EXPECT_FALSE(other->job->ok);
}

TEST(SfuBridgeSupervisor, ShutdownStopsEventsAndCommands) {
  FakeSpawner sp;
  ScriptedClock clock({});
  Events events;
  auto state = start_sfu(fake_options(sp, clock, events));
  ASSERT_TRUE(sp.wait_runs(1));
  auto run = sp.run(0);
  // Called twice because a second shutdown must do nothing. The closed flag is set by the fake
  // child's destructor, so it proves that the child was released and not just marked as stopped.
  state->shutdown();
  state->shutdown();
  {
    std::lock_guard lk(run.input->mu);
    EXPECT_TRUE(run.input->closed);
  }
  // Whatever the ended sidecar still says reaches nobody, and nothing is restarted.
  run.stream->push({platform::ProcessEvent::Kind::Stdout,
                    R"({"type":"producerState","state":"closed"})"
                    "\n",
                    {},
                    {}});
  // During normal supervision this exit would send a restart event and start another child. The
  // attempt count staying at 1 shows that neither happens after shutdown.
  run.stream->terminate(0);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(events.names().empty());
  EXPECT_EQ(sp.attempts(), 1u);
  EXPECT_EQ(sfu_stop_producer(*state).error(), kUnavailable);
}

TEST(SfuBridgeSupervisor, DestroyingTheRecordClosesTheInput) {
  FakeSpawner sp;
  ScriptedClock clock({});
  Events events;
  auto state = start_sfu(fake_options(sp, clock, events));
  ASSERT_TRUE(sp.wait_runs(1));
  auto in = sp.run(0).input;
  // Dropping the last reference must release the child before reset returns, since the flag is
  // checked without waiting. The copied input pointer keeps the flag readable after the child is
  // gone.
  state.reset();
  std::lock_guard lk(in->mu);
  EXPECT_TRUE(in->closed);
  EXPECT_TRUE(events.names().empty());
}

}  // namespace
}  // namespace tv::sfu

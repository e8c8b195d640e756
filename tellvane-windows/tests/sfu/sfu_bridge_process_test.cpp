// The spawner and the bridge on real child processes (the fake sidecar scripts).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/process_spawn.h"
#include "sfu/sfu.h"
#include "sfu_bridge_support.h"

namespace tv::sfu {
namespace {

using namespace std::chrono_literals;
using platform::ProcessEvent;
using K = platform::ProcessEvent::Kind;

// TV_FAKE_SIDECARS must be defined when this is compiled. The name is joined to it without a
// check, so a misspelt script shows up as a failed spawn in the test that uses it.
std::filesystem::path fake(const char* name) { return std::filesystem::path(TV_FAKE_SIDECARS) / name; }

// Dead or a zombie: the process no longer runs.
bool process_gone(pid_t pid) {
  // Once the process has been reaped its /proc entry is gone and the open fails, which counts as
  // gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::exception&) {
    return true;  // reaped between the open and the read (ESRCH)
  }
  // The state letter follows the command name, which stands in parentheses and may itself hold
  // spaces or a ')'. Hence the search from the right: in "42 (a) b) Z 1" the last ')' is the one
  // after b, and two characters on is Z. Text too short to hold a state counts as gone.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// Every event of a child until its stream ends.
std::vector<ProcessEvent> drain(platform::ProcessEvents& ev) {
  // This blocks until next() comes back empty, so the child must be ending by itself or have had
  // its input closed before the call.
  std::vector<ProcessEvent> out;
  while (auto e = ev.next()) out.push_back(std::move(*e));
  return out;
}

TEST(SfuBridgeSpawn, LineModeAndTermination) {
  platform::SpawnOptions o;
  o.program = fake("lines.sh");
  auto s = platform::spawn_process(o);
  ASSERT_TRUE(s.ok()) << s.error();
  auto events = drain(*s.value().events);
  std::vector<std::string> out, err;
  // The index is kept so that a Terminated event anywhere but in the last place fails: output read
  // after it would be lost to a caller that stops there.
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == K::Stdout) out.push_back(events[i].data);
    if (events[i].kind == K::Stderr) err.push_back(events[i].data);
    if (events[i].kind == K::Terminated) {
      EXPECT_EQ(i, events.size() - 1) << "termination comes last";
    }
  }
  // With no line feed left in the data at hand, the carriage return ends the line.
  EXPECT_EQ(out, (std::vector<std::string>{"one\n", "two\r\n", "three\r", "four"}));
  // Standard error is split by the same rules, and a line of blanks is delivered as it came, not
  // dropped.
  EXPECT_EQ(err, (std::vector<std::string>{"err one\r\n", "   \n"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, K::Terminated);
  EXPECT_EQ(events.back().code, 3);
  EXPECT_FALSE(events.back().signal);

  o.program = fake("crash_signal.sh");
  auto k = platform::spawn_process(o);
  ASSERT_TRUE(k.ok()) << k.error();
  auto kev = drain(*k.value().events);
  ASSERT_FALSE(kev.empty());
  // An exit sets the code and leaves the signal empty; a death by signal does the reverse. Signal
  // 9 is SIGKILL.
  EXPECT_FALSE(kev.back().code);
  EXPECT_EQ(kev.back().signal, 9);
}

// take_lines cuts the finished lines off the front of the buffer, returns them with their line
// ends and leaves the unfinished rest in place. With at_end set nothing more can arrive, so the
// rest is returned as a last line, unless it is empty.
TEST(SfuBridgeSpawn, TakeLinesTable) {
  struct Case {
    std::string in;
    bool at_end;
    std::vector<std::string> lines;
    std::string rest;
  };
  const Case cases[] = {
      {"a\nb", false, {"a\n"}, "b"},     {"a\nb", true, {"a\n", "b"}, ""},
      {"a\rb\n", false, {"a\rb\n"}, ""},                             // a line feed in the data at hand wins over the CR
      {"a\rb", false, {"a\r"}, "b"},     {"a\r", false, {}, "a\r"},  // a CR at the end may be the first half of CR LF
      {"a\r", true, {"a\r"}, ""},        {"", true, {}, ""},
  };
  for (const auto& c : cases) {
    // A copy, because the call changes its buffer and the cases are const.
    std::string buf = c.in;
    EXPECT_EQ(platform::take_lines(buf, c.at_end), c.lines) << c.in;
    EXPECT_EQ(buf, c.rest) << c.in;
  }
}

TEST(SfuBridgeSpawn, StartErrorsAreSynchronous) {
  tv::test::TempDir dir("tv-sfu-spawn");
  platform::SpawnOptions o;
  o.program = dir / "tellvane-sfu";
  // The failure must come back from the call itself, not later as an event, and with the system's
  // reason in it.
  auto missing = platform::spawn_process(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  tv::test::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");
  ::chmod((dir / "plain").c_str(), 0644);
  // The file exists but mode 0644 has no execute bit, so this exercises a different failure from
  // the missing file above.
  o.program = dir / "plain";
  auto denied = platform::spawn_process(o);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
}

TEST(SfuBridgeSpawn, InheritsEnvironmentAndFolderButNoDescriptors) {
  // Without close-on-exec both ends would pass to a child by default. The script gets the read
  // end's number through TV_PROBE_FD and must report it closed, so the spawner has to shut
  // inherited descriptors itself.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without close-on-exec
  ::setenv("TV_PROBE", "v\xC3\xA1lue", 1);
  ::setenv("TV_PROBE_FD", std::to_string(leak[0]).c_str(), 1);
  platform::SpawnOptions o;
  o.program = fake("env_probe.sh");
  o.kill_on_close = true;
  // Called before the spawn that asks for kill_on_close; the child's own error field is then
  // checked separately.
  ASSERT_TRUE(platform::start_kill_on_close().ok());
  auto s = platform::spawn_process(o);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(s.value().kill_on_close_error);
  std::vector<std::string> out;
  for (auto& e : drain(*s.value().events))
    if (e.kind == K::Stdout) out.push_back(e.data);
  // The escapes are the two UTF-8 bytes of one accented letter, so the value must pass through the
  // environment byte for byte.
  EXPECT_EQ(out,
            (std::vector<std::string>{"probe=v\xC3\xA1lue\n", "cwd=" + std::filesystem::current_path().string() + "\n",
                                      "fd=closed\n", "args=0\n"}));
  ::close(leak[0]);
  ::close(leak[1]);
}

TEST(SfuBridgeSpawn, WritesAreBoundedAndLinesStayWhole) {
  tv::test::TempDir dir("tv-sfu-slow");
  auto out_file = dir / "received";
  ::setenv("TV_FAKE_SFU_OUT", out_file.c_str(), 1);
  platform::SpawnOptions o;
  o.program = fake("slow_reader.sh");
  auto s = platform::spawn_process(o);
  ASSERT_TRUE(s.ok()) << s.error();
  auto& child = *s.value().child;

  // More than a pipe holds: the write gives up at its deadline instead of blocking.
  std::string first(300'000, 'a');
  // The last byte is replaced, not added, so the line is 300,000 bytes with its line feed, well
  // over the 65,536 a Linux pipe holds by default.
  first.back() = '\n';
  auto t0 = std::chrono::steady_clock::now();
  auto r1 = child.write_all(first, 100ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "tempo esgotado ao escrever na entrada do processo (100 ms)");
  // Ten times the deadline: loose enough for a busy machine, tight enough to catch a write that
  // blocks.
  EXPECT_LT(took, 1s);
  // The reader wakes up: the rest of the first line goes out before the second one.
  ASSERT_TRUE(child.write_all("second\n", 5s).ok());
  // Must precede the drain: while the input stays open the reader may wait for more and the event
  // stream would not end. The events are held apart from the child, so they can still be read.
  s.value().child.reset();  // end of input
  drain(*s.value().events);
  // A timed-out write_all is therefore not undone: what the pipe had not taken is kept and sent
  // ahead of the next line. Sending the failed line again would duplicate it.
  EXPECT_EQ(tv::test::read_file(out_file), first + "second\n");
}

TEST(SfuBridgeSpawn, WritingToAnEndedChildFailsWithoutSignal) {
  platform::SpawnOptions o;
  o.program = fake("exit_at_once.sh");
  auto s = platform::spawn_process(o);
  ASSERT_TRUE(s.ok()) << s.error();
  // Draining first makes sure the child has ended, so the write meets a pipe with no reader. By
  // default that raises SIGPIPE, which would kill the test program; the caller must get an error
  // instead.
  drain(*s.value().events);
  auto r = s.value().child->write_all("{\"type\":\"stopProducer\"}\n", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
}

// ---- The bridge with fake sidecar processes ----

TEST(SfuBridgeProcess, QuickCrashesGiveUpAfterThree) {
  test::LogCapture logs;
  test::Events events;
  SfuOptions o;
  o.sidecar = fake("exit_at_once.sh");
  o.emit = events.sink();
  auto state = start_sfu(std::move(o));
  ASSERT_TRUE(events.wait_count(4));
  // Time for a surplus event or a fourth start to show itself before the exact lists are compared.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.names(), (std::vector<std::string>{"sfu:process-restarted", "sfu:process-restarted",
                                                      "sfu:process-restarted", "sfu:unavailable"}));
  EXPECT_EQ(logs.count(kTarget, "WARN", "sfu: processo encerrado (code=Some(3), signal=None)"), 3u);
  // Three starts against three restarted events: the event follows each exit, even the third,
  // after which no new process is started.
  EXPECT_EQ(logs.count(kTarget, "INFO", "sfu: sidecar iniciado"), 3u);
  EXPECT_EQ(sfu_stop_producer(*state).error(), kUnavailable);
}

TEST(SfuBridgeProcess, LongRunResetsTheCount) {
  tv::test::TempDir dir("tv-sfu-plan");
  auto plan = dir / "plan";
  // One plan line per run. Runs 1 and 2 bring the count of quick exits to 2; run 3 lasts 2.3 s and
  // clears it without counting itself; runs 4, 5 and 6 bring it to 3 and the bridge gives up. Were
  // run 3 counted, it would give up after run 5. The sleep must stay longer than the bridge's
  // limit for a quick exit.
  tv::test::write_file(plan, "exit 1\nexit 1\nsleep 2.3\nexit 1\nexit 1\nexit 1\n");
  ::setenv("TV_FAKE_SFU_PLAN", plan.c_str(), 1);
  test::LogCapture logs;
  test::Events events;
  SfuOptions o;
  o.sidecar = fake("plan.sh");
  o.emit = events.sink();
  auto state = start_sfu(std::move(o));
  ASSERT_TRUE(events.wait_count(7, 20s));
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> want(6, "sfu:process-restarted");
  want.push_back("sfu:unavailable");
  EXPECT_EQ(events.names(), want);
  EXPECT_EQ(tv::test::read_file(dir / "plan.runs"), "6\n");
  // Standard error reaches the log under `sfu`.
  EXPECT_EQ(logs.messages("sfu", "INFO").size(), 6u);
  EXPECT_EQ(logs.messages("sfu", "INFO").at(2), "fake sidecar run 3: sleep 2.3");
}

TEST(SfuBridgeProcess, RepliesBecomeEventsInOrder) {
  test::LogCapture logs;
  test::Events events;
  SfuOptions o;
  o.sidecar = fake("replies.sh");
  o.emit = events.sink();
  auto state = start_sfu(std::move(o));
  ASSERT_TRUE(events.wait_count(2));
  // The log lines are waited for separately, as the arrival of both events does not prove that
  // standard error and the bad line have been handled.
  ASSERT_TRUE(tv::test::wait_until(
      [&] { return logs.messages("sfu").size() == 1 && logs.messages(kTarget, "WARN").size() == 1; }, 5s));
  auto names = events.names();
  EXPECT_EQ(names, (std::vector<std::string>{"sfu:producer-candidate", "sfu:producer-answer"}));
  EXPECT_EQ(logs.messages("sfu"), std::vector<std::string>{"sfu: ready, reading control messages from stdin"});
  auto warns = logs.messages(kTarget, "WARN");
  // rfind with position 0 tests for a prefix, leaving the rest of the parser's message free to
  // vary.
  EXPECT_EQ(warns.at(0).rfind("sfu: linha de controle inválida ignorada: unknown variant `Nope`", 0), 0u)
      << warns.at(0);
  // The unreadable line cost nothing but a warning: the same sidecar still takes commands.
  EXPECT_TRUE(sfu_stop_producer(*state).ok());
}

TEST(SfuBridgeProcess, StalledSidecarDoesNotFreezeTheCaller) {
  test::Events events;
  SfuOptions o;
  o.sidecar = fake("stall.sh");
  o.emit = events.sink();
  o.write_deadline = 200ms;
  auto state = start_sfu(std::move(o));
  ASSERT_TRUE(state->pid());
  SessionDescription offer{"offer", std::string(1'000'000, 's')};
  auto t0 = std::chrono::steady_clock::now();
  auto r = sfu_start_producer(*state, offer);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("tempo esgotado"), std::string::npos) << r.error();
  // The pipe is still full of the first command, so this one runs into the deadline too. Two waits
  // of 200 ms make about 0.4 s, well inside the 2 s allowed below.
  auto r2 = sfu_stop_producer(*state);
  EXPECT_FALSE(r2.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::kill(pid_t(*state->pid()), SIGKILL);
  ASSERT_TRUE(events.wait_for("sfu:process-restarted").has_value());
}

TEST(SfuBridgeProcess, CommandAfterExitBeforeSupervisorSawIt) {
  test::Events events;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // The hook holds up whoever delivers the event, here the supervisor, so the test can act while
  // the child's exit is still unnoticed. It captures locals by reference; they are declared before
  // the state, so they outlive the supervisor that uses them.
  events.hook = [&](const std::string& e, const ojson&) {
    if (e != "sfu:producer-state") return;
    std::unique_lock lk(gate_mu);
    gate_cv.wait(lk, [&] { return open; });
  };
  SfuOptions o;
  o.sidecar = fake("reply_then_exit.sh");
  o.emit = events.sink();
  auto open_gate = [&] {
    {
      // The flag is set under the mutex so the waiting hook cannot miss it, and it stays true, so
      // events from later restarts pass straight through.
      std::lock_guard lk(gate_mu);
      open = true;
    }
    gate_cv.notify_all();
  };
  auto state = start_sfu(std::move(o));
  // Opened on every way out, so a failed assertion fails the test instead of leaving the
  // supervisor (which the state's destructor joins) waiting in the event.
  std::shared_ptr<void> gate_guard(nullptr, [&](void*) { open_gate(); });
  auto pid = state->pid();
  ASSERT_TRUE(pid);
  // The held supervisor may not have reaped the child yet, so a zombie has to count as gone here.
  ASSERT_TRUE(tv::test::wait_until([&] { return process_gone(pid_t(*pid)); }, 5s));
  // The supervisor is still inside the first line's event: the slot holds the ended child.
  auto r = sfu_stop_producer(*state);
  ASSERT_FALSE(r.ok());
  // The plain pipe error, not kUnavailable: the bridge has not given up, it just has not yet
  // replaced the child.
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
  open_gate();
  ASSERT_TRUE(events.wait_for("sfu:process-restarted").has_value());
}

TEST(SfuBridgeProcess, MissingExecutableGivesOneUnavailable) {
  test::LogCapture logs;
  test::Events events;
  tv::test::TempDir dir("tv-sfu-missing");
  SfuOptions o;
  o.sidecar = dir / "tellvane-sfu";
  o.emit = events.sink();
  auto state = start_sfu(std::move(o));
  std::this_thread::sleep_for(100ms);
  // A failed start is not retried like a crash: no restarted event, one unavailable, and commands
  // are refused from then on.
  EXPECT_EQ(events.names(), std::vector<std::string>{"sfu:unavailable"});
  EXPECT_EQ(logs.messages(kTarget, "ERROR"),
            std::vector<std::string>{"sfu: falha ao iniciar o sidecar: No such file or directory (os error 2)"});
  EXPECT_EQ(sfu_start_producer(*state, {"offer", "v=0"}).error(), kUnavailable);
}

// The host is killed outright: the sidecar must not outlive it, even one that ignores the end
// of its input.
void expect_sidecar_dies_with_host(const std::filesystem::path& sidecar) {
  // ASSERT macros return from the function they stand in, which must be void; here they end this
  // helper, and the calling test has nothing after it.
  tv::test::Process host({TV_SFU_BRIDGE_HOST_HELPER, sidecar.string()});
  std::optional<pid_t> child;
  for (int i = 0; i < 50 && !child; ++i) {
    auto line = host.read_stdout_line(5s);
    ASSERT_TRUE(line) << "the helper printed no pid";
    // The helper also prints "event ..." lines, which are skipped. From "pid 4242", substr(4)
    // leaves "4242".
    if (line->rfind("pid ", 0) == 0) child = pid_t(std::stoul(line->substr(4)));
  }
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(100ms);
  // Shows the sidecar was alive before the kill, so that its end afterwards can be put down to the
  // host's death.
  ASSERT_FALSE(process_gone(*child));
  // SIGKILL cannot be caught, so no destructor or shutdown code in the host can stop the sidecar.
  host.signal(SIGKILL);
  ASSERT_TRUE(host.wait(5s));
  bool gone = tv::test::wait_until([&] { return process_gone(*child); }, 5s);
  // Clears up a survivor so that a failing run leaves no stray process behind.
  if (!gone) ::kill(*child, SIGKILL);
  EXPECT_TRUE(gone) << "sidecar " << *child << " outlived the host";
}

TEST(SfuBridgeProcess, SidecarDiesWithKilledHost) { expect_sidecar_dies_with_host(fake("stall.sh")); }

TEST(SfuBridgeProcess, RealSidecarDiesWithKilledHost) { expect_sidecar_dies_with_host(TV_SFU_BINARY); }

TEST(SfuBridgeProcess, SidecarResolvedBesideTheExecutable) {
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  auto beside = platform::beside_executable("tellvane-sfu");
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(beside.value(), exe.value().parent_path() / "tellvane-sfu");
  // The build puts the sidecar beside the host, where the bridge looks for it.
  EXPECT_TRUE(std::filesystem::exists(TV_SFU_BINARY));
  // The name matters as much as the folder, since the lookup above is by this exact file name.
  EXPECT_EQ(std::filesystem::path(TV_SFU_BINARY).filename(), "tellvane-sfu");
}

}  // namespace
}  // namespace tv::sfu

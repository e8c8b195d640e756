// The process watcher on real processes: renamed copies of `sleep` starting and ending, seen
// through the kernel's process connector and through the /proc fallback.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "platform/process.h"
#include "audio/process_watch.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

struct Form {
  const char* name;
  bool polling;
  std::chrono::milliseconds notice;  // how soon a start or an end must be seen
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

class ProcessWatchForms : public ::testing::TestWithParam<Form> {};

std::unique_ptr<tv::test::Process> start_copy(const std::filesystem::path& exe) {
  tv::test::Process::Options o;
  o.pipe_stdin = false;
  o.capture_stdout = false;
  o.capture_stderr = false;
  return std::make_unique<tv::test::Process>(std::vector<std::string>{exe.string(), "30"}, o);
}

// Time until the flag rises (cleared first), or nothing within `limit`.
std::optional<std::chrono::milliseconds> time_to_raise(std::atomic<bool>& flag, const std::function<void()>& act,
                                                       std::chrono::milliseconds limit) {
  flag = false;
  auto t0 = std::chrono::steady_clock::now();
  act();
  if (!tv::test::wait_until([&] { return flag.load(); }, limit)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Whether the connector can be opened and reports the start of a process of ours.
bool connector_delivers() {
  auto ev = tv::platform::open_process_events();
  if (!ev) return false;
  tv::test::Process::Options o;
  o.pipe_stdin = false;
  o.capture_stdout = false;
  o.capture_stderr = false;
  tv::test::Process p({"/bin/true"}, o);
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool lost = false;
    auto got = ev.value()->wait(100ms, lost);
    if (!got) return false;
    for (const auto& e : *got)
      if (e.pid == static_cast<std::uint32_t>(p.pid())) return true;
  }
  return false;
}

}  // namespace

TEST_P(ProcessWatchForms, StartsAndEndsOfTheWatchedNameOnly) {
  const Form f = GetParam();
  if (!f.polling && !connector_delivers())
    GTEST_SKIP()
        << "the process connector is refused or silent here (it needs CAP_NET_ADMIN in the initial namespaces)";
  tv::test::TempDir dir("tv-watch");
  auto sleep = tv::test::find_program("sleep");
  // Names of this form only: the other form may run at the same time.
  const std::string tag = f.name;
  auto watched = tv::test::copy_program(sleep, dir.path(), "Watched App " + tag + ".exe");
  auto other = tv::test::copy_program(sleep, dir.path(), "other " + tag + ".exe");

  auto changed = std::make_shared<std::atomic<bool>>(false);
  tv::process_watch::Options o;
  o.force_polling = f.polling;
  auto w = tv::process_watch::start_process_watch("watched app " + tag + ".EXE", changed, o);
  ASSERT_TRUE(w->running());
  std::this_thread::sleep_for(300ms);  // subscribed and looked up
  EXPECT_FALSE(changed->load());

  // Another name never raises it.
  auto unrelated = start_copy(other);
  std::this_thread::sleep_for(f.polling ? 1500ms : 500ms);
  unrelated.reset();
  std::this_thread::sleep_for(f.polling ? 1500ms : 500ms);
  EXPECT_FALSE(changed->load());

  std::unique_ptr<tv::test::Process> app;
  auto started = time_to_raise(
      *changed, [&] { app = start_copy(watched); }, 5s);
  ASSERT_TRUE(started) << "start not noticed";
  EXPECT_LE(*started, f.notice) << "start noticed late";
  auto ended = time_to_raise(
      *changed, [&] { app.reset(); }, 5s);
  ASSERT_TRUE(ended) << "end not noticed";
  EXPECT_LE(*ended, f.notice) << "end noticed late";
  std::printf("%s: start seen in %lld ms, end in %lld ms\n", f.name, static_cast<long long>(started->count()),
              static_cast<long long>(ended->count()));

  // Stopping takes at most one wait step.
  auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 600ms);
}

INSTANTIATE_TEST_SUITE_P(WatchForms, ProcessWatchForms,
                         ::testing::Values(Form{"connector", false, 700ms}, Form{"polling", true, 2000ms}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(ProcessWatch, FallsBackWhenTheConnectorIsRefused) {
  // Polling forced by the process-wide switch, as a refused connector would leave it.
  tv::process_watch::set_force_polling(true);
  auto o = tv::process_watch::default_options();
  tv::process_watch::set_force_polling(false);
  EXPECT_TRUE(o.force_polling);
  std::atomic<bool> changed{false}, stop{true};
  EXPECT_TRUE(tv::process_watch::watch_process("x.exe", changed, stop, o).ok());  // stop already raised
  EXPECT_FALSE(changed.load());
}

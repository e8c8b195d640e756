/*
 * Keeps a set of the pids whose executable name matches a wanted name and raises a shared flag
 * whenever that set changes. watch_process picks one of two loops: pump_events, fed by the
 * kernel's fork, exec and exit events, or poll_proc, which compares whole process lists at an
 * interval. Both fill the set before looping, so processes already running raise nothing, and
 * nothing here lowers the flag again. The stop flag ends either loop; ProcessWatch ties that flag
 * and the thread to the life of one object.
 */
#include "audio/process_watch.h"

#include <pthread.h>

#include <set>
#include <system_error>

#include "shell/panic.h"
#include "platform/process.h"
#include "shell/log.h"
#include "audio/win.h"

namespace tv::process_watch {

namespace {

// Read when default_options builds an Options value, so a watcher that already runs keeps the form
// it started with.
std::atomic<bool> g_force_polling{false};
constexpr auto kRecheck = std::chrono::seconds(5);

std::set<std::uint32_t> pids_named(const std::string& name) {
  std::set<std::uint32_t> s;
  for (const auto& p : platform::list_processes())
    if (win::exe_name_matches(p.exe_name, name)) s.insert(p.pid);
  return s;
}

void raise(std::atomic<bool>& f) { f.store(true, std::memory_order_release); }

// The fallback: the set of processes of that name, looked up once per interval.
Result<void> poll_proc(const std::string& name, std::atomic<bool>& changed, const std::atomic<bool>& stop,
                       const Options& o) {
  auto known = pids_named(name);
  auto next = std::chrono::steady_clock::now() + o.poll_interval;
  while (!stop.load(std::memory_order_acquire)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      auto cur = pids_named(name);
      // The sets are compared by pid, not by size: {10} turning into {12} within one interval
      // still counts as a change.
      if (cur != known) raise(changed);
      known = std::move(cur);
      next = now + o.poll_interval;
      continue;
    }
    // Sleeps in short steps so that a stop is noticed early: with the default 250 ms step and 1000
    // ms interval, the stop flag is tested about four times per look-up.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(o.wait_step, next - now));
  }
  return {};
}

Result<void> pump_events(platform::ProcessEvents& ev, const std::string& name, std::atomic<bool>& changed,
                         const std::atomic<bool>& stop, const Options& o) {
  // Subscribed first, then the look-up: a process that starts in between is seen twice at worst.
  auto known = pids_named(name);
  // A look at /proc now and then as well: a connector that drops or never delivers events (some
  // containers) then costs seconds, not every change.
  auto recheck = std::chrono::steady_clock::now() + kRecheck;
  while (!stop.load(std::memory_order_acquire)) {
    // Starting out true when the recheck is due lets the timed look-up and the recovery from
    // dropped events share the one scan below.
    bool lost = std::chrono::steady_clock::now() >= recheck;
    if (lost) recheck = std::chrono::steady_clock::now() + kRecheck;
    auto events = ev.wait(o.wait_step, lost);  // sets `lost` when the kernel dropped events
    if (!events) return err(events.error());
    for (const auto& e : *events) {
      switch (e.kind) {
        case platform::ProcessEvent::Kind::Fork:
          // A copy of a watched process is a new process of that name.
          if (known.count(e.parent_pid) && known.insert(e.pid).second) raise(changed);
          break;
        case platform::ProcessEvent::Kind::Exec: {
          // Exec changes the name but keeps the pid, so a process can join or leave the set here.
          // When the name cannot be read, the pid counts as no member and is dropped.
          auto n = platform::process_exe_name(e.pid);
          bool member = n && win::exe_name_matches(*n, name);
          if (member && known.insert(e.pid).second) raise(changed);
          if (!member && known.erase(e.pid)) raise(changed);
          break;
        }
        case platform::ProcessEvent::Kind::Exit:
          if (known.erase(e.pid)) raise(changed);
          break;
      }
    }
    if (lost) {
      auto cur = pids_named(name);
      if (cur != known) raise(changed);
      known = std::move(cur);
    }
  }
  return {};
}

}  // namespace

void set_force_polling(bool on) { g_force_polling.store(on); }

Options default_options() {
  Options o;
  o.force_polling = g_force_polling.load();
  return o;
}

Result<void> watch_process(const std::string& name, std::atomic<bool>& changed, const std::atomic<bool>& stop,
                           const Options& options) {
  if (!options.force_polling) {
    auto ev = platform::open_process_events();
    if (ev) {
      tv::log::info(kLogTarget, "Monitorando " + name + " via conector de processos");
      return pump_events(*ev.value(), name, changed, stop, options);
    }
    tv::log::info(kLogTarget, "Conector de processos indisponível (" + ev.error() + "), consultando /proc");
  }
  tv::log::info(kLogTarget, "Monitorando " + name + " via /proc");
  return poll_proc(name, changed, stop, options);
}

ProcessWatch::ProcessWatch(std::string name, std::shared_ptr<std::atomic<bool>> changed, Options options)
    : name_(std::move(name)) {
  try {
    // The thread gets its own copy of the name and shares both flags by pointer, so it never
    // touches the ProcessWatch object itself.
    thread_ = std::thread([name = name_, changed = std::move(changed), stop = stop_, options]() noexcept {
      pthread_setname_np(pthread_self(), "process-watch");
      tv::panic::ensure_signal_stack();
      tv::panic::guard([&] {
        auto r = watch_process(name, *changed, *stop, options);
        if (!r) tv::log::error(kLogTarget, "Monitor de processos (" + name + ") parou: " + r.error());
      });
    });
  } catch (const std::system_error&) {
    // No notifications until the followed name changes.
  }
}

ProcessWatch::~ProcessWatch() {
  // The stop flag must go up before the join, because without an error the loop ends on nothing
  // else. If the thread never started, there is nothing to join.
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<ProcessWatch> start_process_watch(const std::string& name, std::shared_ptr<std::atomic<bool>> changed,
                                                  Options options) {
  return std::make_unique<ProcessWatch>(name, std::move(changed), options);
}

}  // namespace tv::process_watch

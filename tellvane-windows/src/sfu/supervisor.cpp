/*
 * Keeps one sidecar process running and turns its output into events. start_sfu spawns the first
 * process on the caller's thread; a supervising thread then reads its events until it terminates,
 * empties the shared slot and spawns the next, giving up after three quick ends in a row. The slot
 * has its own lock, since the supervisor and callers on other threads reach the process handle
 * through it. Shutdown stops the supervisor before it empties the slot, so no restart can refill
 * it.
 */
#include "sfu/supervisor.h"

#include <atomic>
#include <exception>
#include <thread>

#include "sfu/commands.h"
#include "shell/log.h"
#include "shell/panic.h"

namespace tv::sfu {

namespace {

// ---- Logging helpers ----

std::string some_or_none(const std::optional<int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

void safe_emit(const EventSink& emit, std::string_view event) {
  if (!emit) return;
  try {
    emit(std::string(event), ojson(nullptr));
  } catch (...) {
    // The life-cycle events are best effort.
  }
}

}  // namespace

// ---- Child slot ----

ChildSlot::Guard::Guard(ChildSlot& s) : slot_(s), lock_(s.mu_), exceptions_(std::uncaught_exceptions()) {}

// The body runs before lock_ is released, so the mark is set under the lock. Comparing with the
// count taken at construction means a guard created while another exception is already unwinding
// does not poison the slot by itself.
ChildSlot::Guard::~Guard() {
  // Leaving by an exception may have left the handle half-written: poison the slot.
  if (std::uncaught_exceptions() > exceptions_) slot_.poisoned_ = true;
}

// ---- Supervision ----

class Supervisor {
 public:
  Supervisor(SfuOptions o, std::shared_ptr<ChildSlot> slot, std::shared_ptr<const SidecarJob> job)
      : opts_(std::move(o)), slot_(std::move(slot)), job_(std::move(job)) {
    if (!opts_.clock) opts_.clock = [] { return std::chrono::steady_clock::now(); };
    if (!opts_.spawner) opts_.spawner = platform::spawn_process;
  }

  ~Supervisor() { stop(); }

  // Starts one sidecar and puts its handle in the slot; nullptr after the failure was logged
  // and `sfu:unavailable` emitted.
  std::unique_ptr<platform::ProcessEvents> spawn_sidecar() {
    Result<std::filesystem::path> path = opts_.sidecar.empty() ? platform::beside_executable(kSidecarName)
                                                               : Result<std::filesystem::path>(opts_.sidecar);
    std::optional<Result<platform::Spawned>> spawned;
    if (path) {
      platform::SpawnOptions so;
      so.program = path.value();
      so.kill_on_close = job_->ok;
      spawned.emplace(opts_.spawner(so));
    }
    // *spawned is read only when the path was found, because otherwise it was never filled.
    if (!path || !*spawned) {
      const std::string& why = !path ? path.error() : spawned->error();
      log::error(kTarget, "sfu: falha ao iniciar o sidecar: " + why);
      // Set before the event goes out, so a listener that asks unavailable() already gets true.
      unavailable_ = true;
      safe_emit(opts_.emit, kEventUnavailable);
      return nullptr;
    }
    platform::Spawned s = std::move(spawned->value());
    log::info(kTarget, "sfu: sidecar iniciado");
    if (job_->ok && s.kill_on_close_error)
      log::error(kTarget, "sfu: falha ao atribuir o sidecar ao job object: " + *s.kill_on_close_error);
    {
      ChildSlot::Guard g(*slot_);
      g.child() = std::move(s.child);  // an earlier handle is released (its input closes)
    }
    return std::move(s.events);
  }

  void start_thread(std::unique_ptr<platform::ProcessEvents> events) {
    thread_ = panic::guarded_thread(
        [this, ev = std::shared_ptr<platform::ProcessEvents>(std::move(events))]() mutable { run(std::move(ev), 0); });
  }

  // The flag and the cancel share one lock with run(), which either sees stopping_ before it
  // publishes its stream or has that stream cancelled. The lock is released before the join
  // because run() takes it again on its way out.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      if (current_) current_->cancel();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
  }

  bool unavailable() const { return unavailable_; }

 private:
  void run(std::shared_ptr<platform::ProcessEvents> events, uint32_t count) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        current_ = events.get();
      }
      auto started = opts_.clock();
      std::optional<platform::ProcessEvent> end;
      while (auto ev = events->next()) {
        if (ev->kind == platform::ProcessEvent::Kind::Terminated) {
          end = std::move(ev);
          break;
        }
        on_event(*ev);
      }
      {
        // Cleared before events is released, so stop() does not cancel a stream that no longer
        // exists.
        std::lock_guard lk(mu_);
        current_ = nullptr;
      }
      if (!end) return;  // the stream ended without an exit: the slot keeps its handle

      log::warn(kTarget, "sfu: processo encerrado (code=" + some_or_none(end->code) +
                             ", signal=" + some_or_none(end->signal) + ")");
      {
        ChildSlot::Guard g(*slot_);
        g.child().reset();
      }
      safe_emit(opts_.emit, kEventProcessRestarted);
      events.reset();

      // Whole seconds are counted, so a life of 1.9 s gives 1 and is quick. From count 0, three
      // quick ends give next 1, 2 and 3: the first two restart and the third gives up. A life of 2
      // s or more sets the count back to 0.
      auto lived = std::chrono::duration_cast<std::chrono::seconds>(opts_.clock() - started).count();
      uint32_t next = lived >= 2 ? 0 : count + 1;
      if (next > 2) {
        log::error(kTarget, "sfu: sidecar caiu rápido demais " + std::to_string(next) +
                                " vezes seguidas, desistindo de reiniciar");
        unavailable_ = true;
        safe_emit(opts_.emit, kEventUnavailable);
        return;
      }
      {
        // A stop that arrived while the end was handled must not start another process. One that
        // comes later still is caught at the top of the loop, and shutdown() then empties the slot
        // that was filled.
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      auto fresh = spawn_sidecar();
      if (!fresh) return;
      events = std::move(fresh);
      count = next;
    }
  }

  void on_event(const platform::ProcessEvent& ev) {
    switch (ev.kind) {
      case platform::ProcessEvent::Kind::Stdout:
        handle_sidecar_line(opts_.emit, ev.data);
        break;
      case platform::ProcessEvent::Kind::Stderr: {
        // Decoded first because trim_end_whitespace needs valid UTF-8; it returns a view, so text
        // has to live until the log call is done.
        std::string text = utf8_lossy(ev.data);
        log::info(kSidecarTarget, trim_end_whitespace(text));
        break;
      }
      case platform::ProcessEvent::Kind::IoError:
        log::warn(kTarget, "sfu: erro de I/O no sidecar: " + ev.data);
        break;
      case platform::ProcessEvent::Kind::Terminated:
        break;
    }
  }

  SfuOptions opts_;
  std::shared_ptr<ChildSlot> slot_;
  std::shared_ptr<const SidecarJob> job_;
  std::atomic<bool> unavailable_{false};
  std::mutex mu_;  // stopping_ and current_
  bool stopping_ = false;
  platform::ProcessEvents* current_ = nullptr;
  std::thread thread_;
};

SfuState::~SfuState() { shutdown(); }

void SfuState::shutdown() {
  if (supervisor_) supervisor_->stop();
  if (child) {
    ChildSlot::Guard g(*child);
    g.child().reset();
  }
}

std::optional<uint32_t> SfuState::pid() {
  ChildSlot::Guard g(*child);
  if (!g.child()) return std::nullopt;
  return g.child()->pid();
}

bool SfuState::unavailable() const { return supervisor_ && supervisor_->unavailable(); }

std::shared_ptr<SfuState> start_sfu(SfuOptions options) {
  auto state = std::make_shared<SfuState>(SfuState::Key{});
  state->child = std::make_shared<ChildSlot>();
  // Copied here because options is moved into the supervisor below.
  state->write_deadline = options.write_deadline;

  // Kill-on-close stands in for the job object: children forked from the long-lived spawner
  // thread get the parent-death signal.
  auto job = std::make_shared<SidecarJob>();
  if (options.kill_on_close) {
    auto started = platform::start_kill_on_close();
    if (started) job->ok = true;
    else log::error(kTarget, "sfu: falha ao criar job object: " + started.error());
  }
  state->job = job;

  state->supervisor_ = std::make_shared<Supervisor>(std::move(options), state->child, state->job);
  // When the first spawn fails no thread is started, and the bridge stays unavailable without
  // retries.
  if (auto events = state->supervisor_->spawn_sidecar()) state->supervisor_->start_thread(std::move(events));
  return state;
}

}  // namespace tv::sfu

/*
 * Runs a GLib main context on a thread of its own and lets other threads hand it work. post wraps
 * a function in a one-shot source that run_task executes on the loop thread, run_sync adds a wait
 * for its end, and LoopTimer puts a one-shot timeout on the same context. GLib calls all of these
 * from C code, so exceptions are caught before they reach it.
 */
#include "rtc/event_loop.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <string>

#include "control/log.h"
#include <mutex>

namespace tv::rtc {
namespace {

struct Task {
  std::function<void()> fn;
};

gboolean run_task(gpointer data) {
  // Takes back the Task that post allocated, so it is freed after its one run, even when fn
  // throws.
  std::unique_ptr<Task> t(static_cast<Task*>(data));
  try {
    t->fn();
  } catch (const std::exception& e) {
    sfu::Log(std::string("rtc: task failed: ") + e.what());
  } catch (...) {
    sfu::Log("rtc: task failed");
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

EventLoop::EventLoop() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  thread_ = std::thread([&] {
    g_main_context_push_thread_default(ctx_);
    {
      // Notified under the lock: the constructor, and the two on its stack, end only after.
      std::lock_guard<std::mutex> lk(m);
      started = true;
      cv.notify_one();
    }
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return started; });
}

EventLoop::~EventLoop() {
  g_main_loop_quit(loop_);
  g_main_context_wakeup(ctx_);
  // The thread uses both loop_ and ctx_, so it has to end before they are released.
  if (thread_.joinable()) thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

EventLoop& EventLoop::shared() {
  // Never destroyed: peers may still post work while the process exits.
  static EventLoop* loop = new EventLoop();  // NOLINT: intentional process-lifetime singleton
  return *loop;
}

EventLoop& EventLoop::publisher() {
  static EventLoop* loop = new EventLoop();  // NOLINT: intentional process-lifetime singleton
  return *loop;
}

EventLoop& EventLoop::next_viewer_loop() {
  constexpr size_t kLoops = 4;
  // The first is shared() itself, so viewers are spread over four threads in turn: 0, 1, 2, 3, 0
  // and so on.
  static EventLoop* loops[kLoops] = {&shared(), new EventLoop(), new EventLoop(), new EventLoop()};  // NOLINT
  static std::atomic<size_t> next{0};
  return *loops[next.fetch_add(1, std::memory_order_relaxed) % kLoops];
}

void EventLoop::post(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  // Idle sources start at a lower priority, where steady socket traffic could hold posted work
  // back.
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_task, new Task{std::move(fn)}, nullptr);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

void EventLoop::run_sync(const std::function<void()>& fn) {
  // Waiting on the loop thread would deadlock: the posted function could never run.
  if (on_loop_thread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post([&] {
    try {
      // An exception is swallowed, so that done is still set and the caller wakes up.
      fn();
    } catch (...) {
    }
    // Held while notifying, because m and cv lie on the caller's stack and go as soon as it sees
    // done.
    std::lock_guard<std::mutex> lk(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return done; });
}

void LoopTimer::arm(std::chrono::milliseconds after, std::function<void()> fn) {
  cancel();
  fn_ = std::move(fn);
  source_ = g_timeout_source_new(static_cast<guint>(after.count() < 0 ? 0 : after.count()));
  g_source_set_callback(source_, &LoopTimer::fire, this, nullptr);
  g_source_attach(source_, loop_.context());
}

void LoopTimer::cancel() {
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
}

gboolean LoopTimer::fire(gpointer self) {
  auto* t = static_cast<LoopTimer*>(self);
  // The source is given up and fn moved out before the call, so fn may arm this timer again or
  // destroy it: nothing touches t afterwards.
  g_source_unref(t->source_);
  t->source_ = nullptr;
  auto fn = std::move(t->fn_);
  try {
    if (fn) fn();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

}  // namespace tv::rtc

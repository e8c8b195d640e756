#pragma once
// One GLib main loop thread that runs every ICE agent, DTLS timer and transport callback.
#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tv::rtc {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The process-wide loop of the viewers, started on first use and never stopped.
  static EventLoop& shared();
  // The publisher's own loop, so its packets are read (and its feedback timed) apart from the
  // viewers' ICE and DTLS work. Started on first use and never stopped.
  static EventLoop& publisher();
  // One of a few loops for viewers, in turn: every turn of a GLib loop looks at all of its
  // sockets and sources, so many viewers on one loop would make each wake-up cost more.
  static EventLoop& next_viewer_loop();

  GMainContext* context() const { return ctx_; }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the loop thread later.
  void post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it (inline when already there).
  void run_sync(const std::function<void()>& fn);

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// A one-shot timer on the loop; cancelled on destruction or re-arm. Loop thread only.
class LoopTimer {
 public:
  explicit LoopTimer(EventLoop& loop) : loop_(loop) {}
  ~LoopTimer() { cancel(); }
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void arm(std::chrono::milliseconds after, std::function<void()> fn);
  void cancel();
  bool armed() const { return source_ != nullptr; }

 private:
  static gboolean fire(gpointer self);
  EventLoop& loop_;
  GSource* source_ = nullptr;
  std::function<void()> fn_;
};

}  // namespace tv::rtc

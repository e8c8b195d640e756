#include "relay/fanout.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "control/log.h"
#include "control/protocol.h"

namespace tv::sfu::relay {

namespace {

constexpr int kSpins = 64;

// A bounded queue of packet references with the one-time `done` signal.
struct Subscriber {
  std::string id;
  std::shared_ptr<RTPWriter> writer;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<RtpPacketRef> ch;
  bool done = false;
  bool waiting = false;
  std::atomic<std::size_t> queued{0};  // ch.size(), readable without the lock
  std::atomic<bool> ended{false};
  std::thread thread;

  // Never waits: a full queue misses the packet.
  void offer(const RtpPacketRef& p) {
    bool wake;
    {
      std::lock_guard lock(mu);
      if (done || ch.size() >= subscriberQueueSize) return;
      ch.push_back(p);
      queued.store(ch.size(), std::memory_order_release);
      wake = waiting;
    }
    if (wake) cv.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      done = true;
      ch.clear();
      queued.store(0);
    }
    cv.notify_one();
  }

  void run() {
    struct MarkEnded {
      std::atomic<bool>& f;
      ~MarkEnded() { f.store(true); }
    } mark{ended};
    try {
      for (;;) {
        RtpPacketRef p;
        // Packets come in bursts (one video frame is many packets): look again for a moment
        // before sleeping, so the publisher rarely has to wake this thread.
        for (int i = 0; i < kSpins && queued.load(std::memory_order_acquire) == 0; ++i) std::this_thread::yield();
        {
          std::unique_lock lock(mu);
          waiting = true;
          cv.wait(lock, [&] { return done || !ch.empty(); });
          waiting = false;
          if (done) return;
          p = std::move(ch.front());
          ch.pop_front();
          queued.store(ch.size(), std::memory_order_release);
        }
        Status s = writer->WriteRTP(p);
        if (!s) Log("fanout: write to consumer " + control::Quote(id) + " failed: " + s.error().message);
      }
    } catch (const std::exception& e) {
      Log("fanout: writer for consumer " + control::Quote(id) + " ended: " + e.what());
    } catch (...) {
      Log("fanout: writer for consumer " + control::Quote(id) + " ended");
    }
  }
};

}  // namespace

struct Fanout::Impl {
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers;
  // Writer threads of removed subscribers, joined once they have ended.
  std::mutex retired_mu;
  std::vector<std::shared_ptr<Subscriber>> retired;

  void retire(std::shared_ptr<Subscriber> s) {
    {
      std::lock_guard lock(retired_mu);
      retired.push_back(std::move(s));
    }
    reap(false);
  }

  // Joins the writer threads that have ended (all of them when `all`).
  void reap(bool all) {
    std::vector<std::shared_ptr<Subscriber>> take;
    {
      std::lock_guard lock(retired_mu);
      for (auto it = retired.begin(); it != retired.end();) {
        if (all || (*it)->ended.load()) {
          take.push_back(std::move(*it));
          it = retired.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : take) {
      if (!s->thread.joinable()) continue;
      if (s->thread.get_id() == std::this_thread::get_id())
        s->thread.detach();  // a writer that unsubscribes itself; it ends right after
      else
        s->thread.join();
    }
  }
};

Fanout::Fanout() : impl_(std::make_shared<Impl>()) {}

Fanout::~Fanout() {
  std::map<std::string, std::shared_ptr<Subscriber>> live;
  {
    std::unique_lock lock(impl_->mu);
    live.swap(impl_->subscribers);
  }
  for (auto& [id, s] : live) {
    s->stop();
    impl_->retire(s);
  }
  {
    std::lock_guard lock(impl_->retired_mu);
    for (auto& s : impl_->retired) s->stop();
  }
  impl_->reap(true);
}

Fanout::Unsubscribe Fanout::Subscribe(const std::string& id, std::shared_ptr<RTPWriter> writer) {
  auto sub = std::make_shared<Subscriber>();
  sub->id = id;
  sub->writer = std::move(writer);
  std::shared_ptr<Subscriber> replaced;
  {
    std::unique_lock lock(impl_->mu);
    auto& slot = impl_->subscribers[id];
    replaced = std::move(slot);
    slot = sub;
  }
  // A replaced subscriber is fed no more; its writer waits until its own unsubscribe runs.
  sub->thread = std::thread([raw = sub.get()] { raw->run(); });
  std::weak_ptr<Impl> weak = impl_;
  auto once = std::make_shared<std::once_flag>();
  return [weak, sub, once, id] {
    std::call_once(*once, [&] {
      auto impl = weak.lock();
      if (impl) {
        std::unique_lock lock(impl->mu);
        auto it = impl->subscribers.find(id);
        if (it != impl->subscribers.end() && it->second == sub) impl->subscribers.erase(it);
      }
      sub->stop();
      if (impl) impl->retire(sub);
    });
  };
}

void Fanout::Publish(const RtpPacketRef& packet) {
  std::shared_lock lock(impl_->mu);
  for (auto& [id, s] : impl_->subscribers) s->offer(packet);
}

std::size_t Fanout::subscriber_count() const {
  std::shared_lock lock(impl_->mu);
  return impl_->subscribers.size();
}

}  // namespace tv::sfu::relay

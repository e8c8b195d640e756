#include "relay/fanout.h"

#include <algorithm>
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

// Packets one subscriber may write before the others get their turn on the same thread.
constexpr std::size_t kTurn = 16;
// Subscribers made ready by one publish per writer thread woken for them.
constexpr std::size_t kPerThread = 4;

// One subscriber: a bounded queue of packet references, the one-time `done` signal, and the
// writer task, which runs on the fan-out's writer threads: one thread at a time per
// subscriber, so its writer sees its packets in order and never concurrently.
struct Subscriber {
  std::string id;
  std::shared_ptr<RTPWriter> writer;
  std::mutex mu;
  std::deque<RtpPacketRef> ch;
  bool done = false;
  bool scheduled = false;  // queued for, or running on, a writer thread

  // Never waits: a full queue misses the packet. True when the task must be scheduled.
  bool offer(const RtpPacketRef& p) {
    std::lock_guard lock(mu);
    if (done || ch.size() >= subscriberQueueSize) return false;
    ch.push_back(p);
    if (scheduled) return false;
    scheduled = true;
    return true;
  }

  // Raises `done`; packets still queued are discarded.
  void stop() {
    std::lock_guard lock(mu);
    done = true;
    ch.clear();
  }

  // Writes up to kTurn packets. True when packets remain and the task must run again.
  bool drain() {
    for (std::size_t n = 0; n < kTurn; ++n) {
      RtpPacketRef p;
      {
        std::lock_guard lock(mu);
        if (done || ch.empty()) {
          scheduled = false;
          return false;
        }
        p = std::move(ch.front());
        ch.pop_front();
      }
      write(p);
    }
    std::lock_guard lock(mu);
    if (done || ch.empty()) {
      scheduled = false;
      return false;
    }
    return true;
  }

  void write(const RtpPacketRef& p) {
    try {
      Status s = writer->WriteRTP(p);
      if (!s) Log("fanout: write to consumer " + control::Quote(id) + " failed: " + s.error().message);
    } catch (const std::exception& e) {
      Log("fanout: write to consumer " + control::Quote(id) + " failed: " + e.what());
    } catch (...) {
      Log("fanout: write to consumer " + control::Quote(id) + " failed");
    }
  }
};

// The writer threads of one fan-out. A subscriber with packets waits in `ready` until a
// thread takes it; a thread serves many subscribers, so a publish wakes at most a few threads
// however many viewers there are.
class WriterPool {
 public:
  explicit WriterPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WriterPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // the last reference went away on a writer thread; it ends right after
      else t.join();
    }
  }

  void schedule(std::vector<std::shared_ptr<Subscriber>>& subs) {
    if (subs.empty()) return;
    std::size_t wake;
    {
      std::lock_guard lock(mu_);
      for (auto& s : subs) ready_.push_back(std::move(s));
      // One thread per few ready subscribers: each woken thread serves several.
      wake = std::min(idle_, (subs.size() + kPerThread - 1) / kPerThread);
    }
    subs.clear();
    if (wake == 1) cv_.notify_one();
    else if (wake > 1) cv_.notify_all();
  }

 private:
  void run() {
    std::vector<std::shared_ptr<Subscriber>> again;
    for (;;) {
      std::shared_ptr<Subscriber> s;
      {
        std::unique_lock lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        --idle_;
        if (stopping_) return;
        s = std::move(ready_.front());
        ready_.pop_front();
      }
      while (s->drain()) {
        // Packets remain: keep going while nobody else waits, else go to the back.
        {
          std::lock_guard lock(mu_);
          if (!ready_.empty() || stopping_) {
            again.push_back(std::move(s));
          }
        }
        if (!again.empty()) {
          schedule(again);
          break;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Subscriber>> ready_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::size_t pool_size() {
  std::size_t hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw / 2, 2, 8);
}

}  // namespace

struct Fanout::Impl {
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<Subscriber>> subscribers;
  WriterPool pool{pool_size()};  // last member: its threads stop first
};

Fanout::Fanout() : impl_(std::make_shared<Impl>()) {}

Fanout::~Fanout() {
  std::unique_lock lock(impl_->mu);
  for (auto& [id, s] : impl_->subscribers) s->stop();
  impl_->subscribers.clear();
}

Fanout::Unsubscribe Fanout::Subscribe(const std::string& id, std::shared_ptr<RTPWriter> writer) {
  auto sub = std::make_shared<Subscriber>();
  sub->id = id;
  sub->writer = std::move(writer);
  {
    // A subscriber filed under the same id is replaced: it is fed no more, and its task stays
    // idle until its own unsubscribe runs.
    std::unique_lock lock(impl_->mu);
    impl_->subscribers[id] = sub;
  }
  std::weak_ptr<Impl> weak = impl_;
  auto once = std::make_shared<std::once_flag>();
  return [weak, sub, once, id] {
    std::call_once(*once, [&] {
      if (auto impl = weak.lock()) {
        std::unique_lock lock(impl->mu);
        auto it = impl->subscribers.find(id);
        if (it != impl->subscribers.end() && it->second == sub) impl->subscribers.erase(it);
      }
      sub->stop();
    });
  };
}

void Fanout::Publish(const RtpPacketRef& packet) {
  thread_local std::vector<std::shared_ptr<Subscriber>> wake;
  {
    std::shared_lock lock(impl_->mu);
    for (auto& [id, s] : impl_->subscribers)
      if (s->offer(packet)) wake.push_back(s);
  }
  impl_->pool.schedule(wake);
}

std::size_t Fanout::subscriber_count() const {
  std::shared_lock lock(impl_->mu);
  return impl_->subscribers.size();
}

}  // namespace tv::sfu::relay

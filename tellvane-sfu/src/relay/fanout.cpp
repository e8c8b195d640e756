#include "relay/fanout.h"

#include <algorithm>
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

// Packets one subscriber may write before the others get their turn on the same thread.
constexpr std::size_t kTurn = 16;
// Queued packets per writer thread kept awake for them: a write costs about 10 µs, so one
// thread writes a packet to 32 viewers in a third of a millisecond; more threads would cost
// more wake-ups than they save in time. A burst (a key frame) wakes more of them.
constexpr std::size_t kPerThread = 32;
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

  enum class Offer { kMissed, kQueued, kScheduled };
  // Never waits: a full queue misses the packet. kScheduled when the task must be scheduled.
  Offer offer(const RtpPacketRef& p) {
    std::lock_guard lock(mu);
    if (done || ch.size() >= subscriberQueueSize) return Offer::kMissed;
    ch.push_back(p);
    if (scheduled) return Offer::kQueued;
    scheduled = true;
    return Offer::kScheduled;
  }

  // Raises `done`; packets still queued are discarded. Returns how many.
  std::size_t stop() {
    std::lock_guard lock(mu);
    done = true;
    const std::size_t n = ch.size();
    ch.clear();
    return n;
  }

  // Writes up to kTurn packets, taken from the queue at once and handed to the writer as one
  // batch, counted in `written`. True when packets remain and the task must run again.
  bool drain(std::size_t& written) {
    thread_local std::vector<RtpPacketRef> batch;
    thread_local std::vector<Status> failed;
    {
      std::lock_guard lock(mu);
      if (done || ch.empty()) {
        scheduled = false;
        return false;
      }
      const std::size_t n = std::min(kTurn, ch.size());
      batch.assign(std::make_move_iterator(ch.begin()), std::make_move_iterator(ch.begin() + std::ptrdiff_t(n)));
      ch.erase(ch.begin(), ch.begin() + std::ptrdiff_t(n));
    }
    write(batch, failed);
    written += batch.size();
    batch.clear();  // drops the references here, not while the next batch waits
    std::lock_guard lock(mu);
    if (done || ch.empty()) {
      scheduled = false;
      return false;
    }
    return true;
  }

  void write(std::span<const RtpPacketRef> packets, std::vector<Status>& failed) {
    failed.clear();
    try {
      writer->WriteRTPBatch(packets, failed);
    } catch (const std::exception& e) {
      Log("fanout: write to consumer " + control::Quote(id) + " failed: " + e.what());
    } catch (...) {
      Log("fanout: write to consumer " + control::Quote(id) + " failed");
    }
    for (const Status& s : failed)
      Log("fanout: write to consumer " + control::Quote(id) + " failed: " + s.error().message);
    failed.clear();
  }
};

// The writer threads of one fan-out. A subscriber with packets waits in `ready` until a
// thread takes it; a thread serves one subscriber at a time and many in turn. A publish wakes
// threads only where the free ones (awake, not writing) are too few for the packets queued
// (one per kPerThread), so a packet to one viewer costs one wake-up at most and a packet to
// many viewers a few, and the thread woken is the one that went idle last. A thread inside a
// write is never counted on: if that write blocks, the next publish wakes another thread for
// the rest.
class WriterPool {
 public:
  explicit WriterPool(std::size_t n) : workers_(n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(workers_[i]); });
  }
  ~WriterPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& w : workers_) w.cv.notify_one();
    }
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();  // the last reference went away on a writer thread; it ends right after
      else t.join();
    }
  }

  // Packets of a removed subscriber that were never written.
  void forget(std::size_t n) { pending_.fetch_sub(std::min(n, pending_.load())); }

  // `subs` became ready with this publish, which queued `queued` packets in all.
  void schedule(std::vector<std::shared_ptr<Subscriber>>& subs, std::size_t queued) {
    if (queued == 0) return;
    const std::size_t pending = pending_.fetch_add(queued) + queued;
    // Without new ready subscribers, only a burst that wants more threads takes the lock.
    if (subs.empty() && (pending + kPerThread - 1) / kPerThread <= awake_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    for (auto& s : subs) ready_.push_back(std::move(s));
    subs.clear();
    // Threads that should be at work, against those awake; when none is free, one more,
    // as a thread inside a write may be stuck there.
    const std::size_t awake = awake_.load(std::memory_order_relaxed);
    const std::size_t want =
        std::min({workers_.size(), ready_.size() + busy_, (pending + kPerThread - 1) / kPerThread});
    std::size_t wake = want > awake ? want - awake : 0;
    if (awake == busy_ && !ready_.empty()) wake = std::max<std::size_t>(wake, 1);
    // The most recently idle thread first: its caches (and its processor) are still warm, and
    // the others can sleep on.
    for (; wake > 0 && !idle_.empty(); --wake) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->woken = true;
      ++awake_;
      w->cv.notify_one();
    }
  }

 private:
  struct Worker {
    std::condition_variable cv;
    bool woken = false;
  };

  void run(Worker& me) {
    std::unique_lock lock(mu_);
    ++awake_;
    for (;;) {
      if (!stopping_ && ready_.empty()) {
        --awake_;
        me.woken = false;
        idle_.push_back(&me);
        me.cv.wait(lock, [&] { return me.woken || stopping_; });
        if (!me.woken) {  // stopping: still on the idle list
          idle_.erase(std::find(idle_.begin(), idle_.end(), &me));
          ++awake_;
        }
        continue;
      }
      if (stopping_) {
        --awake_;
        return;
      }
      auto s = std::move(ready_.front());
      ready_.pop_front();
      ++busy_;
      lock.unlock();
      std::size_t written = 0;
      const bool more = s->drain(written);
      lock.lock();
      --busy_;
      pending_.fetch_sub(written);
      if (more) ready_.push_back(std::move(s));  // packets remain: to the back of the line
    }
  }

  std::mutex mu_;
  std::deque<std::shared_ptr<Subscriber>> ready_;
  std::vector<Worker> workers_;
  std::vector<Worker*> idle_;            // waiting for work, the most recent last
  std::atomic<std::size_t> awake_{0};    // threads not waiting for work (changed under mu_)
  std::size_t busy_ = 0;                 // of those, threads writing to a subscriber
  std::atomic<std::size_t> pending_{0};  // packets queued and not written yet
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
  for (auto& [id, s] : impl_->subscribers) impl_->pool.forget(s->stop());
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
        lock.unlock();
        impl->pool.forget(sub->stop());
        return;
      }
      sub->stop();
    });
  };
}

void Fanout::Publish(const RtpPacketRef& packet) {
  thread_local std::vector<std::shared_ptr<Subscriber>> wake;
  std::size_t queued = 0;
  {
    std::shared_lock lock(impl_->mu);
    for (auto& [id, s] : impl_->subscribers) {
      const auto o = s->offer(packet);
      if (o == Subscriber::Offer::kMissed) continue;
      ++queued;
      if (o == Subscriber::Offer::kScheduled) wake.push_back(s);
    }
  }
  impl_->pool.schedule(wake, queued);
}

std::size_t Fanout::subscriber_count() const {
  std::shared_lock lock(impl_->mu);
  return impl_->subscribers.size();
}

}  // namespace tv::sfu::relay

#pragma once
// A fan-out copies the publisher's packets of one media kind to every subscribed viewer.
// Publish never waits: each subscriber has a queue of 150 packet references and a writer task;
// a full queue makes that subscriber alone miss the packet. The writer tasks run on a few
// threads of the fan-out's own (half the hardware threads, 2 to 8), one thread at a time per
// subscriber, so a publish wakes a few threads rather than one per viewer. A writer should
// not block for long: while one does, it holds one of those threads.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/error.h"
#include "relay/rtp_packet.h"

namespace tv::sfu::relay {

// A viewer's local track. Called by its subscriber's writer task only: never concurrently,
// packets in publish order, on one of the fan-out's writer threads.
class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual Status WriteRTP(const RtpPacketRef& packet) = 0;
  // Packets the writer task took from the queue at once, in order; one error is appended to
  // `failed` per packet not written. This one writes them one by one; a writer that can send
  // them together (one system call) does.
  virtual void WriteRTPBatch(std::span<const RtpPacketRef> packets, std::vector<Status>& failed) {
    for (const auto& p : packets)
      if (Status s = WriteRTP(p); !s) failed.push_back(std::move(s));
  }
};

inline constexpr std::size_t subscriberQueueSize = 150;

class Fanout {
 public:
  Fanout();
  // Stops and joins the writer threads: a writer in progress must return by then.
  ~Fanout();
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // Files a new subscriber under `id` (replacing one filed there: it is fed no more) with
  // its writer task. The returned operation unsubscribes exactly this subscriber:
  // it may run any number of times, from any thread, also after the fan-out is gone, and it
  // never removes a newer subscriber filed under the same id.
  using Unsubscribe = std::function<void()>;
  Unsubscribe Subscribe(const std::string& id, std::shared_ptr<RTPWriter> writer);

  // Offers the packet to every current subscriber without waiting on any of them.
  void Publish(const RtpPacketRef& packet);

  std::size_t subscriber_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

inline std::shared_ptr<Fanout> NewFanout() { return std::make_shared<Fanout>(); }

}  // namespace tv::sfu::relay

// Fan-out throughput. One publisher thread publishes 1200-byte RTP packets into a fan-out with
// 1, 16 and 64 subscribers whose writers only count. Two runs per size:
//  - paced: bursts of 100 packets, each drained before the next, so nothing is dropped;
//  - flood: publishing as fast as possible, slow writers missing packets as they must;
//  - live: a broadcast's shape, a burst of 10 packets every 2 ms (5000 packets/s), where the
//    figure that matters is the CPU the fan-out costs per second of broadcast.
// Prints packets per second (wall) and per CPU-second of the whole process (all threads).
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "relay/fanout.h"
#include "relay/rtp_packet.h"

namespace {

using namespace tv::sfu;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct CountingWriter : relay::RTPWriter {
  std::atomic<std::uint64_t>& delivered;
  explicit CountingWriter(std::atomic<std::uint64_t>& d) : delivered(d) {}
  Status WriteRTP(const relay::RtpPacketRef& p) override {
    if (p->payload().size() == 0) return MakeError("empty");
    delivered.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
};

relay::RtpPacketRef make_packet(std::uint16_t seq) {
  std::vector<std::uint8_t> b(1200, 0x42);
  b[0] = 0x80;
  b[1] = 102;
  b[2] = std::uint8_t(seq >> 8);
  b[3] = std::uint8_t(seq);
  return relay::RtpPacket::Parse(std::move(b)).value();
}

// A fan-out with `subscribers` counting writers, and packets made up front so the figure is
// the fan-out's own cost.
struct Rig {
  std::atomic<std::uint64_t> delivered{0};
  relay::Fanout fanout;
  std::vector<relay::Fanout::Unsubscribe> subs;
  std::vector<relay::RtpPacketRef> packets;

  explicit Rig(int subscribers) {
    for (int i = 0; i < subscribers; ++i)
      subs.push_back(fanout.Subscribe("viewer-" + std::to_string(i), std::make_shared<CountingWriter>(delivered)));
    for (int i = 0; i < 4096; ++i) packets.push_back(make_packet(static_cast<std::uint16_t>(i)));
  }
  ~Rig() {
    for (auto& u : subs) u();
  }
};

void live(int subscribers) {
  Rig rig(subscribers);
  relay::Fanout& fanout = rig.fanout;
  std::atomic<std::uint64_t>& delivered = rig.delivered;
  const std::vector<relay::RtpPacketRef>& packets = rig.packets;
  std::uint64_t published = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  auto next = t0;
  while (Clock::now() - t0 < std::chrono::milliseconds(1500)) {
    for (int i = 0; i < 10; ++i) fanout.Publish(packets[(published++) % packets.size()]);
    next += std::chrono::milliseconds(2);
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf(
      "live  subscribers=%-3d published=%10.0f pkt/s  delivered=%11.0f pkt/s  dropped=%5.1f%%  cpu per second=%.3f "
      "cores\n",
      subscribers, double(published) / wall, double(delivered.load()) / wall,
      100.0 * (1.0 - double(delivered.load()) / (double(published) * subscribers)), cpu / wall);
  std::fflush(stdout);
}

void run(int subscribers, bool paced) {
  Rig rig(subscribers);
  relay::Fanout& fanout = rig.fanout;
  std::atomic<std::uint64_t>& delivered = rig.delivered;
  const std::vector<relay::RtpPacketRef>& packets = rig.packets;

  const auto duration = std::chrono::milliseconds(1500);
  std::uint64_t published = 0;
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < duration) {
    const int burst = paced ? 100 : 1000;
    for (int i = 0; i < burst; ++i) fanout.Publish(packets[(published + i) % packets.size()]);
    published += burst;
    if (paced) {
      const std::uint64_t want = published * std::uint64_t(subscribers);
      while (delivered.load(std::memory_order_relaxed) < want) std::this_thread::yield();
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // Let the writers finish what is queued before reading the CPU time.
  std::uint64_t last = 0;
  do {
    last = delivered.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (delivered.load() != last);
  const double cpu = cpu_seconds() - cpu0;
  const double got = double(delivered.load());
  std::printf(
      "%-5s subscribers=%-3d published=%10.0f pkt/s  delivered=%11.0f pkt/s  dropped=%5.1f%%  "
      "cpu=%.2fs  published per core-second=%10.0f  delivered per core-second=%11.0f\n",
      paced ? "paced" : "flood", subscribers, double(published) / wall, got / wall,
      100.0 * (1.0 - got / (double(published) * subscribers)), cpu, double(published) / cpu, got / cpu);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::printf("fan-out benchmark, %u hardware threads\n", std::thread::hardware_concurrency());
  for (bool paced : {true, false})
    for (int n : {1, 16, 64}) run(n, paced);
  for (int n : {1, 16, 64}) live(n);
  return 0;
}

// Forwarding through the real sidecar, side by side with a second binary speaking the same
// control lines (the reference SFU). A load generator on our own transport plays a synthetic
// publisher (500 video packets/s of 1100 bytes, 50 audio packets/s) and N viewers, all over
// loopback ICE/DTLS-SRTP, driven by the control lines.
// Prints, per N and binary: packets forwarded per second, per CPU-second of the SFU process,
// its CPU per viewer, and the added latency (publisher send to viewer receive, including both
// SRTP legs) p50/p99; then the ratio of deliveries per CPU-second. Then one viewer's idle cost
// (publisher and viewer connected, no media), and a run with one stalled viewer (its receiving
// loop blocked) to show that the others' p99 does not move. Each run measures after a 12 s
// warm-up, once the connections' ICE checks are over.
// Usage: tv_bench_sfu_forward [path/to/tellvane-sfu [path/to/reference-sfu [seconds per run]]]
// (SFU_FORWARD_N=16,64 picks the viewer counts, for profiling one of them; 0 for none.
// SFU_FORWARD_REPEAT=3 runs each count three times per binary, in turn, and compares medians.)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sfu_peers.h"

namespace {

using namespace tv::bench;

double pct(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Result {
  double published = 0, forwarded = 0, per_cpu = 0, cpu = 0, p50 = 0, p99 = 0;
};

// `idle`: no media, only the connections' own timers and keep-alives.
Result run(const std::string& bin, const std::string& fixtures, int viewers, bool stalled, double seconds,
           bool idle = false) {
  Sidecar sfu(bin);
  (void)sfu.poll(500ms);  // ready line
  // Clients spread over a few loops of their own so the generator is not the bottleneck.
  std::vector<std::unique_ptr<EventLoop>> loops;
  for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<EventLoop>());
  EventLoop stall_loop;

  const std::string pub_fixture = read_text(fixtures + "/chromium_publisher.sdp");
  const std::string view_fixture = read_text(fixtures + "/chromium_viewer.sdp");
  Client pub(*loops[0], true);
  const std::string pub_offer = pub.offer(pub_fixture);
  const Media media = media_of(pub_offer, connect(sfu, pub, pub_offer, ""));

  std::vector<std::unique_ptr<Client>> vs;
  for (int i = 0; i < viewers; ++i) {
    vs.push_back(std::make_unique<Client>(*loops[size_t(i) % loops.size()], false));
    connect(sfu, *vs.back(), vs.back()->offer(view_fixture), "v" + std::to_string(i));
  }
  std::unique_ptr<Client> stuck;
  if (stalled) {
    stuck = std::make_unique<Client>(stall_loop, false);
    connect(sfu, *stuck, stuck->offer(view_fixture), "stalled");
  }

  std::atomic<bool> stop{false};
  auto gen = idle ? nullptr : std::make_unique<MediaGenerator>(pub, media);
  // Warm-up: past the ICE checks of the last viewers to join (libnice checks the remaining
  // candidate pairs for about ten seconds after connecting, every 20 ms), so the figures are
  // those of a broadcast under way.
  std::this_thread::sleep_for(12s);
  if (stuck)
    stall_loop.post([&stop] {
      while (!stop) std::this_thread::sleep_for(10ms);
    });
  for (auto& v : vs) v->measuring = true;
  const uint64_t sent0 = gen ? gen->sent() : 0;
  // Idle costs are too small for clock ticks; the threads are the same throughout.
  const auto cpu_now = [&] { return idle ? threads_cpu_seconds(sfu.pid()) : process_cpu_seconds(sfu.pid()); };
  const double cpu0 = cpu_now();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (auto& v : vs) v->measuring = false;
  const double cpu = cpu_now() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t published = gen ? gen->sent() - sent0 : 0;
  stop = true;
  gen.reset();
  // Latencies are read on the loops that wrote them.
  std::vector<int64_t> lat;
  uint64_t forwarded = 0;
  for (auto& v : vs) forwarded += v->received;
  for (size_t i = 0; i < vs.size(); ++i)
    loops[i % loops.size()]->run_sync(
        [&] { lat.insert(lat.end(), vs[i]->latencies_ns.begin(), vs[i]->latencies_ns.end()); });
  Result r;
  r.published = double(published) / wall;
  r.forwarded = double(forwarded) / wall;
  r.per_cpu = cpu > 0 ? double(forwarded) / cpu : 0.0;
  r.cpu = 100.0 * cpu / wall;
  r.p50 = pct(lat, 0.50);
  r.p99 = pct(lat, 0.99);
  pub.t->close();
  for (auto& v : vs) v->t->close();
  if (stuck) stuck->t->close();
  return r;
}

void print(const char* who, int viewers, const char* note, const Result& r) {
  std::printf(
      "%-9s N=%-3d%-9s published %5.0f pkt/s  forwarded %7.0f pkt/s (%5.1f%%)  %7.0f pkt per CPU-s  CPU %5.1f%%  "
      "per viewer %5.2f%%  latency p50 %.2f ms p99 %.2f ms\n",
      who, viewers, note, r.published, r.forwarded,
      r.published > 0 ? 100.0 * r.forwarded / (r.published * viewers) : 0.0, r.per_cpu, r.cpu, r.cpu / viewers, r.p50,
      r.p99);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : TV_SFU_BINARY;
  const std::string ref = argc > 2 ? argv[2] : "";
  const double seconds = argc > 3 ? std::stod(argv[3]) : 4.0;
  try {
    std::vector<int> counts = {1, 4, 16, 64};
    if (const char* only = std::getenv("SFU_FORWARD_N")) {
      counts.clear();
      for (const char* p = only; *p;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p) break;
        if (n > 0) counts.push_back(int(n));
        p = *end ? end + 1 : end;
      }
    }
    // On a shared machine one run's figure moves with the load; SFU_FORWARD_REPEAT=k runs both
    // binaries k times in turn and compares the medians.
    const char* rep = std::getenv("SFU_FORWARD_REPEAT");
    const int repeat = std::max(1, rep ? std::atoi(rep) : 1);
    for (int n : counts) {
      std::vector<double> ours, theirs;
      for (int k = 0; k < repeat; ++k) {
        const Result a = run(bin, TV_RTC_FIXTURES, n, false, seconds);
        print("ours", n, "", a);
        ours.push_back(a.per_cpu);
        if (ref.empty()) continue;
        const Result b = run(ref, TV_RTC_FIXTURES, n, false, seconds);
        print("reference", n, "", b);
        theirs.push_back(b.per_cpu);
      }
      if (ref.empty()) continue;
      const double o = median(ours), t = median(theirs);
      std::printf(
          "ratio     N=%-3d deliveries per CPU-second: %.2f x the reference's; %.1f us vs %.1f us of CPU per "
          "delivered packet%s\n",
          n, t > 0 ? o / t : 0.0, o > 0 ? 1e6 / o : 0.0, t > 0 ? 1e6 / t : 0.0, repeat > 1 ? " (medians)" : "");
      std::fflush(stdout);
    }
    // One viewer, no media: what timers, polling and keep-alives cost.
    const double idle_seconds = std::max(seconds, 5.0);
    std::printf("ours      idle, one viewer: CPU %.3f%%\n",
                run(bin, TV_RTC_FIXTURES, 1, false, idle_seconds, true).cpu);
    if (!ref.empty())
      std::printf("reference idle, one viewer: CPU %.3f%%\n",
                  run(ref, TV_RTC_FIXTURES, 1, false, idle_seconds, true).cpu);
    print("ours", 16, "+stalled", run(bin, TV_RTC_FIXTURES, 16, true, seconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sfu_forward: %s\n", e.what());
    return 1;
  }
  return 0;
}

// A long run of the real sidecar: a publisher at a real rate (550 packets/s) while viewers on
// our own transport join every few hundred milliseconds and leave again, a thousand joins in
// all; most leave with stopConsumer, every seventh just vanishes (its transport closes and the
// sidecar has to notice). Then every viewer is gone. The sidecar's open descriptors, threads
// and resident memory after that are compared with the figures after the first join; every
// output line must be a line of the protocol, and every viewer must get its answer, media and
// exactly one terminal state.
// Usage: tv_bench_sfu_soak [path/to/tellvane-sfu] [joins] [milliseconds between joins] [viewers at once]
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "sfu_peers.h"

namespace {

using namespace tv::bench;

struct Figures {
  int fds = 0, threads = 0;
  long rss_kb = 0;
  std::multiset<std::string> thread_names;
};

Figures figures_of(pid_t pid) {
  Figures f;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((proc + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++f.fds;
    closedir(d);
  }
  const std::string status = read_text(proc + "/status");
  auto field = [&](const char* name) {
    auto at = status.find(name);
    return at == std::string::npos ? 0L : std::stol(status.substr(at + std::strlen(name)));
  };
  f.threads = int(field("Threads:"));
  if (DIR* d = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm = read_text(proc + "/task/" + e->d_name + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      f.thread_names.insert(comm);
    }
    closedir(d);
  }
  f.rss_kb = field("VmRSS:");
  return f;
}

void print(const char* when, const Figures& f) {
  std::printf("%-34s fds %4d  threads %3d  rss %7.1f MiB\n", when, f.fds, f.threads, double(f.rss_kb) / 1024.0);
  std::fflush(stdout);
}

struct Viewer {
  std::string id;
  std::unique_ptr<Client> client;
  bool vanishes = false;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : TV_SFU_BINARY;
  const int joins = argc > 2 ? std::stoi(argv[2]) : 1000;
  const auto interval = std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 300);
  const size_t at_once = argc > 4 ? size_t(std::stoi(argv[4])) : 6;
  try {
    Sidecar sfu(bin);
    std::map<std::string, int> answers, terminal;
    sfu.on_line = [&](const json& m) {
      const std::string type = m["type"], id = m.value("id", "");
      if (type == "consumerAnswer") ++answers[id];
      if (type == "consumerState" && (m["state"] == "closed" || m["state"] == "failed")) ++terminal[id];
      if (type == "error") std::printf("error line: %s\n", m.dump().c_str());
    };
    std::vector<std::unique_ptr<EventLoop>> loops;
    for (int i = 0; i < 4; ++i) loops.push_back(std::make_unique<EventLoop>());
    const std::string fixtures = TV_RTC_FIXTURES;
    const std::string pub_fixture = read_text(fixtures + "/chromium_publisher.sdp");
    const std::string view_fixture = read_text(fixtures + "/chromium_viewer.sdp");
    Client pub(*loops[0], true);
    const std::string pub_offer = pub.offer(pub_fixture);
    const Media media = media_of(pub_offer, connect(sfu, pub, pub_offer, ""));
    MediaGenerator gen(pub, media);

    std::deque<Viewer> live;
    int without_media = 0, vanished = 0;
    auto leave = [&](Viewer& v) {
      if (v.client->received == 0) {
        ++without_media;
        std::printf("viewer %s left without media\n", v.id.c_str());
      }
      if (v.vanishes) {
        ++vanished;
      } else {
        sfu.send({{"type", "stopConsumer"}, {"id", v.id}});
      }
      v.client->t->close();
    };
    // A first viewer joins and leaves before anything is counted, so what the process starts once
    // and keeps (GLib's worker thread, at the first closed agent) is in every figure.
    {
      Viewer warm{"warm-up", std::make_unique<Client>(*loops[0], false)};
      warm.client->measuring = true;
      connect(sfu, *warm.client, warm.client->offer(view_fixture), warm.id);
      tv::test::wait_until([&] { return warm.client->received > 50; }, 5000ms);
      leave(warm);
      tv::test::wait_until(
          [&] {
            (void)sfu.poll(50ms);
            return terminal.count(warm.id) > 0;
          },
          10000ms);
      terminal.clear();
      answers.clear();
    }
    Figures first, peak;
    const auto t0 = Clock::now();
    for (int i = 0; i < joins; ++i) {
      const auto slot = Clock::now();
      Viewer v{"v" + std::to_string(i), std::make_unique<Client>(*loops[size_t(i) % loops.size()], false), i % 7 == 6};
      v.client->measuring = true;
      connect(sfu, *v.client, v.client->offer(view_fixture), v.id);
      if (i == 0) {
        tv::test::wait_until([&] { return v.client->received > 50; }, 5000ms);
        first = figures_of(sfu.pid());
        print("after the first join", first);
      }
      live.push_back(std::move(v));
      while (live.size() > at_once) {
        leave(live.front());
        live.pop_front();
      }
      const Figures now = figures_of(sfu.pid());
      peak = {std::max(peak.fds, now.fds), std::max(peak.threads, now.threads), std::max(peak.rss_kb, now.rss_kb), {}};
      if ((i + 1) % 100 == 0) print(("after " + std::to_string(i + 1) + " joins").c_str(), now);
      while (Clock::now() < slot + interval) (void)sfu.poll(10ms);
    }
    for (auto& v : live) leave(v);
    live.clear();
    // Every viewer ends: at once after stopConsumer, after the sidecar notices for the vanished.
    const auto all_ended = [&] {
      (void)sfu.poll(50ms);
      return int(terminal.size()) == joins;
    };
    tv::test::wait_until(all_ended, 60000ms);
    const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
    std::this_thread::sleep_for(3s);  // closed peers are released on the session's own thread
    (void)sfu.poll(10ms);
    const Figures after = figures_of(sfu.pid());
    print("peak during the run", peak);
    print("after every viewer left", after);
    for (const auto& name : after.thread_names)
      if (after.thread_names.count(name) > first.thread_names.count(name))
        std::printf("  more threads named %s: %zu after, %zu after the first join\n", name.c_str(),
                    after.thread_names.count(name), first.thread_names.count(name));

    int twice = 0, unanswered = 0;
    for (int i = 0; i < joins; ++i) {
      const std::string id = "v" + std::to_string(i);
      if (answers[id] != 1) ++unanswered;
      if (terminal[id] > 1) ++twice;
    }
    std::printf(
        "%d joins in %.1f min (%d vanished); published %llu packets; answers missing %d, viewers without media %d, "
        "terminal states missing %d, reported twice %d; lines outside the protocol %zu\n",
        joins, minutes, vanished, static_cast<unsigned long long>(gen.sent()), unanswered, without_media,
        joins - int(terminal.size()), twice, sfu.violations.size());
    for (const auto& l : sfu.violations) std::printf("  outside the protocol: %s\n", l.substr(0, 200).c_str());
    const bool ok = after.fds <= first.fds && after.threads <= first.threads && sfu.violations.empty() &&
                    unanswered == 0 && without_media == 0 && int(terminal.size()) == joins && twice == 0;
    std::printf("%s\n", ok ? "soak: descriptors and threads back, every line in the protocol"
                           : "soak: FAILED (see the figures above)");
    pub.t->close();
    // The end of input ends the sidecar with 0; a sanitizer build reports what it found then.
    const auto rc = sfu.finish(10000ms);
    std::printf("sidecar ended with %s\n", rc ? std::to_string(*rc).c_str() : "nothing (still running)");
    size_t at = sfu.log.find("Sanitizer");
    if (at != std::string::npos) std::printf("%s\n", sfu.log.substr(sfu.log.rfind('\n', at) + 1, 4000).c_str());
    return ok && rc == 0 && at == std::string::npos ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sfu_soak: %s\n", e.what());
    return 1;
  }
}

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
// (SFU_FORWARD_N=16,64 picks the viewer counts, for profiling one of them; 0 for none.)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "rtc/peer_transport.h"
#include "rtc/sdp.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tv::rtc::EventLoop;
using tv::rtc::PeerTransport;

std::string read_text(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

double process_cpu_seconds(pid_t pid) {
  std::string st = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = st.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < st.size()) {
    size_t sp = st.find(' ', at);
    if (sp == std::string::npos) sp = st.size();
    f.push_back(st.substr(at, sp - at));
    at = sp + 1;
  }
  // utime and stime are fields 14 and 15 (1-based), i.e. 11 and 12 after the name.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One end of ours: a transport playing the browser, with what it received.
struct Client {
  std::shared_ptr<PeerTransport> t;
  std::mutex mu;
  std::vector<tv::rtc::LocalCandidate> candidates;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> measuring{false};
  std::vector<int64_t> latencies_ns;  // loop thread only while measuring

  // Viewers gather like the sidecar's viewer instance does (every interface).
  Client(EventLoop& loop, bool loopback_only) {
    tv::rtc::IceConfig cfg;
    cfg.loopback_only = loopback_only;
    cfg.controlling = true;
    PeerTransport::Callbacks cb;
    cb.on_candidate = [this](const tv::rtc::LocalCandidate& c) {
      std::lock_guard<std::mutex> lk(mu);
      candidates.push_back(c);
    };
    cb.on_rtp = [this](std::vector<uint8_t>&& p, Clock::time_point) {
      if (!measuring.load(std::memory_order_relaxed)) return;
      received.fetch_add(1, std::memory_order_relaxed);
      // The send time sits in the payload's first 8 bytes, after a 12-byte header and the
      // sidecar's extension block.
      size_t at = 12;
      if (p.size() > 16 && (p[0] & 0x10)) at += 4 + 4 * size_t(p[14] << 8 | p[15]);
      if (p.size() < at + 8) return;
      int64_t sent = 0;
      memcpy(&sent, p.data() + at, 8);
      latencies_ns.push_back(now_ns() - sent);
    };
    t = PeerTransport::create(cfg, cb, PeerTransport::Options{}, loop).value();
    t->release_candidates();
  }
  std::string offer(const std::string& captured) {
    std::string s = std::regex_replace(captured, std::regex("a=ice-ufrag:[^\r\n]*"), "a=ice-ufrag:" + t->ice_ufrag());
    s = std::regex_replace(s, std::regex("a=ice-pwd:[^\r\n]*"), "a=ice-pwd:" + t->ice_pwd());
    s = std::regex_replace(s, std::regex("a=candidate:[^\r\n]*\r\n"), "");
    return std::regex_replace(s, std::regex("a=fingerprint:[^\r\n]*"), "a=fingerprint:sha-256 " + t->fingerprint());
  }
  std::vector<tv::rtc::LocalCandidate> take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(candidates, {});
  }
};

class Sidecar {
 public:
  explicit Sidecar(const std::string& bin) : p_({bin}) {}
  pid_t pid() const { return p_.pid(); }
  void send(const json& j) { p_.write_stdin(j.dump() + "\n"); }
  // Lines so far (and up to `wait` for the first).
  std::vector<json> poll(std::chrono::milliseconds wait) {
    std::vector<json> out;
    auto l = p_.read_stdout_line(wait);
    while (l) {
      out.push_back(json::parse(*l));
      l = p_.read_stdout_line(0ms);
    }
    (void)p_.drain_stderr();
    return out;
  }

 private:
  tv::test::Process p_;
};

json candidate_json(const tv::rtc::LocalCandidate& c) {
  return {
      {"candidate", c.candidate}, {"sdpMid", c.mid}, {"sdpMLineIndex", c.mline_index}, {"usernameFragment", nullptr}};
}

// Negotiates `client` as the publisher (id empty) or a viewer; returns the answer's SDP.
std::string connect(Sidecar& sfu, Client& client, const std::string& offer, const std::string& id) {
  const bool pub = id.empty();
  if (pub) sfu.send({{"type", "startProducer"}, {"offer", {{"type", "offer"}, {"sdp", offer}}}});
  else
    sfu.send({{"type", "startConsumer"},
              {"id", id},
              {"offer", {{"type", "offer"}, {"sdp", offer}}},
              {"iceServers", json::array()}});
  std::string answer;
  bool up = false;
  const auto deadline = Clock::now() + 15s;
  while (!(up && client.t->state() == tv::rtc::PeerState::kConnected)) {
    if (Clock::now() > deadline)
      throw std::runtime_error("connect timed out for " + (pub ? std::string("publisher") : id));
    for (const auto& m : sfu.poll(10ms)) {
      const std::string type = m.value("type", "");
      if (!pub && m.value("id", "") != id) continue;
      if (type == "error") throw std::runtime_error(m.dump());
      if (type == (pub ? "producerAnswer" : "consumerAnswer")) {
        answer = m["answer"]["sdp"];
        auto a = tv::rtc::SdpOffer::parse(answer).value();
        for (const auto& sec : a.media)
          if (sec.port != 0) {
            (void)client.t->set_remote(sec);
            break;
          }
        (void)client.t->start();
      } else if (type == (pub ? "producerCandidate" : "consumerCandidate")) {
        (void)client.t->add_remote_candidate(m["candidate"]["candidate"]);
      } else if (type == (pub ? "producerState" : "consumerState") && m.value("state", "") == "connected") {
        up = true;
      }
    }
    for (const auto& c : client.take()) {
      if (pub) sfu.send({{"type", "producerCandidate"}, {"candidate", candidate_json(c)}});
      else sfu.send({{"type", "consumerCandidate"}, {"id", id}, {"candidate", candidate_json(c)}});
    }
  }
  return answer;
}

struct Media {
  uint32_t video_ssrc = 0, audio_ssrc = 0;
  int video_pt = -1, audio_pt = -1;
};

Media media_of(const std::string& offer_text, const std::string& answer_text) {
  Media m;
  auto offer = tv::rtc::SdpOffer::parse(offer_text).value();
  auto answer = tv::rtc::SdpOffer::parse(answer_text).value();
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& o = offer.media[i];
    const auto& a = answer.media[i];
    if (o.ssrcs.empty() || a.codecs.empty()) continue;
    if (o.kind == "video") {
      m.video_ssrc = o.ssrcs[0];
      m.video_pt = a.codecs[0].pt;
    } else if (o.kind == "audio") {
      m.audio_ssrc = o.ssrcs[0];
      m.audio_pt = a.codecs[0].pt;
    }
  }
  return m;
}

std::vector<uint8_t> packet(int pt, uint32_t ssrc, uint16_t seq, uint32_t ts, size_t payload) {
  std::vector<uint8_t> p(12 + payload, 0x5a);
  p[0] = 0x80;
  p[1] = uint8_t(pt);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = uint8_t(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  const int64_t t = now_ns();
  memcpy(p.data() + 12, &t, 8);
  return p;
}

double pct(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]) / 1e6;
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
  std::atomic<uint64_t> sent{0};
  std::thread gen([&] {
    if (idle) return;
    uint16_t vseq = 0, aseq = 0;
    uint32_t vts = 0, ats = 0;
    auto next = Clock::now();
    for (int tick = 0; !stop; ++tick) {
      // Every 2 ms a video packet (a 33 ms frame every 16-17 packets); every 20 ms an audio one.
      if (tick % 17 == 0) vts += 3000;
      if (pub.t->send_rtp(packet(media.video_pt, media.video_ssrc, vseq++, vts, 1100))) sent++;
      if (tick % 10 == 0) {
        ats += 960;
        if (pub.t->send_rtp(packet(media.audio_pt, media.audio_ssrc, aseq++, ats, 120))) sent++;
      }
      next += 2ms;
      std::this_thread::sleep_until(next);
    }
  });
  // Warm-up: past the ICE checks of the last viewers to join (libnice checks the remaining
  // candidate pairs for about ten seconds after connecting, every 20 ms), so the figures are
  // those of a broadcast under way.
  std::this_thread::sleep_for(12s);
  if (stuck)
    stall_loop.post([&stop] {
      while (!stop) std::this_thread::sleep_for(10ms);
    });
  for (auto& v : vs) v->measuring = true;
  const uint64_t sent0 = sent;
  const double cpu0 = process_cpu_seconds(sfu.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (auto& v : vs) v->measuring = false;
  const double cpu = process_cpu_seconds(sfu.pid()) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const uint64_t published = sent - sent0;
  stop = true;
  gen.join();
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
    for (int n : counts) {
      const Result ours = run(bin, TV_RTC_FIXTURES, n, false, seconds);
      print("ours", n, "", ours);
      if (ref.empty()) continue;
      const Result theirs = run(ref, TV_RTC_FIXTURES, n, false, seconds);
      print("reference", n, "", theirs);
      std::printf(
          "ratio     N=%-3d deliveries per CPU-second: %.2f x the reference's; %.1f us vs %.1f us of CPU per "
          "delivered packet\n",
          n, theirs.per_cpu > 0 ? ours.per_cpu / theirs.per_cpu : 0.0, ours.per_cpu > 0 ? 1e6 / ours.per_cpu : 0.0,
          theirs.per_cpu > 0 ? 1e6 / theirs.per_cpu : 0.0);
      std::fflush(stdout);
    }
    // One viewer, no media: what timers, polling and keep-alives cost.
    const double idle_seconds = std::max(seconds, 5.0);
    std::printf("ours      idle, one viewer: CPU %.2f%%\n",
                run(bin, TV_RTC_FIXTURES, 1, false, idle_seconds, true).cpu);
    if (!ref.empty())
      std::printf("reference idle, one viewer: CPU %.2f%%\n",
                  run(ref, TV_RTC_FIXTURES, 1, false, idle_seconds, true).cpu);
    print("ours", 16, "+stalled", run(bin, TV_RTC_FIXTURES, 16, true, seconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sfu_forward: %s\n", e.what());
    return 1;
  }
  return 0;
}

#pragma once
// The sidecar benchmarks' side of the wire: the real tellvane-sfu binary on its control lines,
// and clients on our own transport that play the page's publisher or a viewer's browser.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_transport.h"
#include "rtc/sdp.h"
#include "support/process.h"

namespace tv::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using tv::rtc::EventLoop;
using tv::rtc::PeerTransport;

inline std::string read_text(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

inline double process_cpu_seconds(pid_t pid) {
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

// The same to the nanosecond, from the scheduler's figures of the threads alive now (a thread
// that ended is missing): for costs too small for clock ticks, with a steady set of threads.
inline double threads_cpu_seconds(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string st = read_text(t.path().string() + "/schedstat");
    if (!st.empty()) sum += std::stod(st.substr(0, st.find(' '))) / 1e9;
  }
  return sum;
}

inline int64_t now_ns() {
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

// The real sidecar on its control lines. Every output line is checked against the protocol:
// one JSON object of an outbound type with that type's keys; others are kept in `violations`.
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
      json j = json::parse(*l, nullptr, false);
      if (!in_protocol(j)) violations.push_back(*l);
      else out.push_back(std::move(j));
      l = p_.read_stdout_line(0ms);
    }
    log += p_.drain_stderr();
    for (const auto& j : out)
      if (on_line) on_line(j);
    return out;
  }
  // Closes the sidecar's input and waits for it to end: its exit code, nullopt on timeout.
  std::optional<int> finish(std::chrono::milliseconds limit) {
    p_.close_stdin();
    auto rc = p_.wait(limit);
    log += p_.drain_stderr();
    return rc;
  }
  // Called for every line `poll` reads.
  std::function<void(const json&)> on_line;
  std::vector<std::string> violations;
  std::string log;  // standard error so far

 private:
  static bool in_protocol(const json& j) {
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return false;
    static const std::map<std::string, std::vector<std::string>> keys = {
        {"producerAnswer", {"type", "answer"}},
        {"producerCandidate", {"type", "candidate"}},
        {"producerState", {"type", "state"}},
        {"consumerAnswer", {"type", "id", "answer"}},
        {"consumerCandidate", {"type", "id", "candidate"}},
        {"consumerState", {"type", "id", "state"}},
        {"error", {"type", "context", "message", "id"}},
    };
    auto k = keys.find(j["type"].get<std::string>());
    if (k == keys.end()) return false;
    std::vector<std::string> have;
    for (auto it = j.begin(); it != j.end(); ++it) have.push_back(it.key());
    std::vector<std::string> want = k->second;
    if (k->first == "error" && !j.contains("id")) want.pop_back();
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    return have == want;
  }
  tv::test::Process p_;
};

inline json candidate_json(const tv::rtc::LocalCandidate& c) {
  return {
      {"candidate", c.candidate}, {"sdpMid", c.mid}, {"sdpMLineIndex", c.mline_index}, {"usernameFragment", nullptr}};
}

// Negotiates `client` as the publisher (id empty) or a viewer; returns the answer's SDP.
inline std::string connect(Sidecar& sfu, Client& client, const std::string& offer, const std::string& id) {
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

inline Media media_of(const std::string& offer_text, const std::string& answer_text) {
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

inline std::vector<uint8_t> packet(int pt, uint32_t ssrc, uint16_t seq, uint32_t ts, size_t payload) {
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

// The publisher at a real rate: every 2 ms a video packet of 1100 bytes (a 33 ms frame every
// 16-17 packets), every 20 ms an audio packet of 120 bytes, from its own thread until destroyed.
class MediaGenerator {
 public:
  MediaGenerator(Client& pub, Media media) : pub_(pub), media_(media), thread_([this] { run(); }) {}
  ~MediaGenerator() {
    stop_ = true;
    thread_.join();
  }
  uint64_t sent() const { return sent_; }

 private:
  void run() {
    uint16_t vseq = 0, aseq = 0;
    uint32_t vts = 0, ats = 0;
    auto next = Clock::now();
    for (int tick = 0; !stop_; ++tick) {
      if (tick % 17 == 0) vts += 3000;
      if (pub_.t->send_rtp(packet(media_.video_pt, media_.video_ssrc, vseq++, vts, 1100))) sent_++;
      if (tick % 10 == 0) {
        ats += 960;
        if (pub_.t->send_rtp(packet(media_.audio_pt, media_.audio_ssrc, aseq++, ats, 120))) sent_++;
      }
      next += 2ms;
      std::this_thread::sleep_until(next);
    }
  }
  Client& pub_;
  Media media_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace tv::bench

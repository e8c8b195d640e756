/*
 * Captures application sound for a connection on a thread of its own and sends it, with silence
 * for long gaps, through that connection's queue. LoopbackCaptureSource chains its threads so that
 * each waits for the one before it, then runs Loop. Loop picks what to capture, opens a
 * ServerLoopback or hands over to the mixer, and starts again when the target, the followed
 * process or the capture changes. In ServerLoopback, callbacks fill one lane per sink input under
 * mu_, and the reading thread sums the lanes. One frame_index runs through all passes of a thread,
 * so a restart does not reset the numbering.
 */
#include "audio/loopback.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "audio/mix.h"
#include "shell/panic.h"
#include "platform/audio.h"
#include "platform/process.h"
#include "audio/process_watch.h"
#include "shell/log.h"

namespace tv::loopback {

namespace pa = tv::platform::audio;
using namespace std::chrono_literals;

namespace {

// Steady time, so setting the system clock can neither create nor hide a gap when frames_due()
// turns elapsed time into frames.
class RealClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::microseconds d) override { std::this_thread::sleep_for(d); }
};

// One stereo frame of 16-bit samples: two channels of two bytes each.
constexpr std::size_t kFrameBytes = 4;
constexpr std::size_t kChunkBytes = audio_wire::kMaxCaptureFrames * kFrameBytes;  // 19 200
// Time allowed for the whole of start(): connecting and opening every stream share one deadline. A
// stream opened later from handle_pending() gets a new limit of the same length.
constexpr auto kActivationLimit = 5s;
// A lane that delivered this recently is waited for; shorter than the capture loop's 60 ms
// silence rule, so a stream that pauses never makes the loop fill a gap that sound then fills too.
constexpr auto kLaneRecent = 40ms;
constexpr std::size_t kLaneMaxLagFrames = 9'600;  // but never for more than 200 ms
constexpr std::size_t kLaneMaxFrames = 96'000;    // 2 s kept at most per lane

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Process loopback on the sound server: one monitor stream per selected sink input, summed.
class ServerLoopback final : public LoopbackCapture {
 public:
  explicit ServerLoopback(ActivateRequest req) : req_(std::move(req)) {}

  // Both callbacks capture `this` and lock mu_. The members declared after streams_ (mu_, cv_,
  // lanes_, pending_) are destroyed before it, so the watch and the streams must be ended here,
  // while those members still exist.
  ~ServerLoopback() override {
    if (client_) (void)client_->watch_sink_inputs(nullptr);
    streams_.clear();  // no callback runs after this
  }

  Result<void> start() {
    auto deadline = std::chrono::steady_clock::now() + kActivationLimit;
    auto c = pa::connect("Tellvane", deadline);
    if (!c) return err(c.error());
    client_ = std::move(c.value());
    // Watching starts before the streams are listed: one that appears between the two steps is
    // then queued in pending_ rather than missed. The callback only queues, and handle_pending()
    // does the work later on the reading thread.
    auto w = client_->watch_sink_inputs([this](pa::SinkInputChange ch, std::uint32_t idx) {
      std::lock_guard lk(mu_);
      pending_.emplace_back(ch, idx);
      cv_.notify_all();
    });
    if (!w) return err(w.error());
    if (auto r = refresh_sinks(); !r) return r;
    auto inputs = client_->sink_inputs();
    if (!inputs) return err(inputs.error());
    auto map = win::process_map();
    for (const auto& si : *inputs) {
      if (std::chrono::steady_clock::now() >= deadline) return err(std::string(kActivationTimeout));
      consider(si, map, deadline);
    }
    // Events that came meanwhile stay queued: one for a stream already taken is a no-op.
    return {};
  }

  // Appends the sum of all lanes to `out` as 16-bit little-endian stereo. Success with nothing
  // appended means no sound within wait_ms, while an error means the capture is over and a new one
  // has to be activated. Stream changes are handled first, so lanes are opened and dropped only
  // between reads.
  Result<void> read_packets(std::uint32_t wait_ms, std::vector<std::uint8_t>& out) override {
    if (auto r = handle_pending(); !r) return r;
    std::unique_lock lk(mu_);
    auto now = std::chrono::steady_clock::now();
    if (emit_frames(now) == 0 && wait_ms > 0) {
      // A queued change also ends the wait, even with no sound ready. It stays in pending_ and is
      // dealt with at the start of the next call.
      cv_.wait_for(lk, std::chrono::milliseconds(wait_ms),
                   [&] { return !pending_.empty() || emit_frames(std::chrono::steady_clock::now()) > 0; });
      now = std::chrono::steady_clock::now();
    }
    std::size_t n = emit_frames(now);
    lk.unlock();
    // mu_ is released around this call into the client, whose callbacks take the same lock. Lanes
    // may change in the gap, which is why the loop below checks each lane's size again instead of
    // relying on n.
    if (!client_->connected()) return err(client_->failure());
    lk.lock();
    if (n == 0) return {};
    // Summed in 32 bits so that loud lanes cannot wrap: 30000 + 10000 gives 40000, which the clamp
    // below turns into 32767. Kept in 16 bits, the sum would come out negative.
    std::vector<std::int32_t> acc(n * 2, 0);
    for (auto& [idx, lane] : lanes_) {
      // A lane with fewer than n frames gives what it has and counts as silence for the rest.
      std::size_t take = std::min(lane.samples.size(), n * 2);
      for (std::size_t i = 0; i < take; ++i) acc[i] += lane.samples[i];
      lane.samples.erase(lane.samples.begin(), lane.samples.begin() + static_cast<std::ptrdiff_t>(take));
    }
    lk.unlock();
    std::size_t base = out.size();
    out.resize(base + n * kFrameBytes);
    for (std::size_t i = 0; i < acc.size(); ++i) {
      auto v = static_cast<std::int16_t>(std::clamp(acc[i], -32768, 32767));
      auto u = static_cast<std::uint16_t>(v);
      out[base + 2 * i] = static_cast<std::uint8_t>(u & 0xFF);
      out[base + 2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return {};
  }

 private:
  // Sound waiting from one sink input. `samples` is interleaved stereo, so its size is twice the
  // frame count. `last` is empty until the first data arrives, and until then the other lanes do
  // not wait for this one. `sink` is the device it was opened on, compared later to notice a move.
  struct Lane {
    std::uint32_t sink = 0;
    std::deque<std::int16_t> samples;
    std::optional<std::chrono::steady_clock::time_point> last;
    bool ended = false;
  };

  // Frames every lane can give now (mu_ held): what the lanes that are flowing all have, never
  // waiting more than 200 ms behind the fullest one.
  std::size_t emit_frames(std::chrono::steady_clock::time_point now) const {
    std::size_t max_avail = 0;
    std::optional<std::size_t> min_recent;
    for (const auto& [idx, lane] : lanes_) {
      std::size_t avail = lane.samples.size() / 2;
      max_avail = std::max(max_avail, avail);
      if (lane.last && now - *lane.last < kLaneRecent && !lane.ended)
        min_recent = std::min(min_recent.value_or(avail), avail);
    }
    // With two recent lanes holding 960 and 480 frames, 480 are given and the other 480 wait for
    // their partner. With no recent lane there is nobody to wait for, so the fullest one is
    // emptied.
    std::size_t emit = min_recent ? *min_recent : max_avail;
    // A recent lane that holds nothing cannot block the rest for long: if the fullest has 10 000
    // frames, 10 000 - 9 600 = 400 are given anyway.
    if (max_avail > kLaneMaxLagFrames) emit = std::max(emit, max_avail - kLaneMaxLagFrames);
    return emit;
  }

  Result<void> refresh_sinks() {
    auto sinks = client_->sinks();
    if (!sinks) return err(sinks.error());
    monitors_.clear();
    for (const auto& s : *sinks) monitors_[s.index] = s.monitor_source;
    return {};
  }

  // Decides by process ancestry whether a stream belongs to this capture. The also_excluded pids
  // are tested before the tree, so they win in include mode too, where they may lie inside the
  // wanted tree.
  bool selected(const pa::SinkInput& si, const win::ProcessMap& map) const {
    // What a loopback or an echo canceller plays again is captured where it comes from: taken
    // here too, it would double that sound, and bring back an application left out.
    if (si.replays_playback) return false;
    if (!si.pid) return !req_.include_tree;  // sound of no known process: system sound
    auto chain = win::process_ancestors(map, *si.pid);
    for (auto x : req_.also_excluded)
      if (contains(chain, x)) return false;
    bool in_tree = contains(chain, req_.pid);
    return req_.include_tree ? in_tree : !in_tree;
  }

  // Opens a stream for a sink input that selected() accepts. Only a refusal by selected() is
  // remembered in rejected_. An unknown monitor or a failed record() leaves no trace, so a later
  // change event for the same index tries again.
  void consider(const pa::SinkInput& si, const win::ProcessMap& map, std::chrono::steady_clock::time_point deadline) {
    if (!selected(si, map)) {
      rejected_.insert(si.index);
      return;
    }
    auto mon = monitors_.find(si.sink);
    // The sink may have appeared after the list was read, so the list is read once more before
    // giving up.
    if (mon == monitors_.end()) {
      if (!refresh_sinks()) return;
      mon = monitors_.find(si.sink);
      if (mon == monitors_.end()) return;
    }
    {
      // The lane must exist before record() is called: the data callback discards sound for an
      // index it cannot find in lanes_.
      std::lock_guard lk(mu_);
      Lane lane;
      lane.sink = si.sink;
      lanes_[si.index] = std::move(lane);
    }
    pa::RecordSpec spec;
    spec.stream_name = "Tellvane loopback";
    spec.source = mon->second;
    spec.monitor_sink_input = si.index;
    spec.fragment_ms = 20;
    std::uint32_t idx = si.index;
    auto s = client_->record(
        spec,
        [this, idx](std::span<const std::uint8_t> data, std::size_t hole) {
          std::lock_guard lk(mu_);
          auto it = lanes_.find(idx);
          if (it == lanes_.end()) return;
          auto& q = it->second.samples;
          if (!data.empty()) {
            for (std::size_t i = 0; i + 1 < data.size(); i += 2)
              q.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8))));
          } else {
            // Empty data with a hole size marks missing sound. Zeros of the same length (hole / 2
            // samples) go in, so this lane stays lined up with the others.
            q.insert(q.end(), hole / 2, 0);
          }
          // The oldest samples go first, so a reader that falls behind loses old sound and memory
          // stays bounded.
          if (q.size() > kLaneMaxFrames * 2)
            q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(q.size() - kLaneMaxFrames * 2));
          it->second.last = std::chrono::steady_clock::now();
          cv_.notify_all();
        },
        [this, idx](const std::string&) {
          std::lock_guard lk(mu_);
          auto it = lanes_.find(idx);
          if (it != lanes_.end()) it->second.ended = true;
          // Looked at again: gone, moved, or to be opened anew.
          pending_.emplace_back(pa::SinkInputChange::Changed, idx);
          cv_.notify_all();
        },
        deadline);
    if (!s) {  // gone meanwhile, or refused: no sound from it
      std::lock_guard lk(mu_);
      lanes_.erase(idx);
      return;
    }
    streams_[idx] = std::move(s.value());
  }

  // The stream is destroyed before mu_ is taken, because its callbacks lock mu_ themselves. After
  // that nothing can write to the lane being erased.
  void drop(std::uint32_t idx) {
    streams_.erase(idx);
    std::lock_guard lk(mu_);
    lanes_.erase(idx);
  }

  // Applies queued stream changes on the reading thread. The queue is swapped out under the lock,
  // so calls to the sound server run without mu_ and callbacks can go on queueing. Repeated events
  // are harmless: the second finds the stream tracked on the same sink and is skipped.
  Result<void> handle_pending() {
    std::vector<std::pair<pa::SinkInputChange, std::uint32_t>> todo;
    {
      std::lock_guard lk(mu_);
      todo.swap(pending_);
    }
    if (todo.empty()) return {};
    std::optional<win::ProcessMap> map;
    for (auto [ch, idx] : todo) {
      bool tracked = streams_.count(idx) != 0;
      if (ch == pa::SinkInputChange::Removed) {
        if (tracked) drop(idx);
        rejected_.erase(idx);
        continue;
      }
      auto si = client_->sink_input(idx);
      // A failed query ends the capture only when the connection is lost. Otherwise just this
      // event is skipped.
      if (!si) {
        if (!client_->connected()) return err(client_->failure());
        continue;
      }
      if (!*si) {  // gone
        if (tracked) drop(idx);
        rejected_.erase(idx);
        continue;
      }
      if (tracked) {
        bool ended = false;
        std::uint32_t sink = 0;
        {
          std::lock_guard lk(mu_);
          ended = lanes_[idx].ended;
          sink = lanes_[idx].sink;
        }
        if (!ended && sink == (*si)->sink) continue;  // still flowing where it was
        drop(idx);                                    // moved to another device, or its stream died
      } else if (rejected_.count(idx)) {
        continue;  // not ours: judged when it appeared
      }
      // Built for the first stream that needs it and reused for the rest of the batch.
      if (!map) map = win::process_map();
      consider(**si, *map, std::chrono::steady_clock::now() + kActivationLimit);
    }
    return {};
  }

  ActivateRequest req_;
  std::unique_ptr<pa::Client> client_;
  std::map<std::uint32_t, std::string> monitors_;                       // sink index -> monitor source
  std::map<std::uint32_t, std::unique_ptr<pa::RecordStream>> streams_;  // reading thread only
  std::set<std::uint32_t> rejected_;                                    // judged not ours

  // Guards lanes_ and pending_, which callbacks write. The callbacks do not touch monitors_,
  // streams_ or rejected_, so those need no lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Lane> lanes_;
  std::vector<std::pair<pa::SinkInputChange, std::uint32_t>> pending_;
};

std::string fmt_pid(std::uint32_t pid) { return std::to_string(pid); }

// Linux accepts at most 15 characters here. A longer name is refused, and the result is ignored.
void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Clock& real_clock() {
  static RealClock c;
  return c;
}

Result<CapturePtr> activate_process_loopback(const ActivateRequest& req) {
  auto cap = std::make_unique<ServerLoopback>(req);
  if (auto r = cap->start(); !r) {
    // The match is on the exact message text. If that wording changes in the platform layer, a
    // timeout is no longer reported as kActivationTimeout.
    if (r.error() == "o servidor de som não respondeu") return err(std::string(kActivationTimeout));
    return err(r.error());
  }
  return CapturePtr(std::move(cap));
}

// Frames that should have been played in `elapsed`, rounded down: 20 ms gives 960 and 60 ms gives
// 2 880. Callers pass the total time since a fixed start and not single steps, so rounding errors
// do not add up. Zero or negative time gives 0.
std::uint64_t frames_due(std::chrono::steady_clock::duration elapsed) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (us <= 0) return 0;
  return static_cast<std::uint64_t>(us) * audio_wire::kSampleRate / 1'000'000;
}

// Sends zeros until `sent` reaches `due`, in frames of at most kMaxCaptureFrames: 10 000 owed
// frames go out as 4 800, 4 800 and 400 if the backlog limit allows that many. Both counts run
// from the same start, and the caller keeps `sent` between calls.
void fill_silence(audio_wire::CaptureSender& sender, std::uint64_t& frame_index, std::uint64_t due,
                  std::uint64_t& sent) {
  if (due <= sent) return;
  if (due - sent > kMaxBacklogFrames) {
    // Too far behind to catch up with zeros, for instance after the machine slept. The index jumps
    // over the missing frames and nothing is queued for them.
    frame_index += due - sent;
    sent = due;
    return;
  }
  static const std::vector<std::uint8_t> zeros(kChunkBytes, 0);
  while (sent < due) {
    std::uint64_t n = std::min<std::uint64_t>(due - sent, audio_wire::kMaxCaptureFrames);
    audio_wire::send_audio_frame(sender, frame_index, std::span<const std::uint8_t>(zeros.data(), n * kFrameBytes));
    sent += n;
  }
}

// ---- The capture loop ----

namespace {

// State of one capture run. It holds references, so the environment, control, sender and index
// must outlive it. watch_changed is shared because the process watch is handed its own pointer to
// it.
struct Loop {
  const LoopEnv& env;
  audio_ws::CaptureControl& c;
  audio_wire::CaptureSender& sender;
  std::uint64_t& frame_index;
  std::shared_ptr<Flag> watch_changed = std::make_shared<Flag>(false);

  bool stop() const { return c.stop_requested.load(std::memory_order_acquire); }
  bool target_changed() const { return c.target_changed.load(std::memory_order_acquire); }
  bool watch() const { return watch_changed->load(std::memory_order_acquire); }

  void say(const std::string& msg) {
    tv::log::info(kLogTarget, msg);
    audio_wire::send_capture_status(sender, msg, "info");
  }

  // Sends silence while the shared window's program is not running, until the target changes, the
  // watch signals or a stop is requested. The caller then looks for the process again.
  void not_running(const std::string& name) {
    say(name + " não está rodando; sem áudio até ele abrir");
    audio_wire::send_capture_mode(sender, "include", true);
    auto t0 = env.clock->now();
    std::uint64_t sent = 0;
    if (stop()) return;
    for (;;) {
      if (target_changed() || watch()) return;
      env.clock->sleep_for(20ms);
      fill_silence(sender, frame_index, frames_due(env.clock->now() - t0), sent);
      if (stop()) return;
    }
  }

  // Passes sound from one capture to the queue until a flag is raised or a read fails. In each
  // case it just returns, and run() decides what comes next.
  void stream(LoopbackCapture& cap, const std::string& followed) {
    auto last = env.clock->now();
    std::uint64_t silent = 0;
    std::vector<std::uint8_t> buf;
    while (!stop() && !target_changed() && !watch()) {
      buf.clear();
      auto r = cap.read_packets(20, buf);
      if (!r) {
        tv::log::warn(kLogTarget, "Erro lendo captura, reiniciando: " + r.error());
        break;
      }
      auto now = env.clock->now();
      if (!buf.empty()) {
        last = now;
        // Cuts a trailing partial frame: 10 bytes become 8. Otherwise the channels would no longer
        // line up with frame boundaries.
        buf.resize(buf.size() / kFrameBytes * kFrameBytes);
        for (std::size_t off = 0; off < buf.size(); off += kChunkBytes) {
          std::size_t n = std::min(kChunkBytes, buf.size() - off);
          audio_wire::send_audio_frame(sender, frame_index, std::span<const std::uint8_t>(buf.data() + off, n));
        }
        silent = 0;
      } else if (now - last >= 60ms) {
        // Silence is counted from the last sound and not from the moment the 60 ms passed, so the
        // first fill sends all 2 880 frames at once and later ones only top it up. The next sound
        // resets the count.
        fill_silence(sender, frame_index, frames_due(now - last), silent);
      }
    }
    if (watch()) tv::log::info(kLogTarget, followed + " abriu ou fechou, refazendo a captura");
  }

  // Each pass decides afresh what to capture, runs it until something changes, then begins again.
  // It returns only on a stop request or after eight failed activations in a row.
  LoopResult run() {
    const std::uint32_t own_pid = env.own_pid;
    bool have_watch = false;  // a ProcessWatch record exists (its thread may not)
    std::string watch_name;
    std::unique_ptr<Watch> watcher;
    bool mix_failed = false;
    std::uint32_t failures = 0;

    for (;;) {
      if (stop()) {
        watcher.reset();
        return {LoopOutcome::Stopped, {}};
      }
      // The flags are cleared before the cells are read. A change arriving after the clear raises
      // its flag again and causes another pass, whereas clearing after the read could wipe out a
      // change that was never seen.
      c.target_changed.store(false, std::memory_order_release);
      watch_changed->store(false, std::memory_order_release);

      auto target = c.capture_target();
      if (target && !win::is_valid_exe_name(target->exe_name)) target.reset();
      std::string followed = target ? target->exe_name : c.excluded_app();
      if (!win::is_valid_exe_name(followed)) followed.clear();

      // The watch survives passes that follow the same name and is replaced only when the name
      // changes. With no name to follow there is no watch.
      if (!have_watch || watch_name != followed) {
        watcher.reset();
        have_watch = false;
        if (!followed.empty()) {
          have_watch = true;
          watch_name = followed;
          watcher = env.start_watch(followed, watch_changed);
        }
      }

      std::optional<std::uint32_t> found;
      // The recorded pid counts only while it still runs the same executable, since the system can
      // reuse pids. Failing that, the program is looked up by name, which also finds it after a
      // restart.
      if (target && env.pid_has_exe_name(target->root_pid, target->exe_name)) found = target->root_pid;
      else if (!followed.empty()) found = env.find_root_process(followed);

      if (target && !found) {
        not_running(followed);
        continue;
      }

      auto map = env.process_map();
      auto browsers = env.browser_pids(map);
      // front() needs at least one pid from browser_pids. This is the process tree kept out when
      // no other choice is made below.
      const std::uint32_t B = browsers.front();

      bool include = false;
      std::uint32_t pid = B;
      std::string msg;
      if (target) {
        include = true;
        pid = *found;
        msg = "Capturando só o áudio de " + followed + " (PID " + fmt_pid(pid) + "), a janela compartilhada";
      } else if (found && !mix_failed) {
        std::string m = "Excluindo áudio de " + followed + " e do Tellvane: misturando os outros apps";
        say(m);
        audio_wire::send_capture_mode(sender, "mix", B != own_pid);
        MixerCall call{c.stop_requested, c.target_changed, *watch_changed, sender, frame_index, followed};
        auto r = env.run_mixer(call);
        if (!r) {
          // Kept for the rest of this thread's run: the mixer is not tried again, and later passes
          // exclude only the followed program.
          mix_failed = true;
          tv::log::warn(kLogTarget, "Mistura de áudio indisponível (" + r.error() + "); excluindo só " + followed +
                                        ", o som do Tellvane vai junto");
        } else if (watch()) {
          tv::log::info(kLogTarget, followed + " abriu ou fechou, refazendo a captura");
        }
        continue;
      } else if (found) {
        pid = *found;
        msg = "Excluindo áudio de " + followed + " (PID " + fmt_pid(pid) + ")";
      } else if (!followed.empty()) {
        msg = followed + " não está rodando; capturando áudio do sistema";
      } else {
        msg = "Capturando áudio do sistema (sem app excluído)";
      }

      // Said on the first try only. Retries report the failure instead of repeating this text.
      if (failures == 0) say(msg);

      ActivateRequest req{pid, include, kLoopBufferDuration, {}};
      // The host's own tree holds the web view: its sound stays out, as in exclude mode.
      if (include && pid == own_pid)
        for (auto b : browsers)
          if (b != own_pid) req.also_excluded.push_back(b);
      auto cap = env.activate(req);
      if (!cap) {
        std::uint32_t n = failures + 1;
        audio_wire::send_capture_status(sender, "Falha ao iniciar captura de áudio: " + cap.error(), "error");
        if (n >= 8) {
          tv::log::error(kLogTarget, "Captura de áudio falhou " + std::to_string(n) + " vezes seguidas (PID " +
                                         fmt_pid(pid) + "): " + cap.error() + "; desistindo");
          watcher.reset();
          return {LoopOutcome::GaveUp, {}};
        }
        // The wait doubles up to a cap: 1, 2, 4, 8, 16, 30 and 30 seconds after failures one to
        // seven. The eighth gives up, so the shift stays small.
        std::uint32_t w = std::min<std::uint32_t>(1u << (n - 1), 30);
        if (n == 1)
          tv::log::error(kLogTarget, "Falha ao iniciar captura (PID " + fmt_pid(pid) + "): " + cap.error() +
                                         "; nova tentativa em " + std::to_string(w) + "s");
        else
          tv::log::warn(kLogTarget, "Captura de áudio falhou de novo (" + std::to_string(n) +
                                        " de 8); nova tentativa em " + std::to_string(w) + "s");
        // Sleeping in 100 ms steps lets a stop or a new target cut the wait short. A watch signal
        // need not, because the next pass looks the processes up again anyway.
        auto deadline = env.clock->now() + std::chrono::seconds(w);
        while (env.clock->now() < deadline && !stop() && !target_changed()) env.clock->sleep_for(100ms);
        failures = n;
        continue;
      }
      if (failures != 0)
        tv::log::info(kLogTarget, "Captura de áudio voltou depois de " + std::to_string(failures) + " falha(s)");
      failures = 0;

      // Tells whether this program's own sound stays out of the capture. In exclude mode that
      // holds only when the browser tree is the one excluded. In include mode it fails as soon as
      // one browser process descends from the captured one.
      bool excludes_own = false;
      if (!include) {
        excludes_own = B != own_pid && pid == B;
      } else if (pid == own_pid) {
        excludes_own = true;
      } else {
        auto fresh = env.process_map();
        excludes_own = true;
        for (auto b : browsers) {
          if (b == own_pid) continue;
          if (contains(win::process_ancestors(fresh, b), pid)) {
            excludes_own = false;
            break;
          }
        }
      }
      audio_wire::send_capture_mode(sender, include ? "include" : "exclude", excludes_own);
      stream(*cap.value(), followed);
      cap.value().reset();
    }
  }
};

}  // namespace

LoopResult run_loopback_capture(const LoopEnv& env, audio_ws::CaptureControl& control,
                                audio_wire::CaptureSender& sender, std::uint64_t& frame_index) {
  Loop loop{env, control, sender, frame_index};
  return loop.run();
}

// Binds the loop to the real clock, processes and sound server. Each capture thread gets its own
// copy, but the clock pointer refers to one static object that all of them share.
LoopEnv real_loop_env() {
  LoopEnv e;
  e.clock = &real_clock();
  e.own_pid = platform::current_pid();
  e.activate = [](const ActivateRequest& r) { return activate_process_loopback(r); };
  e.find_root_process = [](const std::string& n) { return win::find_root_process(n); };
  e.pid_has_exe_name = [](std::uint32_t pid, const std::string& n) { return win::pid_has_exe_name(pid, n); };
  e.process_map = [] { return win::process_map(); };
  e.browser_pids = [](const win::ProcessMap& m) { return win::webview2_browser_pids(m); };
  e.start_watch = [](const std::string& name, std::shared_ptr<Flag> changed) -> std::unique_ptr<Watch> {
    return process_watch::start_process_watch(name, std::move(changed));
  };
  e.run_mixer = [](MixerCall& call) { return mix::run_mixer(mix::real_mix_env(), call); };
  return e;
}

// ---- Capture threads ----

struct LoopbackCaptureSource::Ended {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void set() {
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds t) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return done; });
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

LoopbackCaptureSource::LoopbackCaptureSource(LoopEnv env) : env_(std::move(env)) {}

// Returns without waiting for the previous capture, as the new thread does that itself. last_mu_
// is held throughout, so simultaneous starts still form a single chain.
audio_ws::CaptureHandle LoopbackCaptureSource::start_capture_thread(std::string excluded_app,
                                                                    audio_wire::CaptureSender sender) {
  auto control = std::make_shared<audio_ws::CaptureControl>(std::move(excluded_app));
  std::lock_guard lk(last_mu_);
  auto prev = std::move(last_);
  auto ended = std::make_shared<Ended>();
  try {
    // One-shot switch that takes the failure path with the same error std::thread throws when the
    // system has no thread to give.
    if (fail_next_spawn.exchange(false))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread t([env = env_, control, sender = std::move(sender), prev, ended]() mutable noexcept {
      set_thread_name("audio-capture");
      tv::panic::ensure_signal_stack();
      tv::panic::guard([&] {
        // A stop raised during this wait is seen at the top of run(), before any capture is
        // opened.
        if (prev) prev->wait();  // only one thread captures at a time
        std::uint64_t frame_index = 0;
        auto r = run_loopback_capture(env, *control, sender, frame_index);
        if (r.outcome == LoopOutcome::Error) {
          tv::log::error(kLogTarget, "Captura de áudio encerrada com erro: " + r.error);
          audio_wire::send_capture_status(sender, r.error, "error");
        } else if (r.outcome == LoopOutcome::GaveUp) {
          audio_wire::send_gave_up(sender, &control->stop_requested);
        }
      });
      // The sender goes before the end is signalled, so whoever waits on `ended` finds this
      // thread's end of the queue already released.
      sender.reset();
      control.reset();
      ended->set();
    });
    t.detach();
    last_ = ended;
  } catch (const std::system_error& e) {
    tv::log::error(kLogTarget, std::string("Não foi possível iniciar a thread de captura: ") + e.what());
    // The previous thread may still be capturing: it stays the one the next start waits for.
    last_ = std::move(prev);
  }
  return audio_ws::CaptureHandle(control);
}

// True when no capture thread is left within the timeout, or none was ever started. Waiting for
// the newest is enough, since it ran only after the earlier ones ended. The lock is dropped first
// so that new starts are not held up, and a thread started meanwhile is not waited for.
bool LoopbackCaptureSource::wait_idle(std::chrono::milliseconds timeout) {
  std::shared_ptr<Ended> last;
  {
    std::lock_guard lk(last_mu_);
    last = last_;
  }
  return !last || last->wait_for(timeout);
}

}  // namespace tv::loopback

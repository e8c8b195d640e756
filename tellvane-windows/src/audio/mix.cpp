/*
 * Sums the sound of several applications into one paced stream of frames. run_mixer drives two
 * threads: the scan thread lists playback sessions, picks the eligible processes and activates a
 * capture for each, while the calling thread reads those captures, mixes them and sends the
 * result. Captures and session lists travel to the mixer through ScanQueue; the process ids being
 * mixed travel back through ActiveSources, so that a running capture is not started twice. The
 * session listing also serves the command that names the applications playing sound.
 */
#include "audio/mix.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "shell/panic.h"
#include "platform/audio.h"
#include "platform/process.h"
#include "shell/log.h"

namespace tv::mix {

namespace pa = tv::platform::audio;
using namespace std::chrono_literals;

namespace {

bool contains(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string pid_text(std::uint32_t p) { return std::to_string(p); }

}  // namespace

// ---- Sessions ----

std::vector<std::uint32_t> order_session_pids(const std::vector<std::uint32_t>& sinks,
                                              const std::vector<SessionStream>& streams) {
  // Collects in two lists so that one running stream is enough to put a process in front. With
  // process 7 paused and 9 running on the first device and 7 running on the second, active becomes
  // 9, 7 and the paused entry for 7 adds nothing. A stream on a device missing from sinks matches
  // no pass and is left out.
  std::vector<std::uint32_t> active, inactive;
  for (auto sink : sinks) {
    for (const auto& s : streams) {
      if (s.sink != sink || !s.pid || *s.pid == 0) continue;
      auto& list = s.active ? active : inactive;
      if (!contains(list, *s.pid)) list.push_back(*s.pid);
    }
  }
  for (auto p : inactive)
    if (!contains(active, p)) active.push_back(p);
  return active;
}

Result<std::vector<std::uint32_t>> audio_session_pids() {
  auto c = pa::connect("Tellvane", std::chrono::steady_clock::now() + 5s);
  if (!c) return err(c.error());
  auto sinks = c.value()->sinks();
  if (!sinks) return err(sinks.error());
  auto inputs = c.value()->sink_inputs();
  if (!inputs) return err(inputs.error());
  std::vector<std::uint32_t> sink_ids;
  for (const auto& s : *sinks) sink_ids.push_back(s.index);
  std::vector<SessionStream> streams;
  // A corked stream is a paused one, so its process sorts behind those that are playing.
  for (const auto& si : *inputs) streams.push_back({si.sink, si.pid, !si.corked});
  return order_session_pids(sink_ids, streams);
}

std::optional<std::string> own_exe_name() {
  auto p = platform::own_exe_path();
  if (!p) return std::nullopt;
  auto slash = p->rfind('/');
  std::string name = slash == std::string::npos ? *p : p->substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return win::lossy_utf8(std::move(name));
}

std::vector<std::string> session_names(const std::vector<std::uint32_t>& pids,
                                       const std::function<std::optional<std::string>(std::uint32_t)>& exe_name,
                                       const std::optional<std::string>& own) {
  // The set both sorts and merges: two processes of one executable give one name. Processes whose
  // name cannot be read are skipped.
  std::set<std::string> names;
  for (auto p : pids)
    if (auto n = exe_name(p)) names.insert(*n);
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!own || !win::ascii_iequal(n, *own)) out.push_back(n);
  return out;
}

Result<std::vector<std::string>> list_audio_session_names() {
  auto pids = audio_session_pids();
  if (!pids) return err(pids.error());
  // The host's own web view is no application to leave out: its sound never goes along.
  auto map = win::process_map();
  auto browsers = win::webview2_browser_pids(map);
  std::erase_if(*pids, [&](std::uint32_t p) { return win::in_web_view(map, browsers, p); });
  return session_names(
      *pids, [](std::uint32_t p) { return win::process_exe_name(p); }, own_exe_name());
}

Result<nlohmann::ordered_json> list_audio_sessions() {
  try {
    auto names = list_audio_session_names();
    if (!names) return err(names.error());
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (auto& n : *names) a.push_back(n);
    return a;
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

// ---- Sources ----

std::size_t prime_frames(const MixSource& s) {
  // Clamps to between 960 and 4,800 frames: a source with no measured delivery needs 960, one that
  // delivered 2,400 needs 2,400, and one that delivered 5,760 needs 4,800.
  return std::clamp(s.largest_read_frames, kPrimeSamples / 2, kMaxPrimeFrames);
}

void push_samples(MixSource& s, std::span<const std::uint8_t> bytes) {
  // Rounds down to whole 16-bit samples, so an odd last byte is not read past. The ring holds
  // interleaved left and right samples, hence the division by 2 wherever frames are meant.
  std::size_t b = bytes.size() / 2 * 2;
  for (std::size_t i = 0; i < b; i += 2)
    s.ring.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  s.arrived_frames += bytes.size() / 4;
  // What a source had buffered before it first took part is its start, not its delivery.
  if (s.primed) s.largest_read_frames = std::max<std::size_t>(s.largest_read_frames, bytes.size() / 4);
  s.max_backlog_frames = std::max<std::uint64_t>(s.max_backlog_frames, s.ring.size() / 2);
  const std::size_t prime = prime_frames(s);
  // With a largest delivery of 960 frames the limit stays at 5,760; with 4,800 it becomes 4,800 +
  // 4,800 = 9,600, so a normal burst landing on a primed ring is not cut.
  const std::size_t overflow = std::max(kOverflowFrames, prime + s.largest_read_frames);
  if (s.ring.size() > overflow * 2 + 1) {
    std::size_t frames_before = s.ring.size() / 2;
    // Keeps the newest samples and drops the oldest, which brings the delay back to the priming
    // level. At 6,000 frames with a priming of 960, 5,040 are dropped. The limit is at least the
    // priming, so the subtraction below cannot wrap.
    s.ring.erase(s.ring.begin(), s.ring.end() - static_cast<std::ptrdiff_t>(prime * 2));
    s.dropped_frames += frames_before - prime;
  }
  // Comes after the trim, which leaves exactly the priming amount, so an unprimed source that
  // overflowed is primed here too.
  if (!s.primed && s.ring.size() >= prime * 2) s.primed = true;
}

std::vector<std::uint8_t> mix_chunk(std::unordered_map<std::uint32_t, MixSource>& sources, std::size_t n) {
  // Sums in 32 bits and clamps once at the end, so that sources can cancel out: 30,000 + 10,000 -
  // 15,000 gives 25,000, where clamping at each step would give 17,767. Samples that no source
  // fills stay zero, which is silence.
  std::vector<std::int32_t> acc(2 * n, 0);
  for (auto& [pid, s] : sources) {
    if (!s.primed) continue;
    std::size_t had = s.ring.size();
    std::size_t t = std::min(had, 2 * n);
    for (std::size_t i = 0; i < t; ++i) acc[i] += s.ring[i];
    s.ring.erase(s.ring.begin(), s.ring.begin() + static_cast<std::ptrdiff_t>(t));
    // An emptied source must collect its priming again before it is heard, even when it had
    // exactly enough for this chunk. Only a source that came up short counts as an underrun.
    if (s.ring.empty()) {
      s.primed = false;
      if (had < 2 * n) ++s.underruns;
    }
  }
  std::vector<std::uint8_t> out(4 * n);
  for (std::size_t i = 0; i < acc.size(); ++i) {
    auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(acc[i], -32768, 32767)));
    out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return out;
}

// ---- Scan queue ----

bool ScanQueue::send(ScanMessage m) {
  std::lock_guard lk(mu_);
  if (receiver_gone_) return false;  // the message (and its capture) goes with `m`
  items_.push_back(std::move(m));
  return true;
}

std::vector<ScanMessage> ScanQueue::take_all() {
  std::lock_guard lk(mu_);
  std::vector<ScanMessage> out;
  for (auto& m : items_) out.push_back(std::move(m));
  items_.clear();
  return out;
}

void ScanQueue::close_receiver() {
  // Declared outside the locked block so that the captures inside are destroyed after the mutex is
  // released. Flag and swap share one lock: a concurrent send is either emptied out here or
  // refused.
  std::deque<ScanMessage> dropped;
  {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }
}

bool ScanQueue::receiver_gone() const {
  std::lock_guard lk(mu_);
  return receiver_gone_;
}

// ---- Scan rules ----

std::vector<std::pair<std::uint32_t, std::string>> SessionScan::eligible(
    const std::vector<std::uint32_t>& session_pids, const win::ProcessMap& map,
    const std::vector<std::uint32_t>& browser_pids) {
  // A capture takes a whole process tree, so two groups must stay out: processes inside an
  // excluded tree, and processes above one, whose capture would bring the excluded sound along. If
  // 100 started 200 and 200 started 300, with 200 excluded, then 300 is skipped as inside and 100
  // as above.
  std::vector<std::uint32_t> roots;
  for (const auto& [pid, node] : map)
    if (win::exe_name_matches(node.exe_name, excluded_)) roots.push_back(pid);
  std::sort(roots.begin(), roots.end());
  for (auto b : browser_pids) roots.push_back(b);
  std::unordered_set<std::uint32_t> above;
  for (auto r : roots)
    for (auto a : win::process_ancestors(map, r)) above.insert(a);

  std::vector<std::uint32_t> list;
  for (auto p : session_pids) {
    auto name = win::map_exe_name(map, p);
    if (!name) continue;
    auto chain = win::process_ancestors(map, p);
    bool inside = false;
    for (auto x : chain)
      if (contains(roots, x)) inside = true;
    if (inside) continue;
    if (above.count(p)) {
      // The insert succeeds once per process id, so the passes that follow do not repeat the log
      // line.
      if (reported_above_.insert(p).second)
        tv::log::info(kLogTarget, "Mistura de áudio: " + *name + " (PID " + pid_text(p) +
                                      ") fica de fora, o Tellvane ou " + excluded_ + " roda dentro da árvore dele");
      continue;
    }
    list.push_back(p);
  }
  // Outermost only: a process under another eligible one is already in its capture.
  std::vector<std::uint32_t> outer;
  for (auto p : list) {
    auto chain = win::process_ancestors(map, p);
    bool nested = false;
    // Starts at 1 because the chain begins with the process itself, which is in the list and would
    // count as nested in itself.
    for (std::size_t i = 1; i < chain.size(); ++i)
      if (contains(list, chain[i])) nested = true;
    if (!nested) outer.push_back(p);
  }
  // The session order is still intact here, running streams first, so the cut falls on paused
  // applications before playing ones.
  if (outer.size() > kMaxSources) outer.resize(kMaxSources);
  std::vector<std::pair<std::uint32_t, std::string>> out;
  // Each process here had a name in this same map when it entered the list, so the optional holds
  // a value.
  for (auto p : outer) out.emplace_back(p, *win::map_exe_name(map, p));
  return out;
}

void SessionScan::expire(loopback::Clock::time_point now) {
  auto whole = [&](loopback::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  };
  // The cast drops the fraction: a failure 29.9 s old counts as 29 and still blocks, and is
  // forgotten from 30 s on.
  std::erase_if(failed_, [&](const auto& kv) { return whole(kv.second) >= 30; });
  std::erase_if(started_, [&](const auto& kv) { return whole(kv.second) >= 2; });
}

bool SessionScan::may_start(std::uint32_t pid, const std::set<std::uint32_t>& active) const {
  // The started block covers the time between queueing a new capture and the mixer publishing its
  // process id in the active set. Without it, a pass in that gap could activate the same process
  // again.
  return !active.count(pid) && !started_.count(pid) && !failed_.count(pid);
}

void scan_audio_sessions(const MixEnv& env, std::string excluded_name, std::vector<std::uint32_t> session_pids,
                         std::shared_ptr<ActiveSources> active, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<ScanQueue> queue) {
  SessionScan scan(excluded_name);
  auto stopped = [&] { return stop->load(std::memory_order_acquire); };
  for (bool first = true;; first = false) {
    if (stopped()) return;
    if (!first) {
      // The first pass uses the list run_mixer already fetched. When a later listing fails, the
      // previous list stays in force, so one failed query does not remove every source.
      auto r = env.session_pids();
      if (r) session_pids = std::move(r.value());
      else
        tv::log::warn(kLogTarget, "Mistura de áudio: falha ao listar as sessões, mantendo as de antes: " + r.error());
    }
    auto map = env.process_map();
    auto list = scan.eligible(session_pids, map, env.browser_pids(map));
    // The list goes out before this pass's new captures, so the mixer first removes what has left
    // and then adds. A refused send means the mixer is gone, which ends the thread.
    if (!queue->send(Sessions{list})) return;
    scan.expire(env.clock->now());
    std::set<std::uint32_t> mixed;
    {
      std::lock_guard lk(active->mu);
      // Copies the set so that the lock is not held during the activations below, which would
      // stall the mixer when it publishes its own ids.
      mixed = active->pids;
    }
    for (const auto& [p, name] : list) {
      if (!scan.may_start(p, mixed)) continue;
      // An activation can take seconds: never start one after the mixer asked to stop.
      if (stopped()) return;
      auto cap = env.activate(p);
      if (cap) {
        scan.started(p, env.clock->now());
        if (!queue->send(NewSource{p, name, std::move(cap.value())})) return;
      } else {
        tv::log::warn(kLogTarget,
                      "Mistura de áudio: não deu para capturar " + name + " (PID " + pid_text(p) + "): " + cap.error());
        scan.failed(p, env.clock->now());
      }
    }
    // Waits in 50 ms slices because run_mixer joins this thread on its way out and would otherwise
    // wait up to a full second.
    auto deadline = env.clock->now() + 1s;
    while (env.clock->now() < deadline && !stopped()) env.clock->sleep_for(50ms);
  }
}

// ---- Mixer ----

MixCore::MixCore(loopback::Clock& clock, audio_wire::CaptureSender& sender, std::uint64_t& frame_index)
    : clock_(clock), sender_(sender), frame_index_(frame_index) {
  mix_start_ = stats_start_ = clock_.now();
}

bool MixCore::handle(ScanMessage m) {
  if (auto* n = std::get_if<NewSource>(&m)) {
    if (sources_.count(n->pid)) return false;  // the running source stays
    tv::log::info(kLogTarget, "Mistura de áudio: entrou " + n->name + " (PID " + pid_text(n->pid) + ")");
    MixSource s;
    s.name = n->name;
    s.capture = std::move(n->capture);
    sources_.emplace(n->pid, std::move(s));
    return true;
  }
  auto& list = std::get<Sessions>(m).list;
  bool changed = false;
  for (auto it = sources_.begin(); it != sources_.end();) {
    // Compares the name as well as the process id, since the system can give a freed id to another
    // program. Erasing the source also destroys its capture.
    bool wanted = std::any_of(list.begin(), list.end(),
                              [&](const auto& e) { return e.first == it->first && e.second == it->second.name; });
    if (wanted) {
      ++it;
      continue;
    }
    tv::log::info(kLogTarget, "Mistura de áudio: saiu " + it->second.name + " (PID " + pid_text(it->first) + ")");
    it = sources_.erase(it);
    changed = true;
  }
  return changed;
}

bool MixCore::read_mix_and_report() {
  // Broken sources are noted and erased after the loop, because erasing inside it would invalidate
  // the iterator in use. Once run_mixer has published the smaller set and the started block has
  // run out, the scan may activate the process again.
  std::vector<std::uint32_t> broken;
  for (auto& [pid, s] : sources_) {
    buf_.clear();
    // A wait of 0 keeps one quiet source from holding up the others. A source without a capture
    // reads as empty, not as broken.
    auto r = s.capture ? s.capture->read_packets(0, buf_) : Result<void>();
    if (!r) {
      tv::log::warn(kLogTarget,
                    "Mistura de áudio: erro lendo " + s.name + " (PID " + pid_text(pid) + "), refazendo: " + r.error());
      broken.push_back(pid);
      continue;
    }
    if (!buf_.empty()) push_samples(s, buf_);
  }
  for (auto p : broken) sources_.erase(p);

  auto now = clock_.now();
  // Counts from the start of the mix and not from the previous pass, so uneven sleeps do not add
  // up to drift. After 7 ms, 336 frames are due; if 240 were produced, 96 are sent now.
  std::uint64_t due = loopback::frames_due(now - mix_start_);
  // The first test guards the unsigned subtraction in the second. After a 3 s stall, 144,000
  // frames are skipped and none are sent in this pass.
  if (due > produced_ && due - produced_ > loopback::kMaxBacklogFrames) {
    // After a stall (suspend): a drop, not seconds of stale sound built at once.
    frame_index_ += due - produced_;
    produced_ = due;
  }
  while (due > produced_) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(due - produced_, audio_wire::kMaxCaptureFrames));
    // With no primed source this yields silence, so the stream keeps its pace while nothing plays.
    auto bytes = mix_chunk(sources_, n);
    audio_wire::send_audio_frame(sender_, frame_index_, bytes);
    produced_ += n;
  }

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - stats_start_).count();
  if (secs >= 10) {
    stats_start_ = now;
    for (auto& [pid, s] : sources_) {
      if (s.dropped_frames != 0 || s.underruns != 0)
        tv::log::warn(kLogTarget, "Mistura de áudio: " + s.name + " (PID " + pid_text(pid) + ") em " +
                                      std::to_string(secs) + " s: chegaram " +
                                      std::to_string(s.arrived_frames * 1000 / 48000) + " ms, descartados " +
                                      std::to_string(s.dropped_frames * 1000 / 48000) + " ms, ficou sem dados " +
                                      std::to_string(s.underruns) + " vez(es), acúmulo máximo " +
                                      std::to_string(s.max_backlog_frames * 1000 / 48000) + " ms");
      // Counters restart for each window, logged or not. The largest delivery is kept, since the
      // priming depends on it.
      s.arrived_frames = s.dropped_frames = s.max_backlog_frames = 0;
      s.underruns = 0;
    }
  }
  return !broken.empty();
}

std::set<std::uint32_t> MixCore::keys() const {
  std::set<std::uint32_t> k;
  for (const auto& [pid, s] : sources_) k.insert(pid);
  return k;
}

MixEnv real_mix_env() {
  MixEnv e;
  e.clock = &loopback::real_clock();
  e.session_pids = [] { return audio_session_pids(); };
  e.activate = [](std::uint32_t pid) {
    return loopback::activate_process_loopback(pid, true, loopback::kMixBufferDuration);
  };
  e.process_map = [] { return win::process_map(); };
  e.browser_pids = [](const win::ProcessMap& m) { return win::webview2_browser_pids(m); };
  return e;
}

Result<void> run_mixer(const MixEnv& env, loopback::MixerCall& call) {
  // Listed here, before the thread starts, so that an unreachable sound server is returned as an
  // error and not just logged by the scan.
  auto first = env.session_pids();
  if (!first) return err(first.error());
  auto active = std::make_shared<ActiveSources>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto queue = std::make_shared<ScanQueue>();
  std::thread scan;
  try {
    // Throws what a refused thread would throw, so both take the same way out; no thread is
    // joinable at that point.
    if (env.fail_scan_spawn) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    scan =
        std::thread([env, name = call.excluded_name, pids = std::move(first.value()), active, stop, queue]() noexcept {
          pthread_setname_np(pthread_self(), "audio-mix-scan");
          tv::panic::ensure_signal_stack();
          tv::panic::guard([&] { scan_audio_sessions(env, name, pids, active, stop, queue); });
        });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()) + " (0x80004005)");
  }

  MixCore core(*env.clock, call.sender, call.frame_index);
  auto flags = [&] {
    return call.stop_requested.load(std::memory_order_acquire) || call.target_changed.load(std::memory_order_acquire) ||
           call.watch_changed.load(std::memory_order_acquire);
  };
  while (!flags()) {
    bool changed = false;
    for (auto& m : queue->take_all()) changed |= core.handle(std::move(m));
    env.clock->sleep_for(5ms);
    changed |= core.read_mix_and_report();
    if (changed) {
      // Builds the set before taking the lock, which is then held just for the move.
      auto keys = core.keys();
      std::lock_guard lk(active->mu);
      active->pids = std::move(keys);
    }
  }
  // The order matters: the flag ends the scan's waiting and keeps it from starting further
  // captures, closing the queue refuses and destroys any capture still on its way, and only then
  // can the join finish. An activation already under way is waited for.
  stop->store(true, std::memory_order_release);
  queue->close_receiver();
  scan.join();
  return {};
}

}  // namespace tv::mix

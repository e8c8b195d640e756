#include "platform/endpoints.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse_error.h"
#include "platform/process.h"

namespace tv::platform::endpoints {

namespace audio = tv::platform::audio;

namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxBuffered = 48000 * 5;  // samples kept for a reader that fell behind
// The microphone and the reference both come in 20 ms packets; a reference packet that arrives
// after the microphone's of the same moment is waited for by the voice thread. (With 5 ms
// reference packets, PipeWire's pulse server on a loaded machine now and then moved the reference
// against the microphone by 4 to 12 ms: each time a new echo path for the canceller to find.)
constexpr std::uint32_t kFragmentMs = 20;

// What the sound server's callbacks deliver, kept for the voice thread's reads.
struct Buffer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> samples;
  std::optional<std::string> failure;
  SampleClock clock;

  void add(std::span<const std::uint8_t> data, std::size_t hole_bytes) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lk(mu);
      clock.delivered((data.empty() ? hole_bytes : data.size()) / 2, now);
      if (data.empty()) {
        samples.insert(samples.end(), hole_bytes / 2, 0.0f);
      } else {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
          auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8)));
          samples.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
        }
      }
      if (samples.size() > kMaxBuffered) {
        clock.dropped(samples.size() - kMaxBuffered);
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - kMaxBuffered));
      }
    }
    cv.notify_all();
  }
  void end(const std::string& why) {
    {
      std::lock_guard lk(mu);
      if (!failure) failure = why;
    }
    cv.notify_all();
  }
};

// The sound server's echo canceller, named after this process so that a later run can tell what
// an earlier one left behind: a source "tellvane_echo_<pid>_<n>" (the cancelled microphone) and
// a sink "<source>_ref" that plays into the chosen output and whose sound is the reference.
// While it runs, every stream that plays on the output plays through its sink instead, so all
// that the output plays is cancelled; they go back when it ends.
constexpr std::string_view kEchoPrefix = "tellvane_echo_";
// PulseAudio's WebRTC canceller by default runs an analog gain control that sets the microphone's
// own volume (to 85 % at the start, then as it likes) and leaves it so after the call; the chain
// has its own gain control. Its extended filter follows echo paths longer than a headset's, and
// with drift compensation it follows two devices' clocks itself instead of the module's resyncs,
// each of which drops samples and moves the echo the filter had found. PipeWire's pulse server
// hands these to its canceller, which ignores keys it does not know.
constexpr std::string_view kEchoArgs =
    " aec_args=\"analog_gain_control=0 digital_gain_control=0 extended_filter=1 drift_compensation=1\"";

std::atomic<unsigned> echo_serial{0};

// The process id in an echo canceller's module argument of ours, if it is one.
std::optional<std::uint32_t> echo_owner(const audio::Module& m) {
  if (m.name != "module-echo-cancel") return std::nullopt;
  std::string key = "source_name=" + std::string(kEchoPrefix);
  auto at = m.argument.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* p = m.argument.data() + at + key.size();
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(p, m.argument.data() + m.argument.size(), pid);
  if (ec != std::errc() || end == p || *end != '_') return std::nullopt;
  return pid;
}

void remove_stale(audio::Client& client) {
  auto list = client.modules();
  if (!list) return;
  std::uint32_t self = platform::current_pid();
  for (const auto& m : *list) {
    auto pid = echo_owner(m);
    // Only what a run that has ended left: a live process (this one, another instance) keeps its own.
    if (pid && *pid != self && !platform::process_parent(*pid)) (void)client.unload_module(m.index);
  }
}

class EchoControl {
 public:
  EchoControl(std::shared_ptr<audio::Client> client, std::uint32_t module, std::string sink, std::string master)
      : client_(std::move(client)), module_(module), sink_(std::move(sink)), master_(std::move(master)) {}
  ~EchoControl() {
    (void)client_->watch_sink_inputs(nullptr);
    // Streams still on our sink go back to the output they played on.
    if (auto sink = sink_index()) {
      for (auto idx : moved_) {
        auto si = client_->sink_input(idx);
        if (si && *si && (*si)->sink == *sink) (void)client_->move_sink_input(idx, master_);
      }
    }
    (void)client_->unload_module(module_);
  }
  EchoControl(const EchoControl&) = delete;
  EchoControl& operator=(const EchoControl&) = delete;

  // Takes every stream of the output, and from then on each one that starts there.
  Result<void> start() {
    auto w = client_->watch_sink_inputs([pending = pending_](audio::SinkInputChange c, std::uint32_t idx) {
      if (c == audio::SinkInputChange::Removed) return;
      std::lock_guard lk(pending->mu);
      pending->items.push_back(idx);
    });
    if (!w) return w;
    auto all = client_->sink_inputs();
    if (!all) return err(all.error());
    auto master = master_index();
    for (const auto& si : *all) take(si, master);
    return {};
  }

  // Moves the streams that started on the output since the last call.
  void service() {
    std::vector<std::uint32_t> todo;
    {
      std::lock_guard lk(pending_->mu);
      todo.swap(pending_->items);
    }
    if (todo.empty()) return;
    auto master = master_index();
    for (auto idx : todo) {
      auto si = client_->sink_input(idx);
      if (si && *si) take(**si, master);
    }
  }

 private:
  struct Pending {
    std::mutex mu;
    std::vector<std::uint32_t> items;
  };

  std::optional<std::uint32_t> index_of(const std::string& name) {
    auto sinks = client_->sinks();
    if (!sinks) return std::nullopt;
    for (const auto& s : *sinks)
      if (s.name == name) return s.index;
    return std::nullopt;
  }
  std::optional<std::uint32_t> master_index() { return index_of(master_); }
  std::optional<std::uint32_t> sink_index() { return index_of(sink_); }

  void take(const audio::SinkInput& si, std::optional<std::uint32_t> master) {
    // The canceller's own playback (and any other replay) stays where it is: moved into our sink
    // it would play into itself.
    if (!master || si.sink != *master || si.replays_playback || si.owner_module == module_) return;
    if (client_->move_sink_input(si.index, sink_)) moved_.push_back(si.index);
  }

  std::shared_ptr<audio::Client> client_;
  std::uint32_t module_;
  std::string sink_, master_;
  std::vector<std::uint32_t> moved_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

class RecordSource final : public SampleSource {
 public:
  RecordSource(std::shared_ptr<Buffer> buf, std::unique_ptr<audio::RecordStream> stream, bool waits, std::string source)
      : buf_(std::move(buf)), stream_(std::move(stream)), waits_(waits), source_(std::move(source)) {}

  const std::string& source() const { return source_; }
  const std::shared_ptr<Buffer>& buffer() const { return buf_; }
  // From now on the samples come from `stream` (the cancelled microphone), kept running by `echo`.
  void switch_to(std::unique_ptr<audio::RecordStream> stream, std::unique_ptr<EchoControl> echo) {
    stream_ = std::move(stream);  // the raw microphone's stream ends here
    echo_ = std::move(echo);
  }

  Result<void> read(std::chrono::milliseconds wait, std::vector<float>& out) override {
    if (echo_) echo_->service();
    std::unique_lock lk(buf_->mu);
    if (waits_ && wait.count() > 0) {
      buf_->cv.wait_for(lk, wait, [&] { return !buf_->samples.empty() || buf_->failure; });
    }
    if (buf_->failure) return err(*buf_->failure);
    out.insert(out.end(), buf_->samples.begin(), buf_->samples.end());
    buf_->samples.clear();
    return {};
  }

  std::optional<std::chrono::steady_clock::time_point> origin() override {
    std::lock_guard lk(buf_->mu);
    return buf_->clock.origin();
  }

 private:
  std::shared_ptr<Buffer> buf_;
  std::unique_ptr<EchoControl> echo_;            // unloaded after the stream that records from it
  std::unique_ptr<audio::RecordStream> stream_;  // disconnected before the buffer goes
  bool waits_;
  std::string source_;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(std::shared_ptr<audio::Client> client) : client_(std::move(client)) {}

  Result<Endpoint> default_endpoint(Direction direction, Role) override {
    auto info = client_->server_info();
    if (!info) return err(info.error());
    const std::string& name = direction == Direction::Capture ? info->default_source : info->default_sink;
    if (name.empty()) {
      return err(direction == Direction::Capture ? "nenhum dispositivo de captura padrão"
                                                 : "nenhum dispositivo de saída padrão");
    }
    Endpoint e{name, std::nullopt};
    if (auto list = all(direction, true)) {
      for (auto& d : *list) {
        if (d.id == name) e.name = d.name;
      }
    }
    return e;
  }

  Result<std::vector<Endpoint>> active_endpoints(Direction direction) override { return all(direction, false); }

  // No driver processing to bypass here: raw is what a record stream gives anyway; the
  // communications processing is the server's echo canceller, set up once the reference is named.
  Result<std::unique_ptr<SampleSource>> open_mic(const Endpoint& endpoint, bool, bool) override {
    return record(endpoint.id, kFragmentMs, true);
  }

  Result<std::unique_ptr<SampleSource>> open_loopback(const Endpoint& endpoint) override {
    auto sinks = client_->sinks();
    if (!sinks) return err(sinks.error());
    for (auto& s : *sinks) {
      if (s.name == endpoint.id) return record(s.monitor_source, kFragmentMs, false);
    }
    return err(audio::pulse_error_text(5));  // PA_ERR_NOENTITY: the sink went away
  }

  bool set_echo_reference(SampleSource& mic, const Endpoint& render) override {
    auto* source = dynamic_cast<RecordSource*>(&mic);
    if (!source) return false;
    remove_stale(*client_);
    std::string name = std::string(kEchoPrefix) + std::to_string(platform::current_pid()) + "_" +
                       std::to_string(echo_serial.fetch_add(1) + 1);
    std::string sink = name + "_ref";
    auto module =
        client_->load_module("module-echo-cancel", "source_master=" + source->source() + " sink_master=" + render.id +
                                                       " source_name=" + name + " sink_name=" + sink +
                                                       " aec_method=webrtc" + std::string(kEchoArgs));
    if (!module) return false;  // no such module on this server, or it refused the devices
    auto echo = std::make_unique<EchoControl>(client_, *module, sink, render.id);
    auto stream = open_stream(name, kFragmentMs, source->buffer());
    if (!stream || !echo->start()) return false;  // the module goes with `echo`
    source->switch_to(std::move(stream).value(), std::move(echo));
    return true;
  }

 private:
  // Sources, without the sinks' monitors unless asked (what a sink plays is no microphone to
  // choose by name, though the server may make one its default), or sinks.
  Result<std::vector<Endpoint>> all(Direction direction, bool monitors) {
    std::vector<Endpoint> out;
    if (direction == Direction::Capture) {
      auto list = client_->sources();
      if (!list) return err(list.error());
      for (auto& s : *list) {
        if (s.monitor_of_sink && !monitors) continue;
        out.push_back(Endpoint{s.name, s.description.empty() ? std::nullopt : std::optional(s.description)});
      }
    } else {
      auto list = client_->sinks();
      if (!list) return err(list.error());
      for (auto& s : *list) {
        out.push_back(Endpoint{s.name, s.description.empty() ? std::nullopt : std::optional(s.description)});
      }
    }
    return out;
  }

  Result<std::unique_ptr<SampleSource>> record(const std::string& source, std::uint32_t fragment_ms, bool waits) {
    auto buf = std::make_shared<Buffer>();
    auto stream = open_stream(source, fragment_ms, buf);
    if (!stream) return err(stream.error());
    return std::unique_ptr<SampleSource>(std::make_unique<RecordSource>(buf, std::move(stream).value(), waits, source));
  }

  Result<std::unique_ptr<audio::RecordStream>> open_stream(const std::string& source, std::uint32_t fragment_ms,
                                                           const std::shared_ptr<Buffer>& buf) {
    audio::RecordSpec spec;
    spec.stream_name = "Microfone nativo";
    spec.source = source;
    spec.rate = 48000;
    spec.channels = 1;
    spec.format = audio::SampleFormat::S16LE;
    spec.fragment_ms = fragment_ms;
    return client_->record(
        spec, [buf](std::span<const std::uint8_t> data, std::size_t hole) { buf->add(data, hole); },
        [buf](const std::string& why) { buf->end(why); }, std::chrono::steady_clock::now() + kOpenTimeout);
  }

  std::shared_ptr<audio::Client> client_;
};

}  // namespace

Result<std::unique_ptr<AudioSystem>> connect_audio_system(std::string client_name) {
  auto client = audio::connect(client_name, std::chrono::steady_clock::now() + kOpenTimeout);
  if (!client) return err("conexão com o servidor de som falhou: " + client.error());
  return std::unique_ptr<AudioSystem>(
      std::make_unique<PulseAudioSystem>(std::shared_ptr<audio::Client>(std::move(client).value())));
}

void remove_stale_echo_control() {
  auto client = audio::connect("Tellvane", std::chrono::steady_clock::now() + kOpenTimeout);
  if (client) remove_stale(**client);
}

}  // namespace tv::platform::endpoints

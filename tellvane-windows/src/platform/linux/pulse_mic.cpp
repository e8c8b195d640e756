#include "platform/linux/pulse_mic.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

namespace tv::pulse_mic {

using voice_mic::Direction;
using voice_mic::Endpoint;
using voice_mic::Role;
using voice_mic::SampleSource;

std::string pulse_error_text(int code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const char* msg = pa_strerror(code);
  return msg && *msg ? std::string(msg) + " (" + hex + ")" : std::string(hex);
}

namespace {

constexpr std::uint32_t kRate = 48000;
// The microphone comes in 20 ms packets (its buffer), the reference in 5 ms ones, so the
// reference's samples are there before the microphone's that carry their echo.
constexpr std::uint32_t kMicFragmentBytes = 1920;
constexpr std::uint32_t kReferenceFragmentBytes = 480;
constexpr std::size_t kMaxBuffered = kRate * 5;       // samples kept for a reader that fell behind

// The connection: a threaded main loop and its context. Streams keep it alive.
struct Core {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;

  ~Core() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }
  std::string error() const { return pulse_error_text(pa_context_errno(ctx)); }
};

class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
  ~Lock() { pa_threaded_mainloop_unlock(l_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* l_;
};

// Waits (main loop locked) until the operation is done; false when it was cancelled.
bool finish(Core& core, pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(core.loop);
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

class PulseStream final : public SampleSource {
 public:
  PulseStream(std::shared_ptr<Core> core, bool waits) : core_(std::move(core)), waits_(waits) {}

  ~PulseStream() override {
    if (!stream_) return;
    Lock lk(core_->loop);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Main loop locked.
  Result<void> open(const std::string& source, bool communications) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, communications ? "phone" : "production");
    stream_ = pa_stream_new_with_proplist(core_->ctx, "Microfone nativo", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream_) return err(core_->error());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = waits_ ? kMicFragmentBytes : kReferenceFragmentBytes;
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return err(core_->error());
    for (;;) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(st)) return err(core_->error());
      pa_threaded_mainloop_wait(core_->loop);
    }
  }

  Result<void> read(std::chrono::milliseconds wait, std::vector<float>& out) override {
    std::unique_lock lk(mu_);
    if (waits_ && wait.count() > 0) cv_.wait_for(lk, wait, [&] { return !buf_.empty() || failure_; });
    if (failure_) return err(*failure_);
    out.insert(out.end(), buf_.begin(), buf_.end());
    buf_.clear();
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      std::lock_guard lk(me->mu_);
      if (!me->failure_) me->failure_ = me->core_->error();
      me->cv_.notify_all();
    }
    pa_threaded_mainloop_signal(me->core_->loop, 0);
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      {
        std::lock_guard lk(me->mu_);
        std::size_t count = n / 2;
        if (!data) {
          me->buf_.insert(me->buf_.end(), count, 0.0f);
        } else {
          const auto* bytes = static_cast<const std::uint8_t*>(data);
          for (std::size_t i = 0; i < count; ++i) {
            auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
            me->buf_.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
          }
        }
        if (me->buf_.size() > kMaxBuffered) {
          me->buf_.erase(me->buf_.begin(), me->buf_.begin() + static_cast<std::ptrdiff_t>(me->buf_.size() - kMaxBuffered));
        }
      }
      pa_stream_drop(s);
    }
    me->cv_.notify_all();
  }

  std::shared_ptr<Core> core_;
  bool waits_;
  pa_stream* stream_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<float> buf_;
  std::optional<std::string> failure_;
};

struct DeviceInfo {
  std::string name;
  std::optional<std::string> description;
  std::string monitor;  // sinks: their monitor source
  bool is_monitor = false;
};

class PulseAudioSystem final : public voice_mic::AudioSystem {
 public:
  explicit PulseAudioSystem(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  Result<Endpoint> default_endpoint(Direction direction, Role) override {
    Lock lk(core_->loop);
    std::optional<std::string> name;
    struct Ctx {
      Core* core;
      std::optional<std::string>* name;
      Direction dir;
    } c{core_.get(), &name, direction};
    auto* op = pa_context_get_server_info(
        core_->ctx,
        [](pa_context*, const pa_server_info* i, void* p) {
          auto* c = static_cast<Ctx*>(p);
          const char* n = i ? (c->dir == Direction::Capture ? i->default_source_name : i->default_sink_name) : nullptr;
          if (n && *n) *c->name = n;
          pa_threaded_mainloop_signal(c->core->loop, 0);
        },
        &c);
    if (!finish(*core_, op)) return err(core_->error());
    if (!name) {
      return err(direction == Direction::Capture ? "nenhum dispositivo de captura padrão" : "nenhum dispositivo de saída padrão");
    }
    auto info = device(direction, *name);
    Endpoint e{*name, std::nullopt};
    if (info) e.name = info->description;
    return e;
  }

  Result<std::vector<Endpoint>> active_endpoints(Direction direction) override {
    Lock lk(core_->loop);
    auto list = devices(direction, nullptr);
    if (!list) return err(list.error());
    std::vector<Endpoint> out;
    for (auto& d : *list) {
      if (d.is_monitor) continue;  // what a sink plays is not a microphone
      out.push_back(Endpoint{d.name, d.description});
    }
    return out;
  }

  Result<std::unique_ptr<SampleSource>> open_mic(const Endpoint& endpoint, bool communications, bool) override {
    // No driver processing to bypass here: raw is what a record stream gives anyway.
    Lock lk(core_->loop);
    auto s = std::make_unique<PulseStream>(core_, true);
    if (auto r = s->open(endpoint.id, communications); !r) return err(r.error());
    return std::unique_ptr<SampleSource>(std::move(s));
  }

  Result<std::unique_ptr<SampleSource>> open_loopback(const Endpoint& endpoint) override {
    Lock lk(core_->loop);
    auto info = device(Direction::Render, endpoint.id);
    if (!info) return err(info.error());
    auto s = std::make_unique<PulseStream>(core_, false);
    if (auto r = s->open(info->monitor, false); !r) return err(r.error());
    return std::unique_ptr<SampleSource>(std::move(s));
  }

  bool set_echo_reference(SampleSource&, const Endpoint&) override { return false; }

 private:
  // Main loop locked. All devices of a direction, or the one named `only`.
  Result<std::vector<DeviceInfo>> devices(Direction direction, const std::string* only) {
    struct Ctx {
      Core* core;
      std::vector<DeviceInfo> out;
    } c{core_.get(), {}};
    pa_operation* op = nullptr;
    if (direction == Direction::Capture) {
      auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (eol == 0 && i) {
          DeviceInfo d;
          d.name = i->name ? i->name : "";
          if (i->description) d.description = i->description;
          d.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          c->out.push_back(std::move(d));
        }
        if (eol != 0) pa_threaded_mainloop_signal(c->core->loop, 0);
      };
      op = only ? pa_context_get_source_info_by_name(core_->ctx, only->c_str(), cb, &c)
                : pa_context_get_source_info_list(core_->ctx, cb, &c);
    } else {
      auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
        auto* c = static_cast<Ctx*>(p);
        if (eol == 0 && i) {
          DeviceInfo d;
          d.name = i->name ? i->name : "";
          if (i->description) d.description = i->description;
          d.monitor = i->monitor_source_name ? i->monitor_source_name : "";
          c->out.push_back(std::move(d));
        }
        if (eol != 0) pa_threaded_mainloop_signal(c->core->loop, 0);
      };
      op = only ? pa_context_get_sink_info_by_name(core_->ctx, only->c_str(), cb, &c)
                : pa_context_get_sink_info_list(core_->ctx, cb, &c);
    }
    if (!finish(*core_, op)) return err(core_->error());
    return std::move(c.out);
  }

  Result<DeviceInfo> device(Direction direction, const std::string& name) {
    auto list = devices(direction, &name);
    if (!list) return err(list.error());
    if (list->empty()) return err(pulse_error_text(PA_ERR_NOENTITY));
    return std::move(list->front());
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<voice_mic::AudioSystem>> connect_audio_system(std::string client_name) {
  auto core = std::make_shared<Core>();
  core->loop = pa_threaded_mainloop_new();
  if (!core->loop) return err("o laço do PulseAudio não pôde ser criado");
  core->ctx = pa_context_new(pa_threaded_mainloop_get_api(core->loop), client_name.c_str());
  if (!core->ctx) return err("o contexto do PulseAudio não pôde ser criado");
  pa_context_set_state_callback(
      core->ctx, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
      core->loop);
  if (pa_context_connect(core->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return err("conexão com o servidor de som falhou: " + core->error());
  }
  if (pa_threaded_mainloop_start(core->loop) < 0) return err("o laço do PulseAudio não iniciou");
  {
    Lock lk(core->loop);
    for (;;) {
      auto st = pa_context_get_state(core->ctx);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return err("conexão com o servidor de som falhou: " + core->error());
      pa_threaded_mainloop_wait(core->loop);
    }
  }
  return std::unique_ptr<voice_mic::AudioSystem>(std::make_unique<PulseAudioSystem>(std::move(core)));
}

}  // namespace tv::pulse_mic

// libpulse backing of the sound-server layer: one context on its own threaded main loop per
// client.
#include <pulse/pulseaudio.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/audio.h"
#include "platform/linux/pulse_error.h"

namespace tv::platform::audio {

// Puts the code in hex after the library's text, so code 1 ends in "(0x00000001)". A code without
// a text gives the hex alone.
std::string pulse_error_text(int code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
  const char* text = pa_strerror(code);
  if (!text || !*text) return hex;
  return std::string(text) + " (" + hex + ")";
}

namespace {

using Clock = std::chrono::steady_clock;
// Limit for one request in PulseClient::run; connecting and opening a stream use the caller's
// deadline instead.
constexpr auto kOpTimeout = std::chrono::seconds(5);

// The main loop and the context; shared by the client and its streams so that neither outlives
// the loop their callbacks run on.
struct Core {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  bool started = false;

  // Guards only sink_input_cb, which is replaced without the loop lock while the loop thread may
  // be calling it.
  std::mutex cb_mu;
  SinkInputCallback sink_input_cb;

  // The loop is stopped first, so no callback can run while the context is taken apart, and freed
  // last, because the context uses its API. Stopping joins the loop thread: the last owner must
  // not let go on that thread or while holding the loop lock. A failed connect() also ends here,
  // with whatever parts it had made.
  ~Core() {
    if (ml && started) pa_threaded_mainloop_stop(ml);
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (ml) pa_threaded_mainloop_free(ml);
  }

  // A context that is still connecting counts as good too. connect() hands out a client only once
  // the context was ready, so for clients and streams this means the connection still holds.
  bool good() const { return ctx && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)); }
  std::string error_text() const { return pulse_error_text(ctx ? pa_context_errno(ctx) : PA_ERR_INTERNAL); }

  // Waits with the loop locked until `done` holds or `deadline` passes; the loop runs meanwhile.
  template <class P>
  bool wait_locked(P done, Clock::time_point deadline) {
    // The condition is read with the lock held and before the deadline, so a result that is
    // already there counts even when time is up. The lock must be held exactly once: it is
    // recursive, and the single unlock below would not free a nested one, leaving the loop thread
    // stuck. It is held again on return, whatever the result.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      pa_threaded_mainloop_unlock(ml);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pa_threaded_mainloop_lock(ml);
    }
    return true;
  }
};

// Holds the loop lock for a scope. Library callbacks already run with it held, and the loop thread
// itself must not take it, so methods that use Lock are not for calling from callbacks.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~Lock() { pa_threaded_mainloop_unlock(ml_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// The whole text must be a number that fits 32 bits: "812" gives 812, while "812x", an empty text
// or a missing property gives nothing.
std::optional<std::uint32_t> parse_u32(const char* s) {
  if (!s || !*s) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (*end || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Turns the library's "no index" value into an empty optional, so later code can't mistake it for
// a real index.
std::optional<std::uint32_t> index_or_none(std::uint32_t i) {
  if (i == PA_INVALID_INDEX) return std::nullopt;
  return i;
}

// A stream or client's process: id, binary and application name from its property list.
struct ProcessProps {
  std::optional<std::uint32_t> pid;
  std::string binary;
  std::string app_name;
};

ProcessProps process_props(const pa_proplist* p) {
  ProcessProps out;
  if (!p) return out;
  out.pid = parse_u32(pa_proplist_gets(p, PA_PROP_APPLICATION_PROCESS_ID));
  if (const char* b = pa_proplist_gets(p, PA_PROP_APPLICATION_PROCESS_BINARY)) out.binary = b;
  if (const char* n = pa_proplist_gets(p, PA_PROP_APPLICATION_NAME)) out.app_name = n;
  return out;
}

// The server's own streams and devices that work together (a loopback's two ends, an echo
// canceller's sink, source and playback): PulseAudio names their module, PipeWire their node's
// link group. Empty for what belongs to no such group.
std::string group_of(std::uint32_t owner_module, const pa_proplist* p) {
  // The module wins when both are known. The prefixes keep the two kinds apart: module 23 gives
  // "module 23", and a link group named "23" gives "group 23".
  if (owner_module != PA_INVALID_INDEX) return "module " + std::to_string(owner_module);
  const char* g = p ? pa_proplist_gets(p, "node.link-group") : nullptr;
  if (g && *g) return std::string("group ") + g;
  return {};
}

// A sink input as listed, with what only the whole listing tells (its client's process, what a
// module's stream replays) still to be added.
struct RawSinkInput {
  SinkInput s;
  std::optional<std::uint32_t> client;
  std::string group;
};

// Copies the strings it keeps, as the info struct is valid only during the callback. Fields the
// stream does not give stay empty for complete() to look up.
RawSinkInput to_sink_input(const pa_sink_input_info* i) {
  RawSinkInput r;
  SinkInput& s = r.s;
  s.index = i->index;
  s.sink = i->sink;
  s.corked = i->corked != 0;
  auto props = process_props(i->proplist);
  s.pid = props.pid;
  s.binary = std::move(props.binary);
  s.app_name = std::move(props.app_name);
  s.owner_module = index_or_none(i->owner_module);
  r.client = index_or_none(i->client);
  r.group = group_of(i->owner_module, i->proplist);
  return r;
}

struct ClientEntry {
  std::uint32_t index = 0;
  ProcessProps props;
};
ClientEntry to_client(const pa_client_info* i) { return ClientEntry{i->index, process_props(i->proplist)}; }

struct SourceOutputEntry {
  std::string group;
  std::uint32_t source = 0;
};
SourceOutputEntry to_source_output(const pa_source_output_info* i) {
  return SourceOutputEntry{group_of(i->owner_module, i->proplist), i->source};
}

struct SinkOwner {
  std::uint32_t index = 0;
  std::string group;
};
SinkOwner to_sink_owner(const pa_sink_info* i) { return SinkOwner{i->index, group_of(i->owner_module, i->proplist)}; }

Module to_module(const pa_module_info* i) {
  Module m;
  m.index = i->index;
  if (i->name) m.name = i->name;
  if (i->argument) m.argument = i->argument;
  return m;
}

Sink to_sink(const pa_sink_info* i) {
  Sink s;
  s.index = i->index;
  if (i->name) s.name = i->name;
  if (i->description) s.description = i->description;
  if (i->monitor_source_name) s.monitor_source = i->monitor_source_name;
  s.suspended = i->state == PA_SINK_SUSPENDED;
  return s;
}

Source to_source(const pa_source_info* i) {
  Source s;
  s.index = i->index;
  if (i->name) s.name = i->name;
  if (i->description) s.description = i->description;
  // Set only for a source that records what a sink plays; complete() relies on this to recognise a
  // loopback from the speakers.
  if (i->monitor_of_sink != PA_INVALID_INDEX) s.monitor_of_sink = i->monitor_of_sink;
  return s;
}

// Lives on the stack of PulseClient::collect. The loop thread fills it while the caller waits, and
// both sides touch it only with the loop lock held.
template <class T>
struct Collect {
  std::vector<T> items;
  bool done = false;
};

// Callback of an info operation: each entry converted and kept; the end (eol) marks it done.
template <class T, class Info, T (*Convert)(const Info*)>
void collect_cb(pa_context*, const Info* i, int eol, void* p) {
  auto* o = static_cast<Collect<T>*>(p);
  // The end is nonzero for a normal finish and for an error alike, and there is no entry to
  // convert then. Both count as done, which is how a lookup of a vanished index comes back as an
  // empty list.
  if (eol) {
    o->done = true;
    return;
  }
  o->items.push_back(Convert(i));
}

// One recording stream. Its share of the core keeps the loop and context alive even if the client
// that made it is destroyed first.
class PulseStream final : public RecordStream {
 public:
  PulseStream(std::shared_ptr<Core> core, DataCallback on_data, StreamEndCallback on_end)
      : core_(std::move(core)), on_data_(std::move(on_data)), on_end_(std::move(on_end)) {}
  ~PulseStream() override {
    Lock lk(core_->ml);
    if (s_) {
      // Callbacks go before the disconnect, so ending the stream ourselves never reaches on_end_,
      // and none can fire later with a pointer to this object.
      pa_stream_set_read_callback(s_, nullptr, nullptr);
      pa_stream_set_state_callback(s_, nullptr, nullptr);
      pa_stream_disconnect(s_);
      pa_stream_unref(s_);
    }
  }

  // Connects the stream and waits until it is ready, fails or the deadline passes. The error paths
  // leave s_ as it is, since the destructor releases it.
  Result<void> open(const RecordSpec& spec, Clock::time_point deadline) {
    Lock lk(core_->ml);
    if (!core_->good()) return err(core_->error_text());
    pa_sample_spec ss{};
    ss.format = spec.format == SampleFormat::S16LE ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    ss.rate = spec.rate;
    ss.channels = spec.channels;
    s_ = pa_stream_new(core_->ctx, spec.stream_name.c_str(), &ss, nullptr);
    if (!s_) return err(core_->error_text());
    // Limits the recording to one sink input; the library takes this setting only before the
    // stream is connected.
    if (spec.monitor_sink_input && pa_stream_set_monitor_stream(s_, *spec.monitor_sink_input) < 0)
      return err(core_->error_text());
    pa_stream_set_state_callback(s_, &PulseStream::state_cb, this);
    pa_stream_set_read_callback(s_, &PulseStream::read_cb, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // These three matter for playback only; the all-ones value leaves the choice to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The fragment size sets how often data arrives: 20 ms of 48000 Hz stereo S16LE is 960 frames
    // of 4 bytes, so 3840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(spec.fragment_ms * 1000ull, &ss));
    // The first flag lets the server adapt the device's latency to the fragment size; the second
    // keeps the stream on its source instead of letting it be moved to another.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s_, spec.source.empty() ? nullptr : spec.source.c_str(), &attr, flags) < 0)
      return err(core_->error_text());
    bool in_time = core_->wait_locked(
        [&] {
          auto st = pa_stream_get_state(s_);
          return st != PA_STREAM_CREATING && st != PA_STREAM_UNCONNECTED;
        },
        deadline);
    if (!in_time) return err("o servidor de som não respondeu");
    if (pa_stream_get_state(s_) != PA_STREAM_READY) return err(core_->error_text());
    // Turns on end reports. A failure before this point is returned by open() and does not reach
    // on_end_ as well.
    ready_ = true;
    return {};
  }

 private:
  static void state_cb(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    auto st = pa_stream_get_state(s);
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->on_end_) {
      // Cleared before the call, so the end is reported once at most.
      self->ready_ = false;
      try {
        self->on_end_(st == PA_STREAM_FAILED ? self->core_->error_text() : std::string("fluxo encerrado"));
      } catch (...) {
      }
    }
  }
  static void read_cb(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t n = 0;
      // Zero bytes means nothing was taken from the buffer, and the library does not allow a drop
      // then.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (self->on_data_) {
        try {  // nothing may unwind through the sound library
          // Data that is null with a size is a hole in the recording. It is passed on as an empty
          // span and the number of missing bytes, so the receiver can keep its timing. The span is
          // valid only until the drop below.
          if (data) self->on_data_(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), n), 0);
          else self->on_data_({}, n);
        } catch (...) {
        }
      }
      // Needed for holes as well: without it the next peek returns the same fragment and the loop
      // never moves on.
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<Core> core_;
  DataCallback on_data_;
  StreamEndCallback on_end_;
  pa_stream* s_ = nullptr;
  bool ready_ = false;
};

class PulseClient final : public Client {
 public:
  explicit PulseClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~PulseClient() override {
    {
      // Streams may keep the core running after the client, so sink input events are cut off here.
      // The inner scope gives the lock back before the core is released, which may stop the loop.
      Lock lk(core_->ml);
      pa_context_set_subscribe_callback(core_->ctx, nullptr, nullptr);
    }
    core_.reset();
  }

  bool connected() const override {
    Lock lk(core_->ml);
    return core_->good();
  }
  std::string failure() const override {
    Lock lk(core_->ml);
    return core_->error_text();
  }

  template <class Start>
  Result<void> run(Start start, bool& done) {
    // On the loop thread the wait could never end, because the answer needs that same thread. A
    // callback that calls in gets an error instead of a deadlock.
    if (pa_threaded_mainloop_in_thread(core_->ml)) return err("chamada de dentro do laço de som");
    Lock lk(core_->ml);
    if (!core_->good()) return err(core_->error_text());
    pa_operation* o = start();
    if (!o) return err(core_->error_text());
    // Stops on the answer, on an operation that ended without one, or on a lost connection. Only
    // done means success; otherwise in_time tells a server error from a timeout.
    bool in_time =
        core_->wait_locked([&] { return done || pa_operation_get_state(o) != PA_OPERATION_RUNNING || !core_->good(); },
                           Clock::now() + kOpTimeout);
    pa_operation_unref(o);
    if (!done) return err(in_time ? core_->error_text() : std::string("o servidor de som não respondeu"));
    return {};
  }

  // Runs an info operation whose callback is collect_cb; its entries in order.
  template <class T, class Start>
  Result<std::vector<T>> collect(Start start) {
    // Handed to the library by address, so it has to stay in place until run() returns.
    Collect<T> out;
    auto r = run([&] { return start(&out); }, out.done);
    if (!r) return err(r.error());
    return std::move(out.items);
  }

  Result<ServerInfo> server_info() override {
    struct Out {
      ServerInfo info;
      bool done = false;
    } out;
    auto r = run(
        [&] {
          return pa_context_get_server_info(
              core_->ctx,
              [](pa_context*, const pa_server_info* i, void* p) {
                auto* o = static_cast<Out*>(p);
                // A null reply leaves both names empty and still ends the wait.
                if (i) {
                  if (i->default_sink_name) o->info.default_sink = i->default_sink_name;
                  if (i->default_source_name) o->info.default_source = i->default_source_name;
                }
                o->done = true;
              },
              &out);
        },
        out.done);
    if (!r) return err(r.error());
    return out.info;
  }

  Result<std::vector<Sink>> sinks() override {
    return collect<Sink>([&](Collect<Sink>* out) {
      return pa_context_get_sink_info_list(core_->ctx, &collect_cb<Sink, pa_sink_info, to_sink>, out);
    });
  }

  Result<std::vector<Source>> sources() override {
    return collect<Source>([&](Collect<Source>* out) {
      return pa_context_get_source_info_list(core_->ctx, &collect_cb<Source, pa_source_info, to_source>, out);
    });
  }

  Result<std::vector<SinkInput>> sink_inputs() override {
    auto raw = collect<RawSinkInput>([&](Collect<RawSinkInput>* out) {
      return pa_context_get_sink_input_info_list(core_->ctx,
                                                 &collect_cb<RawSinkInput, pa_sink_input_info, to_sink_input>, out);
    });
    if (!raw) return err(raw.error());
    return complete(std::move(raw).value());
  }

  Result<std::optional<SinkInput>> sink_input(std::uint32_t index) override {
    // An index that no longer exists is answered with the end alone.
    auto raw = collect<RawSinkInput>([&](Collect<RawSinkInput>* out) {
      return pa_context_get_sink_input_info(core_->ctx, index,
                                            &collect_cb<RawSinkInput, pa_sink_input_info, to_sink_input>, out);
    });
    if (!raw) return err(raw.error());
    // No entry means the stream is gone, a normal outcome and not an error.
    if (raw.value().empty()) return std::optional<SinkInput>();
    auto done = complete(std::move(raw).value());
    if (!done) return err(done.error());
    // complete() returns one entry for each one given, so a first element exists here.
    return std::optional<SinkInput>(std::move(done.value().front()));
  }

  Result<std::vector<Module>> modules() override {
    return collect<Module>([&](Collect<Module>* out) {
      return pa_context_get_module_info_list(core_->ctx, &collect_cb<Module, pa_module_info, to_module>, out);
    });
  }

  Result<std::uint32_t> load_module(const std::string& name, const std::string& argument) override {
    struct Out {
      // Stays invalid unless the server names a loaded module, which is how a refusal is told from
      // success.
      std::uint32_t index = PA_INVALID_INDEX;
      bool done = false;
    } out;
    auto r = run(
        [&] {
          return pa_context_load_module(
              core_->ctx, name.c_str(), argument.c_str(),
              [](pa_context*, std::uint32_t idx, void* p) {
                auto* o = static_cast<Out*>(p);
                o->index = idx;
                o->done = true;
              },
              &out);
        },
        out.done);
    if (!r) return err(r.error());
    if (out.index == PA_INVALID_INDEX) return err(failure());
    return out.index;
  }

  Result<void> unload_module(std::uint32_t index) override {
    return run_success(
        [&](pa_context_success_cb_t cb, void* p) { return pa_context_unload_module(core_->ctx, index, cb, p); });
  }

  Result<void> move_sink_input(std::uint32_t index, const std::string& sink) override {
    return run_success([&](pa_context_success_cb_t cb, void* p) {
      return pa_context_move_sink_input_by_name(core_->ctx, index, sink.c_str(), cb, p);
    });
  }

  // Runs an operation that answers with success or failure.
  template <class Start>
  Result<void> run_success(Start start) {
    struct Out {
      bool ok = false;
      bool done = false;
    } out;
    auto r = run(
        [&] {
          return start(
              [](pa_context*, int success, void* p) {
                auto* o = static_cast<Out*>(p);
                o->ok = success != 0;
                o->done = true;
              },
              &out);
        },
        out.done);
    if (!r) return r;
    if (!out.ok) return err(failure());
    return {};
  }

  Result<std::unique_ptr<RecordStream>> record(const RecordSpec& spec, DataCallback on_data, StreamEndCallback on_end,
                                               Clock::time_point deadline) override {
    // open() waits for the loop thread, so calling this from a callback would block that thread on
    // itself.
    if (pa_threaded_mainloop_in_thread(core_->ml)) return err("chamada de dentro do laço de som");
    auto s = std::make_unique<PulseStream>(core_, std::move(on_data), std::move(on_end));
    if (auto r = s->open(spec, deadline); !r) return err(r.error());
    return std::unique_ptr<RecordStream>(std::move(s));
  }

  // Replaces the callback and subscribes at the server only when going from none to one. An empty
  // cb silences events and leaves the subscription in place. Because the swap takes cb_mu, a
  // running call of the old callback has finished once this returns.
  Result<void> watch_sink_inputs(SinkInputCallback cb) override {
    bool subscribe = false;
    {
      std::lock_guard lk(core_->cb_mu);
      subscribe = !core_->sink_input_cb && cb;
      core_->sink_input_cb = std::move(cb);
    }
    if (!subscribe) return {};
    return run_success([&](pa_context_success_cb_t cb, void* p) {
      // Set before subscribing, so that the first event already finds it. The raw pointer holds
      // because Core stops the loop before its members go.
      pa_context_set_subscribe_callback(core_->ctx, &PulseClient::subscribe_cb, core_.get());
      return pa_context_subscribe(core_->ctx, PA_SUBSCRIPTION_MASK_SINK_INPUT, cb, p);
    });
  }

 private:
  // Adds what only the rest of the server tells: the process of a stream's client where the
  // stream names none, and whether a stream of the server's own replays other playback: its
  // group holds a sink of its own (an echo canceller's, a combined sink) or records a sink's
  // monitor (a loopback from the speakers).
  Result<std::vector<SinkInput>> complete(std::vector<RawSinkInput> raw) {
    // Each extra listing is another round trip to the server, so they are requested only if some
    // stream needs them. The listings are taken one after another and may differ slightly: a
    // client that left in between is simply not found.
    bool need_clients = false, need_groups = false;
    for (const auto& r : raw) {
      if (!r.s.pid && r.client && !r.s.owner_module) need_clients = true;
      if (!r.s.pid && !r.group.empty()) need_groups = true;
    }
    std::vector<ClientEntry> clients;
    if (need_clients) {
      auto c = collect<ClientEntry>([&](Collect<ClientEntry>* out) {
        return pa_context_get_client_info_list(core_->ctx, &collect_cb<ClientEntry, pa_client_info, to_client>, out);
      });
      if (!c) return err(c.error());
      clients = std::move(c).value();
    }
    std::vector<SourceOutputEntry> outputs;
    std::vector<Source> sources;
    std::vector<SinkOwner> sinks;
    if (need_groups) {
      auto o = collect<SourceOutputEntry>([&](Collect<SourceOutputEntry>* out) {
        return pa_context_get_source_output_info_list(
            core_->ctx, &collect_cb<SourceOutputEntry, pa_source_output_info, to_source_output>, out);
      });
      if (!o) return err(o.error());
      outputs = std::move(o).value();
      // The local vector hides the method of the same name, hence this->.
      auto so = this->sources();
      if (!so) return err(so.error());
      sources = std::move(so).value();
      auto si = collect<SinkOwner>([&](Collect<SinkOwner>* out) {
        return pa_context_get_sink_info_list(core_->ctx, &collect_cb<SinkOwner, pa_sink_info, to_sink_owner>, out);
      });
      if (!si) return err(si.error());
      sinks = std::move(si).value();
    }
    std::vector<SinkInput> done;
    done.reserve(raw.size());
    for (auto& r : raw) {
      SinkInput& s = r.s;
      // A module's stream is the server's own, whichever client the server lists it under.
      if (!s.pid && r.client && !s.owner_module) {
        for (auto& c : clients) {
          if (c.index != *r.client) continue;
          // A process id comes only from the client, but binary and application name are taken
          // only where the stream gave none, as its own values are closer to the playback.
          s.pid = c.props.pid;
          if (s.binary.empty()) s.binary = c.props.binary;
          if (s.app_name.empty()) s.app_name = c.props.app_name;
        }
      }
      // Tested after the client lookup, so a stream that just received a process id is an
      // application's and is skipped. Example: an echo canceller's playback in "module 9" goes to
      // sink 0 while sink 5 has the same group, so it replays.
      if (!s.pid && !r.group.empty()) {
        for (const auto& k : sinks)
          if (k.group == r.group && k.index != s.sink) s.replays_playback = true;
        // Example: a loopback in "module 7" has a source output on source 3. If source 3 monitors
        // sink 0, its playback is marked; if it is a microphone, it is not.
        for (const auto& o : outputs) {
          if (o.group != r.group) continue;
          for (const auto& src : sources)
            if (src.index == o.source && src.monitor_of_sink) s.replays_playback = true;
        }
      }
      done.push_back(std::move(s));
    }
    return done;
  }

  // Runs on the loop thread and calls the user's callback with cb_mu held, so that callback must
  // not call watch_sink_inputs: the mutex is not recursive. Exceptions stop here, before they
  // reach the library's C code.
  static void subscribe_cb(pa_context*, pa_subscription_event_type_t t, std::uint32_t idx, void* p) {
    auto* core = static_cast<Core*>(p);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    SinkInputChange c;
    switch (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
      case PA_SUBSCRIPTION_EVENT_NEW:
        c = SinkInputChange::New;
        break;
      case PA_SUBSCRIPTION_EVENT_REMOVE:
        c = SinkInputChange::Removed;
        break;
      default:
        c = SinkInputChange::Changed;
        break;
    }
    std::lock_guard lk(core->cb_mu);
    try {
      if (core->sink_input_cb) core->sink_input_cb(c, idx);
    } catch (...) {
    }
  }

  std::shared_ptr<Core> core_;
};

// Does nothing, as connect() polls the state through wait_locked instead of being signalled.
void context_state_cb(pa_context*, void*) {}

}  // namespace

// Builds the core step by step, and on an early return its destructor undoes what exists. No lock
// is needed until the loop starts, since no other thread uses the context before then.
Result<std::unique_ptr<Client>> connect(const std::string& app_name, Clock::time_point deadline) {
  auto core = std::make_shared<Core>();
  core->ml = pa_threaded_mainloop_new();
  if (!core->ml) return err(pulse_error_text(PA_ERR_INTERNAL));
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, app_name.c_str());
  core->ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(core->ml), app_name.c_str(), props);
  // The context keeps its own copy of the properties.
  pa_proplist_free(props);
  if (!core->ctx) return err(pulse_error_text(PA_ERR_INTERNAL));
  pa_context_set_state_callback(core->ctx, context_state_cb, nullptr);
  // Never start a sound server of our own.
  if (pa_context_connect(core->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return err(core->error_text());
  if (pa_threaded_mainloop_start(core->ml) < 0) return err(pulse_error_text(PA_ERR_INTERNAL));
  // Tells the destructor that there is a loop thread to stop.
  core->started = true;
  {
    Lock lk(core->ml);
    bool in_time = core->wait_locked(
        [&] {
          auto st = pa_context_get_state(core->ctx);
          // A refused or failed connection ends the wait at once instead of using up the deadline.
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        deadline);
    if (!in_time) return err("o servidor de som não respondeu");
    if (pa_context_get_state(core->ctx) != PA_CONTEXT_READY) return err(core->error_text());
  }
  return std::unique_ptr<Client>(std::make_unique<PulseClient>(std::move(core)));
}

}  // namespace tv::platform::audio

/*
 * Records a microphone on a thread of its own and hands the sound to a sender. A start queues a
 * new thread behind the previous one. When its turn comes, that thread picks endpoints, opens the
 * streams, builds the processing chain and stays in the capture loop until it returns. Errors
 * travel back as Result values to the thread's entry function, which logs them and reports them
 * through the sender. The stop flag, shared by the caller and the thread, is the one link between
 * them after the start.
 */
#include "voice/voice_mic.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>

#include "platform/endpoints.h"
#include "shell/log.h"

namespace tv::voice_mic {

namespace {

std::string page_text(std::string_view s) { return tv::log::escape_control(s); }

std::string default_name(const Endpoint& e) { return e.name ? *e.name : std::string("padrão"); }

// The "Pro Audio" class of the voice thread: real-time round-robin where the system permits it.
class RealtimeScope {
 public:
  explicit RealtimeScope(bool wanted) {
    if (!wanted) return;
    // The old policy is saved before any change. If it can't be read, nothing is changed, since
    // there would be nothing to restore.
    if (pthread_getschedparam(pthread_self(), &old_policy_, &old_param_) != 0) return;
    sched_param p{};
    // Linux gives 99 as the maximum for SCHED_RR, so min(10, 99) asks for 10.
    p.sched_priority = std::min(10, sched_get_priority_max(SCHED_RR));
    // A refusal leaves active_ false, so the thread records at its normal priority and the
    // destructor restores nothing.
    active_ = pthread_setschedparam(pthread_self(), SCHED_RR, &p) == 0;
  }
  ~RealtimeScope() {
    if (active_) pthread_setschedparam(pthread_self(), old_policy_, &old_param_);
  }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;

 private:
  bool active_ = false;
  int old_policy_ = SCHED_OTHER;
  sched_param old_param_{};
};

Result<void> run_voice_mic(const MicConfig& config, audio_wire::MicSender& sender, const std::atomic<bool>& stop,
                           const VoiceMicOptions& options) {
  // Lives just as long as the pipeline, so waiting for the previous thread and reporting a failure
  // run at normal priority.
  RealtimeScope realtime(options.realtime);
  return voice_mic_pipeline(config, sender, stop, options);
}

void run_voice_mic_thread(MicConfig config, audio_ws::StopFlag stop, audio_wire::MicSender sender, std::thread previous,
                          VoiceMicOptions options) {
  // Must come before any device is opened. Nothing here raises the previous thread's flag, so this
  // waits for as long as that run lasts.
  if (previous.joinable()) previous.join();
  Result<void> r = err("erro interno");
  // An exception leaving a thread function would terminate the whole process, so each one becomes
  // an error result.
  try {
    r = run_voice_mic(config, sender, *stop, options);
  } catch (const std::exception& e) {
    r = err(std::string("erro interno: ") + e.what());
  } catch (...) {
    r = err("erro interno");
  }
  if (!r) {
    tv::log::warn(kLogTarget, "Microfone nativo da voz parou: " + r.error());
    audio_wire::send_mic_failed(sender, r.error(), stop.get());
  }
}

}  // namespace

Result<EndpointChoice> choose_endpoint(AudioSystem& system, Direction direction, const Device& device) {
  auto take_default = [&](Role role) -> Result<EndpointChoice> {
    auto e = system.default_endpoint(direction, role);
    if (!e) return err(e.error());
    // Read the name first, because the next line moves the endpoint away.
    std::string name = default_name(*e);
    return EndpointChoice{std::move(e).value(), std::move(name)};
  };
  if (device.id == "communications") return take_default(Role::Communications);
  if (device.id == "default" || device.label.empty()) return take_default(Role::Console);

  auto list = system.active_endpoints(direction);
  if (!list) return err(list.error());
  const std::string& label = device.label;
  // Returns a pointer into list, valid only while list lives. An unnamed endpoint counts as an
  // empty name, which can't equal the label, as an empty label has already returned above.
  auto pick = [&](auto matches) -> const Endpoint* {
    for (const auto& e : *list) {
      if (matches(e.name ? *e.name : std::string())) return &e;
    }
    return nullptr;
  };
  const Endpoint* found = pick([&](const std::string& n) { return n == label; });
  // A label "USB Mic (1a2b)" finds the endpoint "USB Mic". Without the empty check an unnamed
  // endpoint would match every label. List order decides, not length: "USB" listed before "USB
  // Mic" wins.
  if (!found) found = pick([&](const std::string& n) { return !n.empty() && label.starts_with(n); });
  if (!found) found = pick([&](const std::string& n) { return !n.empty() && label.find(n) != std::string::npos; });
  if (found) return EndpointChoice{*found, found->name.value_or("")};

  tv::log::warn(kLogTarget, "Microfone nativo: dispositivo " + page_text(label) + " não encontrado; usando o padrão");
  return take_default(Role::Console);
}

Result<void> voice_mic_pipeline(const MicConfig& config, audio_wire::MicSender& sender, const std::atomic<bool>& stop,
                                const VoiceMicOptions& options) {
  auto system = options.audio ? options.audio() : platform::endpoints::connect_audio_system();
  if (!system) return err(system.error());
  AudioSystem& audio = **system;

  auto mic = choose_endpoint(audio, Direction::Capture, config.mic);
  if (!mic) return err(mic.error());
  std::optional<EndpointChoice> output;
  // The output is resolved for both echo modes, and failing to find one ends the run, unlike a
  // loopback that fails to open below.
  if (config.echo != EchoMode::Off) {
    auto out = choose_endpoint(audio, Direction::Render, config.output);
    if (!out) return err(out.error());
    output = std::move(out).value();
  }

  bool raw = config.echo != EchoMode::Windows;
  auto stream = audio.open_mic(mic->endpoint, config.echo == EchoMode::Windows, raw);
  // Only a raw request gets a second try; in Windows mode a failed open is final.
  if (!stream && raw) {
    tv::log::info(kLogTarget,
                  "Microfone nativo: sem modo raw (" + stream.error() + "); abrindo com o processamento do driver");
    stream = audio.open_mic(mic->endpoint, false, false);
  }
  if (!stream) return err(stream.error());

  EchoMode in_effect = config.echo;
  std::optional<bool> windows_reference;
  std::unique_ptr<SampleSource> reference;
  if (config.echo == EchoMode::Windows) {
    // output is set here because the mode isn't Off. A refusal doesn't stop the run; it is only
    // passed on in LoopInfo.
    windows_reference = audio.set_echo_reference(**stream, output->endpoint);
  } else if (config.echo == EchoMode::Native) {
    auto ref = audio.open_loopback(output->endpoint);
    if (ref) {
      reference = std::move(ref).value();
    } else {
      std::string text =
          "sem a referência do eco (" + output->name + "): " + ref.error() + "; seguindo sem cancelar o eco";
      tv::log::warn(kLogTarget, "Microfone nativo: " + text);
      audio_wire::send_mic_status(sender, "error", text);
      // The description and the loop must report what really runs; reference stays null to match.
      in_effect = EchoMode::Off;
    }
  }

  // The echo factory decides for the whole set: if it is empty, the other factories in
  // options.chain are ignored too.
  auto chain = build_chain(config.noise, options.chain.echo ? options.chain : default_chain_factories());
  if (!chain) return err(chain.error());

  std::string description = "Microfone nativo: " + mic->name + ", eco " + std::string(echo_display(in_effect)) +
                            ", ruído " + std::string(noise_display(config.noise));
  if (output) description += ", saída " + output->name;
  tv::log::info(kLogTarget, description);
  audio_wire::send_mic_status(sender, "info", description);

  LoopInfo info;
  info.mic = mic->name;
  if (output) info.output = output->name;
  info.echo = in_effect;
  info.noise = config.noise;
  info.windows_reference = windows_reference;
  // The loop gets a bare pointer to the reference, so stream, chain and reference must stay alive
  // in this function until run returns.
  CaptureLoop loop(*chain, **stream, reference.get(), std::move(info), sender, stop, options.clock);
  return loop.run();
}

VoiceMicSource::VoiceMicSource(VoiceMicOptions options) : options_(std::move(options)) {}

VoiceMicSource::~VoiceMicSource() {
  std::thread last;
  {
    std::lock_guard lk(last_mu_);
    for (auto& w : flags_) {
      if (auto f = w.lock()) f->store(true, std::memory_order_release);
    }
    // Taken under the lock but joined after it is released, so the mutex isn't held during a wait
    // that may be long.
    last = std::move(last_thread_);
  }
  // Each thread joins the one before it, so joining the last waits for all.
  if (last.joinable()) last.join();
}

audio_ws::StopFlag VoiceMicSource::start_voice_mic(MicConfig config, audio_wire::MicSender sender) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Held for the whole start, so two simultaneous calls queue one behind the other instead of both
  // taking the same previous thread.
  std::lock_guard lk(last_mu_);
  // What the new thread is given. Dropped unstarted, it lets the previous thread go on alone.
  struct Start {
    MicConfig config;
    audio_ws::StopFlag stop;
    audio_wire::MicSender sender;
    std::thread previous;
    VoiceMicOptions options;
    ~Start() {
      // Destroying a joinable std::thread terminates the process, so a record that was never run
      // must let go of it.
      if (previous.joinable()) previous.detach();
    }
  };
  auto start = std::make_unique<Start>();
  start->config = std::move(config);
  start->stop = stop;
  start->sender = std::move(sender);
  // This also leaves last_thread_ empty, which the assignment below needs: assigning over a
  // joinable thread would terminate the process.
  start->previous = std::move(last_thread_);
  start->options = options_;
  try {
    last_thread_ = std::thread([start = std::move(start)]() mutable {
      pthread_setname_np(pthread_self(), "voice-mic");
      run_voice_mic_thread(std::move(start->config), std::move(start->stop), std::move(start->sender),
                           std::move(start->previous), std::move(start->options));
    });
  } catch (const std::system_error& e) {
    // The start record went with the exception: the sender is gone (the connection sees a closed
    // queue) and the previous thread is left to finish on its own.
    tv::log::error(kLogTarget, std::string("Não foi possível iniciar a thread do microfone nativo: ") + e.what());
    // No thread watches this flag, so it isn't added to flags_.
    return stop;
  }
  // Keeps the list from growing with each start. With three entries of which two have expired, one
  // stays and the new flag makes two.
  std::erase_if(flags_, [](const auto& w) { return w.expired(); });
  flags_.push_back(stop);
  return stop;
}

}  // namespace tv::voice_mic

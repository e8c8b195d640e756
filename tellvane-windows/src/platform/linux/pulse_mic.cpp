#include "platform/endpoints.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse_error.h"

namespace tv::platform::endpoints {

namespace audio = tv::platform::audio;

namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxBuffered = 48000 * 5;  // samples kept for a reader that fell behind
// The microphone comes in 20 ms packets (its buffer), the reference in 5 ms ones, so the
// reference's samples are there before the microphone's that carry their echo.
constexpr std::uint32_t kMicFragmentMs = 20;
constexpr std::uint32_t kReferenceFragmentMs = 5;

// What the sound server's callbacks deliver, kept for the voice thread's reads.
struct Buffer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<float> samples;
  std::optional<std::string> failure;

  void add(std::span<const std::uint8_t> data, std::size_t hole_bytes) {
    {
      std::lock_guard lk(mu);
      if (data.empty()) {
        samples.insert(samples.end(), hole_bytes / 2, 0.0f);
      } else {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
          auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8)));
          samples.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
        }
      }
      if (samples.size() > kMaxBuffered) {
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

class RecordSource final : public SampleSource {
 public:
  RecordSource(std::shared_ptr<Buffer> buf, std::unique_ptr<audio::RecordStream> stream, bool waits)
      : buf_(std::move(buf)), stream_(std::move(stream)), waits_(waits) {}

  Result<void> read(std::chrono::milliseconds wait, std::vector<float>& out) override {
    std::unique_lock lk(buf_->mu);
    if (waits_ && wait.count() > 0) {
      buf_->cv.wait_for(lk, wait, [&] { return !buf_->samples.empty() || buf_->failure; });
    }
    if (buf_->failure) return err(*buf_->failure);
    out.insert(out.end(), buf_->samples.begin(), buf_->samples.end());
    buf_->samples.clear();
    return {};
  }

 private:
  std::shared_ptr<Buffer> buf_;
  std::unique_ptr<audio::RecordStream> stream_;  // disconnected before the buffer goes
  bool waits_;
};

class PulseAudioSystem final : public AudioSystem {
 public:
  explicit PulseAudioSystem(std::unique_ptr<audio::Client> client) : client_(std::move(client)) {}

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

  // No driver processing to bypass here: raw is what a record stream gives anyway, and there is
  // no communications processing to ask for.
  Result<std::unique_ptr<SampleSource>> open_mic(const Endpoint& endpoint, bool, bool) override {
    return record(endpoint.id, kMicFragmentMs, true);
  }

  Result<std::unique_ptr<SampleSource>> open_loopback(const Endpoint& endpoint) override {
    auto sinks = client_->sinks();
    if (!sinks) return err(sinks.error());
    for (auto& s : *sinks) {
      if (s.name == endpoint.id) return record(s.monitor_source, kReferenceFragmentMs, false);
    }
    return err(audio::pulse_error_text(5));  // PA_ERR_NOENTITY: the sink went away
  }

  bool set_echo_reference(SampleSource&, const Endpoint&) override { return false; }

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
    audio::RecordSpec spec;
    spec.stream_name = "Microfone nativo";
    spec.source = source;
    spec.rate = 48000;
    spec.channels = 1;
    spec.format = audio::SampleFormat::S16LE;
    spec.fragment_ms = fragment_ms;
    auto buf = std::make_shared<Buffer>();
    auto stream = client_->record(
        spec, [buf](std::span<const std::uint8_t> data, std::size_t hole) { buf->add(data, hole); },
        [buf](const std::string& why) { buf->end(why); }, std::chrono::steady_clock::now() + kOpenTimeout);
    if (!stream) return err(stream.error());
    return std::unique_ptr<SampleSource>(std::make_unique<RecordSource>(buf, std::move(stream).value(), waits));
  }

  std::unique_ptr<audio::Client> client_;
};

}  // namespace

Result<std::unique_ptr<AudioSystem>> connect_audio_system(std::string client_name) {
  auto client = audio::connect(client_name, std::chrono::steady_clock::now() + kOpenTimeout);
  if (!client) return err("conexão com o servidor de som falhou: " + client.error());
  return std::unique_ptr<AudioSystem>(std::make_unique<PulseAudioSystem>(std::move(client).value()));
}

}  // namespace tv::platform::endpoints

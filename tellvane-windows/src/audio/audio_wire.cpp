/*
 * Translates between audio data and messages: binary frames with a little-endian header and 16-bit
 * samples, and JSON texts for status, capture mode, statistics and failure. The send functions
 * build a message and put it into the sender they are given, while parse_control_text reads
 * requests coming the other way. The running frame index belongs to the caller, who passes the
 * same variable to each send so that frames carry consecutive positions.
 */
#include "audio/audio_wire.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace tv::audio_wire {

namespace {

void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Compact, keys sorted by bytes (nlohmann::json keeps its object keys ordered); invalid UTF-8
// is replaced rather than thrown on.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// Header layout: kind at byte 0, channels at 1, two zero bytes, sample rate at 4 to 7, index of
// the first frame at 8 to 15. read_audio_frame uses the same offsets, so both must change
// together.
std::vector<std::uint8_t> build_audio_frame(std::uint8_t channels, std::uint64_t first_frame,
                                            std::span<const std::uint8_t> sample_bytes) {
  std::vector<std::uint8_t> out(kHeaderBytes + sample_bytes.size());
  out[0] = kFrameKind;
  out[1] = channels;
  out[2] = 0;
  out[3] = 0;
  put_le(out.data() + 4, kSampleRate, 4);
  put_le(out.data() + 8, first_frame, 8);
  if (!sample_bytes.empty()) std::memcpy(out.data() + kHeaderBytes, sample_bytes.data(), sample_bytes.size());
  return out;
}

std::vector<std::uint8_t> build_audio_frame(std::uint8_t channels, std::uint64_t first_frame,
                                            std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out = build_audio_frame(channels, first_frame, std::span<const std::uint8_t>{});
  out.resize(kHeaderBytes + samples.size() * 2);
  std::uint8_t* p = out.data() + kHeaderBytes;
  for (std::int16_t s : samples) {
    // Written byte by byte, so the order does not depend on the machine: -2 becomes 0xFFFE and
    // goes out as FE FF.
    put_le(p, static_cast<std::uint16_t>(s), 2);
    p += 2;
  }
  return out;
}

std::optional<AudioFrameView> read_audio_frame(std::span<const std::uint8_t> m) {
  // A message with only a header is refused, and so are zero channels, which would divide by zero
  // below. With 2 channels, 1920 sample bytes make 1920 / 4 = 480 frames; a partial frame at the
  // end is not counted but stays in sample_bytes. The view points into m, which must outlive it.
  if (m.size() <= kHeaderBytes || m[0] != kFrameKind || m[1] == 0) return std::nullopt;
  AudioFrameView v;
  v.channels = m[1];
  v.sample_rate = static_cast<std::uint32_t>(get_le(m.data() + 4, 4));
  v.first_frame = get_le(m.data() + 8, 8);
  v.sample_bytes = m.subspan(kHeaderBytes);
  v.frame_count = v.sample_bytes.size() / (2u * v.channels);
  return v;
}

std::int16_t sample_from_float(float v) {
  // NaN fails both comparisons of the clamp and would reach the integer cast, which is undefined
  // for it. Other values are clamped and cut toward zero: 0.5 gives 16383, and -1.0 or anything
  // lower gives -32767.
  if (std::isnan(v)) return 0;
  float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  float scaled = std::trunc(c * 32767.0f);
  if (scaled < -32768.0f) scaled = -32768.0f;
  if (scaled > 32767.0f) scaled = 32767.0f;
  return static_cast<std::int16_t>(scaled);
}

std::string status_text(std::string_view level, std::string_view message) {
  return dump({{"level", level}, {"message", message}, {"type", "status"}});
}

std::string capture_text(std::string_view mode, bool excludes_own) {
  return dump({{"excludesOwn", excludes_own}, {"mode", mode}, {"type", "capture"}});
}

std::string failed_text(std::string_view message) { return dump({{"message", message}, {"type", "failed"}}); }

std::string stats_text(const MicStats& s) {
  nlohmann::json j;
  j["type"] = "stats";
  j["echo"] = voice_mic::echo_value(s.echo);
  // Missing optional values are written as null, so every key is present in each message.
  j["echoDelayMs"] = s.echo_delay_ms ? nlohmann::json(*s.echo_delay_ms) : nlohmann::json(nullptr);
  j["frameMs"] = s.frame_ms;
  j["late"] = s.late;
  j["latencyMs"] = s.latency_ms;
  j["maxFrameMs"] = s.max_frame_ms;
  j["mic"] = s.mic;
  j["noise"] = voice_mic::noise_value(s.noise);
  j["output"] = s.output ? nlohmann::json(*s.output) : nlohmann::json(nullptr);
  j["windowsReference"] = s.windows_reference ? nlohmann::json(*s.windows_reference) : nlohmann::json(nullptr);
  return dump(j);
}

std::optional<Control> parse_control_text(std::string_view text) {
  // With exceptions off, bad JSON comes back as a discarded value and yields nullopt, like an
  // unknown type. Wrong fields of a known type do not refuse the message: a target without a text
  // "app" gets an empty string.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return std::nullopt;
  const auto& type = t->get_ref<const std::string&>();
  if (type == "screen") return ControlScreen{};
  if (type == "target") {
    auto a = j.find("app");
    return ControlTarget{a != j.end() && a->is_string() ? a->get<std::string>() : std::string()};
  }
  if (type == "window") {
    std::int64_t hwnd = 0;
    auto h = j.find("hwnd");
    if (h != j.end()) {
      // Tested first because is_number_integer is also true for unsigned numbers. A value beyond
      // the int64 range, a fraction or a text leaves hwnd at 0.
      if (h->is_number_unsigned()) {
        auto u = h->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          hwnd = static_cast<std::int64_t>(u);
      } else if (h->is_number_integer()) {
        hwnd = h->get<std::int64_t>();
      }
    }
    return ControlWindow{hwnd};
  }
  return std::nullopt;
}

void send_audio_frame(CaptureSender& sender, std::uint64_t& frame_index, std::span<const std::uint8_t> pcm) {
  sender.try_put(Frame{build_audio_frame(kCaptureChannels, frame_index, pcm)});
  // Advances whether or not the queue took the frame, so a lost one shows as a gap in the
  // positions. Four bytes count as one frame: 1920 bytes move the index by 480.
  frame_index += pcm.size() / 4;
}

void send_capture_status(CaptureSender& sender, std::string_view message, std::string_view level) {
  sender.try_put(Text{status_text(level, message)});
}

void send_capture_mode(CaptureSender& sender, std::string_view mode, bool excludes_own) {
  sender.try_put(Text{capture_text(mode, excludes_own)});
}

// Uses put_wait with the caller's stop flag instead of try_put, and hands the outcome back, as
// send_mic_failed does; the other sends ignore it.
bool send_gave_up(CaptureSender& sender, const std::atomic<bool>* stop) { return sender.put_wait(GaveUp{}, stop); }

void send_mic_frame(MicSender& sender, std::uint64_t& frame_index, std::span<const float> samples) {
  std::vector<std::int16_t> s16(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) s16[i] = sample_from_float(samples[i]);
  sender.try_put(Frame{build_audio_frame(kMicChannels, frame_index, std::span<const std::int16_t>(s16))});
  // Each sample counts as one frame here, so 480 samples move the index by 480.
  frame_index += samples.size();
}

void send_mic_status(MicSender& sender, std::string_view level, std::string_view message) {
  sender.try_put(Text{status_text(level, message)});
}

void send_mic_stats(MicSender& sender, const MicStats& stats) { sender.try_put(Text{stats_text(stats)}); }

bool send_mic_failed(MicSender& sender, std::string message, const std::atomic<bool>* stop) {
  return sender.put_wait(Failed{std::move(message)}, stop);
}

}  // namespace tv::audio_wire

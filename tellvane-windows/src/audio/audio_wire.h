#pragma once
// What crosses the local audio sockets: the binary audio frame, the JSON texts in both
// directions, and the bounded queue through which a capture or microphone thread hands its
// output to the connection that sends it.
//
// Frame layout (little-endian): kind u8 (=1), channels u8, reserved u16 (=0), sample rate u32,
// first_frame u64, then interleaved s16 samples.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/voice_mic_config.h"

namespace tv::audio_wire {

inline constexpr std::uint8_t kFrameKind = 1;
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint8_t kCaptureChannels = 2;
inline constexpr std::uint8_t kMicChannels = 1;
inline constexpr std::size_t kMaxCaptureFrames = 4800;  // 100 ms per application-audio message
inline constexpr std::size_t kMicFrameFrames = 480;     // 10 ms per microphone message
inline constexpr std::size_t kCaptureQueueCapacity = 256;
inline constexpr std::size_t kMicQueueCapacity = 64;

inline constexpr std::uint16_t kCloseReplaced = 4000;  // reason "replaced"
inline constexpr std::uint16_t kCloseGaveUp = 4001;    // reason "gave up"

// ---- Frames ----

// Header for `channels` at 48 kHz followed by the sample bytes as given.
std::vector<std::uint8_t> build_audio_frame(std::uint8_t channels, std::uint64_t first_frame,
                                            std::span<const std::uint8_t> sample_bytes);
std::vector<std::uint8_t> build_audio_frame(std::uint8_t channels, std::uint64_t first_frame,
                                            std::span<const std::int16_t> samples);

struct AudioFrameView {
  std::uint8_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t first_frame = 0;
  std::span<const std::uint8_t> sample_bytes;
  std::size_t frame_count = 0;  // sample_bytes / (2 * channels)
};

// Nothing for a message of 16 bytes or fewer, a kind other than 1 or a channel count of 0.
std::optional<AudioFrameView> read_audio_frame(std::span<const std::uint8_t> message);

// Clamp to -1..1, scale by 32767, truncate toward zero.
std::int16_t sample_from_float(float v);

// ---- Texts (compact JSON, keys in byte order) ----

std::string status_text(std::string_view level, std::string_view message);
std::string capture_text(std::string_view mode, bool excludes_own);
std::string failed_text(std::string_view message);

struct MicStats {
  voice_mic::EchoMode echo = voice_mic::EchoMode::Off;  // mode in effect
  std::optional<double> echo_delay_ms;
  double frame_ms = 0;
  std::uint64_t late = 0;
  double latency_ms = 0;
  double max_frame_ms = 0;
  std::string mic;
  voice_mic::NoiseMode noise = voice_mic::NoiseMode::Off;
  std::optional<std::string> output;
  std::optional<bool> windows_reference;  // only meaningful when echo is Windows
};
std::string stats_text(const MicStats& s);

// Page-to-host control texts on the application-audio socket.
struct ControlScreen {};
struct ControlTarget {
  std::string app;  // empty: nothing excluded
};
struct ControlWindow {
  std::int64_t hwnd = 0;
};
using Control = std::variant<ControlScreen, ControlTarget, ControlWindow>;
// Nothing for non-JSON, a missing or non-string `type`, or an unknown type.
std::optional<Control> parse_control_text(std::string_view text);

// ---- Queue items ----

struct Frame {
  std::vector<std::uint8_t> bytes;  // one whole AudioFrame message
};
struct Text {
  std::string text;
};
struct GaveUp {};  // close 4001 "gave up"
struct Failed {    // `failed` text, then the connection ends
  std::string message;
};
using CaptureOutput = std::variant<Frame, Text, GaveUp>;
using MicOutput = std::variant<Frame, Text, Failed>;

// ---- Bounded queue: many senders, one reader ----

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable room;
  std::deque<T> items;
  std::size_t senders = 0;
  bool reader_gone = false;
  std::function<void()> notify;  // armed by the reader, fired once on the next item or close
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copies share the queue; the queue reports closed to the reader once every
// copy is gone.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Puts without waiting; false (item dropped) when the queue is full or its reader is gone.
  bool try_put(T item) {
    if (!s_) return false;
    std::function<void()> wake;
    {
      std::lock_guard lk(s_->mu);
      if (s_->reader_gone || s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(item));
      wake = std::move(s_->notify);
      s_->notify = nullptr;
    }
    if (wake) wake();
    return true;
  }

  // Waits for room. Gives up (false, item discarded) when the reader is gone or `stop` is set,
  // so a page that stopped reading cannot hold the producer forever.
  bool put_wait(T item, const std::atomic<bool>* stop) {
    if (!s_) return false;
    std::function<void()> wake;
    {
      std::unique_lock lk(s_->mu);
      while (!s_->reader_gone && s_->items.size() >= s_->capacity) {
        if (stop && stop->load(std::memory_order_acquire)) return false;
        s_->room.wait_for(lk, std::chrono::milliseconds(20));
      }
      if (s_->reader_gone) return false;
      s_->items.push_back(std::move(item));
      wake = std::move(s_->notify);
      s_->notify = nullptr;
    }
    if (wake) wake();
    return true;
  }

  // Whether the reader has gone (frames then go nowhere).
  bool reader_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->reader_gone;
  }

  void reset() {
    if (!s_) return;
    std::function<void()> wake;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) {
        wake = std::move(s_->notify);
        s_->notify = nullptr;
      }
    }
    if (wake) wake();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

// The reading end (one per queue). Destroying or closing it makes senders drop what they put.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  enum class Status { Item, Empty, Closed };
  struct Pop {
    Status status = Status::Empty;
    std::optional<T> item;
  };

  // An item when there is one; Closed once the queue is empty and every sender is gone.
  Pop try_pop() {
    if (!s_) return {Status::Closed, std::nullopt};
    Pop p;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->items.empty()) {
        p.status = Status::Item;
        p.item.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
      } else {
        p.status = s_->senders == 0 ? Status::Closed : Status::Empty;
      }
    }
    if (p.status == Status::Item) s_->room.notify_all();
    return p;
  }

  // Arms `fn` to be called once (on a sender's thread) when an item arrives or the queue closes.
  // Returns false without arming when that is already the case: the caller pops at once.
  bool arm(std::function<void()> fn) {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    if (!s_->items.empty() || s_->senders == 0) return false;
    s_->notify = std::move(fn);
    return true;
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }

  // The reader leaves: queued items are dropped, later puts are refused, waiting puts return.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->reader_gone = true;
      s_->items.clear();
      s_->notify = nullptr;
    }
    s_->room.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

using CaptureSender = Sender<CaptureOutput>;
using CaptureReceiver = Receiver<CaptureOutput>;
using MicSender = Sender<MicOutput>;
using MicReceiver = Receiver<MicOutput>;

// ---- Writers for the producers ----

// One stereo frame message with the current index; frame_index then grows by bytes / 4 whether
// or not the queue took it.
void send_audio_frame(CaptureSender& sender, std::uint64_t& frame_index, std::span<const std::uint8_t> pcm);
void send_capture_status(CaptureSender& sender, std::string_view message, std::string_view level);
void send_capture_mode(CaptureSender& sender, std::string_view mode, bool excludes_own);
// Waits for room (observing `stop`); false when the item was discarded.
bool send_gave_up(CaptureSender& sender, const std::atomic<bool>* stop);

// One mono message of processed samples (normally 480); frame_index grows by the sample count.
void send_mic_frame(MicSender& sender, std::uint64_t& frame_index, std::span<const float> samples);
void send_mic_status(MicSender& sender, std::string_view level, std::string_view message);
void send_mic_stats(MicSender& sender, const MicStats& stats);
bool send_mic_failed(MicSender& sender, std::string message, const std::atomic<bool>* stop);

}  // namespace tv::audio_wire

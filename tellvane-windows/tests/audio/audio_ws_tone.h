#pragma once
// Synthetic producers for the audio server: a real-time tone in place of the capture and
// voice-mic threads, with knobs for the failure paths. Options are read when a thread starts;
// set_options changes them for the threads started afterwards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_ws.h"

namespace tv::test {

struct ToneStats {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<std::uint64_t> frames{0};      // sample frames produced by the newest thread
  std::atomic<std::int64_t> max_put_us{0};   // longest single put (a stalled page must not show here)
  std::atomic<std::int64_t> max_late_us{0};  // worst lateness against the real-time schedule
};

class ToneCaptureSource : public tv::audio_ws::CaptureSource {
 public:
  struct Options {
    std::size_t frames_per_message = 480;  // 10 ms
    int give_up_after_messages = -1;       // -1: never
    bool fail_to_start = false;
    std::chrono::milliseconds first_frame_delay{0};  // silence on the socket before the first frame
    std::string status_error;                        // non-empty: an error `status` before any frame
    double frequency = 440.0;
  };
  explicit ToneCaptureSource(Options o) : o_(std::move(o)) {}
  ToneCaptureSource() : ToneCaptureSource(Options{}) {}
  ~ToneCaptureSource() override { stop_all(); }
  // Raises every stop flag and joins the threads.
  void stop_all();

  tv::audio_ws::CaptureHandle start_capture_thread(std::string excluded_app,
                                                   tv::audio_wire::CaptureSender sender) override;

  void set_options(Options o);
  // The newest thread ends by itself (its queue closes, so the server drops the connection
  // without a close frame) or gives up (close 4001). False when no thread runs.
  bool end_newest();
  bool give_up_newest();

  ToneStats stats;
  std::vector<std::string> apps() const;
  std::vector<std::shared_ptr<tv::audio_ws::CaptureControl>> controls() const;

 private:
  struct Knobs {
    std::atomic<bool> end{false};
    std::atomic<bool> give_up{false};
    std::atomic<bool> done{false};
  };
  Options o_;
  mutable std::mutex mu_;
  std::vector<std::string> apps_;
  std::vector<std::shared_ptr<tv::audio_ws::CaptureControl>> controls_;
  std::vector<std::shared_ptr<Knobs>> knobs_;
  std::vector<std::thread> threads_;
};

class ToneMicSource : public tv::audio_ws::MicSource {
 public:
  struct Options {
    std::chrono::milliseconds fail_after{-1};  // negative: never
    std::string fail_message = "o dispositivo sumiu";
    std::chrono::milliseconds first_frame_delay{0};
  };
  explicit ToneMicSource(Options o) : o_(std::move(o)) {}
  ToneMicSource() : ToneMicSource(Options{}) {}
  ~ToneMicSource() override { stop_all(); }
  void stop_all();

  tv::audio_ws::StopFlag start_voice_mic(tv::voice_mic::MicConfig config, tv::audio_wire::MicSender sender) override;

  void set_options(Options o);
  // The newest thread ends by itself (the server drops the connection); false when none runs.
  bool end_newest();

  ToneStats stats;
  std::vector<tv::voice_mic::MicConfig> configs() const;

 private:
  Options o_;
  mutable std::mutex mu_;
  std::vector<tv::voice_mic::MicConfig> configs_;
  std::vector<tv::audio_ws::StopFlag> flags_;
  std::vector<std::shared_ptr<std::atomic<bool>>> ends_;
  std::vector<std::thread> threads_;
};

}  // namespace tv::test

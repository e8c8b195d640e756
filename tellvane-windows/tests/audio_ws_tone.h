#pragma once
// Synthetic producers for the audio server: a real-time 440 Hz tone in place of the capture and
// voice-mic threads, with knobs for the failure paths.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_ws.h"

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
  };
  explicit ToneCaptureSource(Options o) : o_(o) {}
  ToneCaptureSource() : ToneCaptureSource(Options{}) {}
  ~ToneCaptureSource() override { stop_all(); }
  // Raises every stop flag and joins the threads.
  void stop_all();

  tv::audio_ws::CaptureHandle start_capture_thread(std::string excluded_app,
                                                   tv::audio_wire::CaptureSender sender) override;

  ToneStats stats;
  std::vector<std::string> apps() const;
  std::vector<std::shared_ptr<tv::audio_ws::CaptureControl>> controls() const;

 private:
  Options o_;
  mutable std::mutex mu_;
  std::vector<std::string> apps_;
  std::vector<std::shared_ptr<tv::audio_ws::CaptureControl>> controls_;
  std::vector<std::thread> threads_;
};

class ToneMicSource : public tv::audio_ws::MicSource {
 public:
  struct Options {
    std::chrono::milliseconds fail_after{-1};  // negative: never
    std::string fail_message = "o dispositivo sumiu";
  };
  explicit ToneMicSource(Options o) : o_(o) {}
  ToneMicSource() : ToneMicSource(Options{}) {}
  ~ToneMicSource() override { stop_all(); }
  void stop_all();

  tv::audio_ws::StopFlag start_voice_mic(tv::voice_mic::MicConfig config, tv::audio_wire::MicSender sender) override;

  ToneStats stats;
  std::vector<tv::voice_mic::MicConfig> configs() const;

 private:
  Options o_;
  mutable std::mutex mu_;
  std::vector<tv::voice_mic::MicConfig> configs_;
  std::vector<tv::audio_ws::StopFlag> flags_;
  std::vector<std::thread> threads_;
};

}  // namespace tv::test

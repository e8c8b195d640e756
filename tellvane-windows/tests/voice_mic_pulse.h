#pragma once
// A private PulseAudio daemon for the microphone tests: its own runtime folder and socket, the
// modules given, and PULSE_SERVER pointed at it for this process while it lives.
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tv::test {

class PulseDaemon {
 public:
  // `modules` are -L arguments ("module-null-sink sink_name=x ..."); the socket module is added.
  explicit PulseDaemon(std::vector<std::string> modules);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool ready() const { return ready_; }
  const std::string& server() const { return server_; }
  // Runs pactl against this daemon; its stdout, or nothing when it failed.
  std::optional<std::string> pactl(std::vector<std::string> args);
  // Plays a raw mono s16le 48 kHz file into a sink (pacat); the child ends when the file does.
  std::unique_ptr<Process> play(const std::string& sink, const std::string& raw_file);

 private:
  TempDir dir_{"tv-pulse"};
  std::string server_;
  std::unique_ptr<Process> daemon_;
  bool ready_ = false;
  std::string old_server_;
  bool had_old_ = false;
};

}  // namespace tv::test

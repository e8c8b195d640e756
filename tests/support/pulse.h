#pragma once
// A private sound server for tests, spoken to over the pulse protocol on a socket in its own
// folder: PulseAudio, or with TV_SOUND_SERVER=pipewire PipeWire with its pulse server and
// WirePlumber (and a session bus of their own), as a stock desktop runs them. Unless told
// otherwise it has a null sink "speakers" (48 kHz stereo) and a null source "mic" (48 kHz mono),
// the defaults. It ends with the object. Players are copies of pacat under the names of
// applications ("game.exe"), each playing a sine tone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tv::test {

enum class SoundServerKind { PulseAudio, PipeWire };
// The server the tests run on: TV_SOUND_SERVER ("pipewire"; PulseAudio otherwise).
SoundServerKind sound_server_kind();

class PulseAudioDaemon {
 public:
  struct Options {
    // More modules, each a module name and its arguments: "module-null-sink sink_name=b".
    std::vector<std::string> extra_modules;
    // The "speakers" sink, the "mic" source and module-always-sink; off: only extra_modules.
    bool standard_devices = true;
    // Real-time scheduling where permitted (as root), so a loaded machine does not stall the
    // null sinks' clocks.
    bool realtime = false;
  };
  PulseAudioDaemon() : PulseAudioDaemon(Options{}) {}
  explicit PulseAudioDaemon(Options options);
  ~PulseAudioDaemon();
  PulseAudioDaemon(const PulseAudioDaemon&) = delete;
  PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

  bool ok() const { return ok_; }
  SoundServerKind kind() const { return kind_; }
  // Ends the daemon now (its clients see the connection drop).
  void stop();
  // "unix:<dir>/rt/native": the value for PULSE_SERVER.
  const std::string& server() const { return server_; }
  // Environment a client child needs (PULSE_SERVER and private runtime folders).
  std::map<std::string, std::string> client_env() const;
  // Points this process's own libpulse clients at the daemon (sets PULSE_SERVER); the former
  // value comes back when the object ends.
  void use_in_this_process();
  // Runs pactl with the given arguments against the daemon; its standard output, or nothing
  // when it failed.
  std::optional<std::string> pactl(const std::vector<std::string>& args) const;
  // Waits until the daemon lists at least `n` playback streams.
  bool wait_for_streams(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Plays a raw mono s16le 48 kHz file into a sink (pacat); the child ends when the file does.
  std::unique_ptr<Process> play(const std::string& sink, const std::string& raw_file) const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The last `bytes` of the pulse server's own log: PipeWire's pulse server writes one in the
  // folder; PulseAudio's goes nowhere ("(none)").
  std::string log_tail(std::size_t bytes = 4000) const;

 private:
  bool start_pulseaudio(const Options& options);
  bool start_pipewire(const Options& options);
  bool wait_ready();

  SoundServerKind kind_ = sound_server_kind();
  TempDir dir_{"tv-pulse"};
  std::vector<std::unique_ptr<Process>> helpers_;  // PipeWire: bus, pipewire, WirePlumber
  std::unique_ptr<Process> daemon_;
  std::string server_;
  bool ok_ = false;
  bool pointed_ = false;  // use_in_this_process() was called
  std::optional<std::string> old_server_;
};

// Raw 48 kHz stereo s16le sine tone.
void write_tone_file(const std::filesystem::path& path, double freq_hz, double seconds, double amplitude = 0.3);

// Amplitude (0..1 of full scale) of the `freq` component of the left channel of 48 kHz stereo.
double tone_level(const std::vector<std::int16_t>& st, double freq);

// A copy of pacat named `exe_name` in `folder`, playing `tone_file` on the daemon's default sink.
// A detached player is not a descendant of the test process (its parent exits at once), as an
// application started by the user is not one of the host's.
class TonePlayer {
 public:
  TonePlayer(const PulseAudioDaemon& pulse, const std::filesystem::path& folder, const std::string& exe_name,
             const std::filesystem::path& tone_file, bool detached = false, const std::string& device = "");
  ~TonePlayer() { stop(); }
  pid_t pid() const { return pid_; }
  void stop();
  std::filesystem::path exe() const { return exe_; }

 private:
  std::filesystem::path exe_;
  std::unique_ptr<Process> p_;
  pid_t pid_ = -1;
};

// Copies a program under another name (hard copy, executable); the copy's path.
std::filesystem::path copy_program(const std::string& program, const std::filesystem::path& folder,
                                   const std::string& new_name);

}  // namespace tv::test

#pragma once
// The sound server as the host's audio code sees it: output devices (sinks), input devices
// (sources), the playback streams of applications (sink inputs, each with the process id of the
// application that plays it) and record streams, either from a device or from one playback
// stream alone (a "monitor stream"). Backed by libpulse on a threaded main loop
// (platform/linux/pulse*.cpp), which talks to PulseAudio or PipeWire's pulse server.
//
// Callbacks run on the client's own thread: they must be short and must not call back into the
// client (copy what they get and return).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace tv::platform::audio {

struct SinkInput {
  std::uint32_t index = 0;
  std::uint32_t sink = 0;
  // application.process.id of the stream, else of its client (PipeWire's own clients name their
  // process on the client only); nothing when neither sent one.
  std::optional<std::uint32_t> pid;
  std::string binary;                         // application.process.binary, the same way
  std::string app_name;                       // application.name
  bool corked = false;                        // paused: an inactive session
  std::optional<std::uint32_t> owner_module;  // a module's own stream (a loopback, an echo canceller)
  // A module's stream without a process that plays again what other streams played (it records
  // a sink's monitor, or carries a sink of its own): that sound is captured where it comes from.
  bool replays_playback = false;
};

struct Module {
  std::uint32_t index = 0;
  std::string name;
  std::string argument;
};

struct Sink {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitor_source;  // name of the source that carries what the sink plays
  bool suspended = false;
};

struct Source {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::optional<std::uint32_t> monitor_of_sink;  // set for a sink's monitor
};

struct ServerInfo {
  std::string default_sink;
  std::string default_source;
};

enum class SampleFormat { S16LE, Float32LE };

struct RecordSpec {
  std::string stream_name = "Tellvane";
  std::string source;                               // source name (a sink's monitor for loopback)
  std::optional<std::uint32_t> monitor_sink_input;  // record only this playback stream
  std::uint32_t rate = 48000;
  std::uint8_t channels = 2;
  SampleFormat format = SampleFormat::S16LE;
  std::uint32_t fragment_ms = 20;
};

// Bytes as delivered; a hole in the stream comes as `hole_bytes` zero bytes with no data.
using DataCallback = std::function<void(std::span<const std::uint8_t> data, std::size_t hole_bytes)>;
// The stream failed or was killed by the server (text of the reason).
using StreamEndCallback = std::function<void(const std::string& why)>;

class RecordStream {
 public:
  virtual ~RecordStream() = default;  // disconnects; no callback runs after it
};

enum class SinkInputChange { New, Changed, Removed };
using SinkInputCallback = std::function<void(SinkInputChange change, std::uint32_t index)>;

class Client {
 public:
  virtual ~Client() = default;
  // Whether the connection to the server still stands, and why not.
  virtual bool connected() const = 0;
  virtual std::string failure() const = 0;

  virtual Result<ServerInfo> server_info() = 0;
  virtual Result<std::vector<Sink>> sinks() = 0;
  virtual Result<std::vector<Source>> sources() = 0;
  virtual Result<std::vector<SinkInput>> sink_inputs() = 0;
  // Nothing (not an error) when the sink input is gone.
  virtual Result<std::optional<SinkInput>> sink_input(std::uint32_t index) = 0;

  // Opens and starts a record stream; waits until the server has accepted it or `deadline`.
  virtual Result<std::unique_ptr<RecordStream>> record(const RecordSpec& spec, DataCallback on_data,
                                                       StreamEndCallback on_end,
                                                       std::chrono::steady_clock::time_point deadline) = 0;

  // Modules of the server; loading returns the new module's index, an error when the server
  // refuses (the module does not exist there, or its arguments are wrong).
  virtual Result<std::vector<Module>> modules() = 0;
  virtual Result<std::uint32_t> load_module(const std::string& name, const std::string& argument) = 0;
  virtual Result<void> unload_module(std::uint32_t index) = 0;
  // Moves a playback stream to another sink (by name).
  virtual Result<void> move_sink_input(std::uint32_t index, const std::string& sink) = 0;

  // Notifies about sink inputs appearing, changing and going away (one callback per client;
  // an empty function stops the notifications).
  virtual Result<void> watch_sink_inputs(SinkInputCallback cb) = 0;
};

// Connects to the sound server (PULSE_SERVER, or the user's default), waiting at most until
// `deadline`. `app_name` is how this client is listed.
Result<std::unique_ptr<Client>> connect(const std::string& app_name, std::chrono::steady_clock::time_point deadline);

}  // namespace tv::platform::audio

#pragma once
// The native audio subsystem in the application: the local audio server with application sound
// from the loopback capture, window queries from the process helpers and the microphone source
// it is given, and the server's record that get_audio_ws_info answers from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_ws.h"
#include "shell/app.h"
#include "util/result.h"

namespace tv::audio {

// The optional audio WebSocket server record: port and token, or nothing.
struct AudioWsRecord {
  struct Info {
    uint16_t port = 0;
    std::string token;
  };
  std::optional<Info> info;
};

// Starts the audio server on the application's runtime and registers its record; when the
// server cannot start, the record stays empty and the system's error is returned.
Result<void> register_audio(shell::App& app, std::shared_ptr<audio_ws::MicSource> mic);

}  // namespace tv::audio

#pragma once
// The native microphone's audio system on the sound-server layer (platform/audio.h): sources are
// the capture endpoints (sink monitors left out of the choice by name), sinks the render
// endpoints, descriptions their names, the server's defaults serve both roles, record streams
// give the microphone, and a sink's monitor source gives the echo reference. There is no system
// echo control to name a reference to.
#include <memory>
#include <string>

#include "util/result.h"
#include "voice_mic.h"

namespace tv::pulse_mic {

// Connects to the server of the environment (PULSE_SERVER, or the default socket).
Result<std::unique_ptr<voice_mic::AudioSystem>> connect_audio_system(std::string client_name = "Tellvane");

// "<message> (0xXXXXXXXX)".
std::string pulse_error_text(int code);

}  // namespace tv::pulse_mic

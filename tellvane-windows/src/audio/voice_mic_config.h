#pragma once
// The native microphone request: the first text of a `/mic` connection. It names the capture
// device, the render device used as echo reference and the two processing modes.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tv::voice_mic {

// An endpoint as the page names it. `id` "default" and "communications" select the system's
// default endpoints; any other id leaves the choice to `label`.
struct Device {
  std::string id;
  std::string label;
  bool operator==(const Device&) const = default;
};

enum class EchoMode : std::uint8_t { Native, Windows, Off };
enum class NoiseMode : std::uint8_t { Native, Off };

struct MicConfig {
  Device mic;
  Device output;  // echo reference; not opened when echo is Off
  EchoMode echo = EchoMode::Off;
  NoiseMode noise = NoiseMode::Off;
  bool operator==(const MicConfig&) const = default;
};

// Wire forms ("native", "windows", "off") used in JSON and the stats text.
std::string_view echo_value(EchoMode m);
std::string_view noise_value(NoiseMode m);
// Display forms ("Native", "Windows", "Off") used in log lines and status texts.
std::string_view echo_display(EchoMode m);
std::string_view noise_display(NoiseMode m);

// MicConfig { mic: Device { id: "default", label: "" }, output: Device { ... }, echo: Off, noise: Off }
std::string debug_string(const MicConfig& c);

// Reads a request. All four keys are required, keys are case-sensitive, a key given twice is
// refused, unknown keys are skipped with their values, the modes must be exact wire forms. The
// error text is the first problem followed by " at line L column C".
Result<MicConfig> parse_mic_config(std::string_view text);

}  // namespace tv::voice_mic

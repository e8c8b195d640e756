#pragma once
// Text of a libpulse error code: its message, a blank and the code as 0x and eight hex digits.
#include <string>

namespace tv::platform::audio {
std::string pulse_error_text(int code);
}

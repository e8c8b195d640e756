// The page's control texts on an application-audio connection.
#include <string_view>

#include "audio/audio_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)tv::audio_wire::parse_control_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// The first text of a /mic connection: the request is read, or refused with a position; what
// is read comes back the same when written as a request again.
#include <nlohmann/json.hpp>

#include <string_view>

#include "audio/voice_mic_config.h"
#include "fuzz_check.h"

using namespace tv::voice_mic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = parse_mic_config(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) {
    FUZZ_CHECK(c.error().find(" at line ") != std::string::npos);
    return 0;
  }
  (void)debug_string(c.value());
  const nlohmann::json j = {{"mic", {{"id", c->mic.id}, {"label", c->mic.label}}},
                            {"output", {{"id", c->output.id}, {"label", c->output.label}}},
                            {"echo", echo_value(c->echo)},
                            {"noise", noise_value(c->noise)}};
  auto back = parse_mic_config(j.dump());
  FUZZ_CHECK(back.ok() && back.value() == c.value());
  return 0;
}

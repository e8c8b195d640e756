// The request target of an audio WebSocket upgrade: the query pairs and the token check. A
// target is admitted only with the run's token as its first `token` pair; every decoded
// component is valid UTF-8.
#include <nlohmann/json.hpp>

#include <string>

#include "audio/audio_ws.h"
#include "fuzz_check.h"

namespace {
const std::string kToken(64, 'a');
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const auto q = target.find('?');
  const auto pairs = tv::audio_ws::parse_query_pairs(q == std::string_view::npos ? "" : target.substr(q + 1));
  for (const auto& [k, v] : pairs) {
    (void)nlohmann::json(k).dump();  // throws on invalid UTF-8
    (void)nlohmann::json(v).dump();
  }
  auto admitted = tv::audio_ws::check_audio_ws_handshake(target, kToken);
  const std::string* token = nullptr;
  for (const auto& [k, v] : pairs)
    if (!token && k == "token") token = &v;
  FUZZ_CHECK(bool(admitted) == (q != std::string_view::npos && token && *token == kToken));
  if (admitted) FUZZ_CHECK((admitted->mode == tv::audio_ws::Mode::Mic) == (target.substr(0, q) == "/mic"));
  return 0;
}

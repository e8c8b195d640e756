// An ICE server URL from the page's configuration: what the reader accepts has sane parts, and
// those parts written again read back the same.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "rtc/ice_agent.h"

using namespace tv::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto u = parse_ice_url(text);
  if (!u) return 0;
  const IceUrl& p = u.value();
  FUZZ_CHECK(p.scheme == "stun" || p.scheme == "stuns" || p.scheme == "turn" || p.scheme == "turns");
  FUZZ_CHECK(!p.host.empty() && p.port != 0);
  FUZZ_CHECK(p.transport.empty() || ((p.transport == "udp" || p.transport == "tcp") && p.scheme[0] == 't'));
  FUZZ_CHECK(std::none_of(p.host.begin(), p.host.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '[' ||
           c == ']';
  }));
  const std::string again = format_ice_url(p);
  auto back = parse_ice_url(again);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back.value() == p);
  FUZZ_CHECK(format_ice_url(back.value()) == again);
  return 0;
}

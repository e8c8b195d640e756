// The release feed as the network delivers it, and the installation attempt record: a feed's
// version is a strict semantic version that writes back as the same text.
#include <string_view>

#include "fuzz_check.h"
#include "shell/version.h"
#include "update/attempt.h"
#include "update/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto r = tv::update::parse_feed(body)) {
    auto v = tv::Version::parse(r->version);
    FUZZ_CHECK(v && v->to_string() == r->version);
  }
  if (auto a = tv::update::parse_attempt(body))
    FUZZ_CHECK(tv::update::parse_attempt(tv::update::attempt_json(*a)) == a);
  if (auto v = tv::Version::parse(body)) FUZZ_CHECK(v->to_string() == body);
  return 0;
}

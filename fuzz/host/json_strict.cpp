// The host's strict JSON reader, in both of its document forms: the same verdict and position
// from each, and every document it accepts is written again and read back the same.
#include <string_view>

#include "fuzz_check.h"
#include "util/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json plain;
  nlohmann::ordered_json ordered;
  const auto e1 = tv::json::parse_strict(text, plain);
  const auto e2 = tv::json::parse_strict(text, ordered);
  FUZZ_CHECK(bool(e1) == bool(e2));
  if (e1) {
    FUZZ_CHECK(e1->text() == e2->text());
    FUZZ_CHECK(e1->at.line >= 1 && e1->at.column <= size);
    return 0;
  }
  nlohmann::ordered_json back;
  FUZZ_CHECK(!tv::json::parse_strict(ordered.dump(), back));
  FUZZ_CHECK(back == ordered);
  FUZZ_CHECK(nlohmann::json(ordered) == plain);
  return 0;
}

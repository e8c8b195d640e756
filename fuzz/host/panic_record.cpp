// last-panic.json as found in the data folder: what is read is written again as a record and
// read back the same (the message cut as every record is).
#include <string>

#include "fuzz_check.h"
#include "shell/panic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = tv::panic::parse_record(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.is_null()) return 0;
  FUZZ_CHECK(r.is_object() && r["message"].is_string());
  const std::string message = r["message"];
  std::optional<std::string> location;
  if (r["location"].is_string()) location = r["location"].get<std::string>();
  const auto back = tv::panic::parse_record(tv::panic::encode_record(message, location));
  FUZZ_CHECK(back["message"] == tv::panic::cut_scalars(message, tv::panic::kMaxMessageChars));
  FUZZ_CHECK(back["location"] == r["location"]);
  return 0;
}

// The body of a single-instance hand-over, as any process of the user can send it: read, then
// written the way a second start writes one and read back the same.
#include <nlohmann/json.hpp>

#include <string_view>

#include "fuzz_check.h"
#include "shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto h = tv::instance::read_hand_over(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!h) return 0;
  const nlohmann::json j = {{"args", h->args}, {"cwd", h->cwd}};
  auto back = tv::instance::read_hand_over(j.dump());
  FUZZ_CHECK(back && back->args == h->args && back->cwd == h->cwd);
  return 0;
}

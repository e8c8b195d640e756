// channel.json as found in the data folder.
#include <string_view>

#include "fuzz_check.h"
#include "shell/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = tv::parse_channel_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) FUZZ_CHECK(tv::parse_channel_file(tv::channel_file_bytes(*c)) == c);
  return 0;
}

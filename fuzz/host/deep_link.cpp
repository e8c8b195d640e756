// A deep link as any web page can make the browser pass it: the URL subset and the command-line
// rule. A serialized URL parses to itself and holds only printable ASCII.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "shell/deep_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto u = tv::deep_link::parse_url(input);
  auto link = tv::deep_link::deep_link_of({"tellvane_windows", input}, {"tellvane"});
  FUZZ_CHECK(!link || (u && u->scheme == "tellvane" && *link == u->href));
  if (!u) return 0;
  FUZZ_CHECK(!u->scheme.empty());
  if (u->special) {
    FUZZ_CHECK(u->href.empty());
    return 0;
  }
  for (unsigned char c : u->href) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
  auto again = tv::deep_link::parse_url(u->href);
  FUZZ_CHECK(again && again->scheme == u->scheme && again->href == u->href);
  return 0;
}

// A remote candidate text from the page (trickled or in an offer): our reading never crashes and
// hands libnice only a well-formed line, which libnice then parses (on an agent that is never
// run, so nothing is sent).
#include <nice/agent.h>

#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "rtc/ice_agent.h"

using namespace tv::rtc;

namespace {

struct Agent {
  NiceAgent* agent = nice_agent_new(g_main_context_new(), NICE_COMPATIBILITY_RFC5245);
  unsigned stream = nice_agent_add_stream(agent, 1);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent a;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto r = read_remote_candidate(text, "fzUf");
  if (!r) return 0;
  const RemoteCandidate& c = r.value();
  if (c.kind != RemoteCandidate::Kind::kAdd) {
    FUZZ_CHECK(c.sdp.empty());
    return 0;
  }
  FUZZ_CHECK(c.sdp.rfind("a=candidate:", 0) == 0);
  FUZZ_CHECK(std::none_of(c.sdp.begin(), c.sdp.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }));
  FUZZ_CHECK(text.find(c.sdp.substr(2)) != std::string::npos);
  NiceCandidate* cand = nice_agent_parse_remote_candidate_sdp(a.agent, a.stream, c.sdp.c_str());
  if (cand) {
    FUZZ_CHECK(cand->component_id == 1);
    nice_candidate_free(cand);
  }
  return 0;
}

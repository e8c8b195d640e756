// A viewer's or the page's offer: parsing, the offer checks, and the answers of both roles,
// which must read back with one section per offered section and our own transport values.
#include <string>

#include "fuzz_check.h"
#include "rtc/sdp.h"

using namespace tv::rtc;

namespace {

// check_answer repeats the ufrag, fingerprint and setup given here as literals, so a change to one
// needs the same change there. Tracks are set just for the viewer role.
AnswerParams params(AnswerParams::Role role) {
  AnswerParams p;
  p.role = role;
  p.ice_ufrag = "fzUf";
  p.ice_pwd = "0123456789abcdefghijkl";
  p.fingerprint_sha256 = "AA:BB:CC";
  p.setup = "active";
  p.session_id = 7;
  if (role == AnswerParams::Role::kViewer)
    p.tracks = {{"video", "sfu-v", "video", 1111, "cn"}, {"audio", "sfu-v", "audio", 2222, "cn"}};
  return p;
}

void check_answer(const SdpOffer& offer, const SdpAnswer& a) {
  FUZZ_CHECK(a.media.size() == offer.media.size());
  FUZZ_CHECK(a.transport_index < offer.media.size());
  // The leading newline ties the match to the start of a line, so the same text inside another
  // line's value does not count.
  FUZZ_CHECK(a.sdp.find("\na=candidate") == std::string::npos);
  auto back = SdpOffer::parse(a.sdp);
  FUZZ_CHECK(back.ok());
  FUZZ_CHECK(back.value().media.size() == offer.media.size());
  for (size_t i = 0; i < a.media.size(); ++i) {
    const auto& n = a.media[i];
    const auto& m = back.value().media[i];
    // A rejected section keeps its place with port 0 and has no codec or track, so the transport
    // checks below do not apply to it.
    if (n.rejected) {
      FUZZ_CHECK(m.port == 0 && !n.codec && !n.track);
      continue;
    }
    FUZZ_CHECK(n.codec && !n.codecs.empty());
    FUZZ_CHECK(m.ice_ufrag == "fzUf" && m.setup == "active" && m.rtcp_mux && m.fingerprint == "AA:BB:CC");
    FUZZ_CHECK(m.codecs.size() == n.codecs.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto offer = SdpOffer::parse(std::string(reinterpret_cast<const char*>(data), size));
  // Input that does not parse, or that check_offer turns down, ends the run normally.
  if (!offer) return 0;
  FUZZ_CHECK(!offer.value().media.empty());
  if (!check_offer(offer.value())) return 0;
  for (auto role : {AnswerParams::Role::kPublisher, AnswerParams::Role::kViewer}) {
    // The same offer is answered in both roles, and build_answer may decline either without
    // failing the run.
    auto answer = build_answer(offer.value(), params(role));
    if (answer) check_answer(offer.value(), answer.value());
  }
  return 0;
}

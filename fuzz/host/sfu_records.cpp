// What reaches the host's SFU bridge: the sidecar's output lines as the bridge reads them
// (invalid UTF-8 replaced, trailing white space cut, one strict record), and the page's
// arguments of the six commands. Each control line the host writes from what it read is
// decoded by the sidecar's own reader to the same values.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>

// The host's records first: both programs name their result type tv::...::Result, and the
// host's header must see its own.
#include "sfu/records.h"
#include "util/json_strict.h"

#include "control/stdio.h"
#include "fuzz_check.h"

namespace host = tv::sfu;
namespace side = tv::sfu::control;

namespace {

// The sidecar's reading of the host's lines.
struct Seen : side::Handler {
  std::optional<side::StartConsumer> start;
  std::optional<side::ConsumerCandidateIn> candidate;
  void HandleConsumerCandidate(const side::ConsumerCandidateIn& m) override { candidate = m; }
  void HandleProducerCandidate(const side::ProducerCandidateIn&) override {}
  void HandleStartConsumer(const side::StartConsumer& m) override { start = m; }
  void HandleStartProducer(const side::StartProducer&) override {}
  void HandleStopConsumer(const side::StopConsumer&) override {}
  void HandleStopProducer() override {}
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool description_type(const std::string& t) {
  const std::string l = lower(t);
  return l == "offer" || l == "pranswer" || l == "answer" || l == "rollback";
}

// Only the kinds of fold that the sidecar does on keys.
bool plain_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

void check_start(const host::SessionDescription& d, const std::vector<host::IceServer>& servers) {
  auto bytes = host::control_line_bytes(host::start_consumer_line("v-1", d, servers));
  if (!bytes) return;  // over the sidecar's line limit: refused before writing
  FUZZ_CHECK(bytes->back() == '\n' && bytes->find('\n') == bytes->size() - 1);
  Seen seen;
  auto st = side::dispatch(std::string_view(*bytes).substr(0, bytes->size() - 1), seen);
  if (!description_type(d.type) || !plain_ascii(d.type)) return;  // the sidecar refuses these itself
  FUZZ_CHECK(st.ok() && seen.start);
  FUZZ_CHECK(seen.start->ID == "v-1" && seen.start->Offer.sdp == d.sdp && seen.start->Offer.type == lower(d.type));
  FUZZ_CHECK(seen.start->ICEServers.size() == servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    const auto& s = seen.start->ICEServers[i];
    FUZZ_CHECK(s.URLs == servers[i].urls);
    FUZZ_CHECK(s.Username == servers[i].username.value_or("") && s.Credential == servers[i].credential.value_or(""));
  }
}

void check_candidate(const host::IceCandidate& c) {
  auto bytes = host::control_line_bytes(host::consumer_candidate_line("v-1", c));
  if (!bytes) return;
  Seen seen;
  auto st = side::dispatch(std::string_view(*bytes).substr(0, bytes->size() - 1), seen);
  FUZZ_CHECK(st.ok() && seen.candidate);
  const auto& got = seen.candidate->Candidate;
  FUZZ_CHECK(got.candidate == c.candidate && got.sdpMid == c.sdp_mid && got.sdpMLineIndex == c.sdp_mline_index &&
             got.usernameFragment == c.username_fragment);
}

void read_arguments(const nlohmann::json& v) {
  auto d = host::read_session_description(v);
  auto c = host::read_ice_candidate(v);
  auto s = host::read_ice_servers(v);
  if (d) check_start(d.value(), {});
  if (c) check_candidate(c.value());
  if (s) check_start({"offer", "v=0"}, s.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = host::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(host::utf8_lossy(text) == text);
  const std::string_view line = host::trim_end_whitespace(text);
  FUZZ_CHECK(text.compare(0, line.size(), line) == 0);
  if (auto m = host::read_sfu_message(line)) {
    FUZZ_CHECK(!host::event_name(m.value()).empty());
    nlohmann::json back;
    FUZZ_CHECK(!tv::json::parse_strict(host::payload_text(m.value()), back) && back.is_object());
  }
  // The same text as the page's argument of a command, and each of its members.
  nlohmann::json v;
  if (tv::json::parse_strict(line, v)) return 0;
  read_arguments(v);
  if (v.is_object() || v.is_array())
    for (const auto& member : v) read_arguments(member);
  return 0;
}

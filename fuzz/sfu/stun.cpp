// A STUN message from the peer on the selected pair, where the sidecar reads the socket in
// libnice's place: the peer's checks are answered only when they carry our credentials (the
// answer a success response), and nothing a peer can forge counts as an answer to a consent
// check of ours.
#include <netinet/in.h>

#include "fuzz_check.h"
#include "rtc/consent.h"

using namespace tv::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CheckAnswerer answerer("fzUf", "fuzz-password-of-22-ch", false);
  static const auto t0 = Consent::Clock::now();
  static Consent consent({"fzUf", "peer", "fuzz-password-of-22-ch", false}, Consent::Policy{}, t0);
  static bool asked = [] { return !consent.poll(t0 + std::chrono::seconds(2)).empty(); }();
  FUZZ_CHECK(asked);

  sockaddr_storage from{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(from);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(40000);
  v4.sin_addr.s_addr = htonl(0x7f000001);
  const int cls = stun_class_of(data, size);
  FUZZ_CHECK(cls >= -1 && cls <= 3);
  if (auto reply = answerer.answer(data, size, from, sizeof(sockaddr_in))) {
    FUZZ_CHECK(cls == 0);
    FUZZ_CHECK(stun_class_of(reply->bytes.data(), reply->bytes.size()) == 2);
  }
  // The open check's transaction id is random: no input answers it.
  FUZZ_CHECK(!consent.on_stun(data, size, t0 + std::chrono::seconds(3)));
  return 0;
}

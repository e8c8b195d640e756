// Minisign public keys and signature files as the updater reads them (the key from its
// setting, the signature from the feed). The first byte picks the reader: 0 a key file, 1 a
// key setting, 2 a signature file, 3 a signature file in Base64, against a fixed key and data.
// Only the real signatures of that data verify.
#include <sodium.h>

#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "update/minisign.h"

using namespace tv::update::minisign;

namespace {

// Made with Debian's minisign for this target; the secret key was discarded.
constexpr const char* kPublicKey =
    "untrusted comment: minisign public key 95A58C88F720D303\n"
    "RWQD0yD3iIyllXAeEo2HfkSeBS4Z4qnWNOywwARashZIACoA1zJg+/Ur\n";
constexpr const char* kData = "tellvane fuzz payload\n";
// The signature lines of the two signatures made of kData (prehashed and legacy).
constexpr const char* kSignatures[] = {
    "RUQD0yD3iIyllcmaID1WSytsdPODambwny49b9NIWwS6I1l7ahfFvc3JEqmZM4Z42GuxMVRkozG1HZ3zunVuCMWe16kavibVlQQ=",
    "RWQD0yD3iIyllY7N3JnnZKm4FvA5OTM1yINTiznFuCVIKen+Pb7Ah/yhXeZvjCa5/1VUSuxGln0YkRebj+/NOvS8BPo9Qn55wwg=",
};

// The 64 signature bytes of a signature file's second line, or empty.
std::string signature_bytes(std::string_view file) {
  const size_t nl = file.find('\n');
  if (nl == std::string_view::npos) return {};
  std::string_view line = file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto raw = base64_decode(line);
  return raw && raw->size() == 74 ? raw->substr(10) : std::string();
}

bool real_signature(const std::string& sig) {
  for (const char* s : kSignatures)
    if (auto raw = base64_decode(s); raw && raw->substr(10) == sig) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const PublicKey key = parse_public_key_file(kPublicKey).value();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)parse_public_key_file(text);
      break;
    case 1:
      (void)parse_public_key_setting(text);
      break;
    case 2:
      if (verify(key, kData, text)) FUZZ_CHECK(real_signature(signature_bytes(text)));
      break;
    default:
      if (verify_base64(key, kData, text)) {
        auto file = base64_decode(text);
        FUZZ_CHECK(file && real_signature(signature_bytes(*file)));
      }
  }
  return 0;
}

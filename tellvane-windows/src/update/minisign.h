#pragma once
// Verification of minisign signatures (Ed25519; prehashed "ED" with BLAKE2b-512, legacy "Ed").
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tv::update::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The text of a public-key file: an "untrusted comment:" line and the Base64 key line.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The configured form: Base64 of the whole public-key file.
Result<PublicKey> parse_public_key_setting(std::string_view base64_file);

// Verifies `data` against the text of a signature file (untrusted comment, signature line,
// trusted comment, global signature): algorithm, key id, the signature over the data and
// the global signature over the signature and the trusted comment.
Result<void> verify(const PublicKey& key, std::string_view data, std::string_view signature_file);
// The same for Base64 of the whole signature file, as the feed carries it.
Result<void> verify_base64(const PublicKey& key, std::string_view data, std::string_view base64_signature_file);

// Standard Base64 (with padding); nullopt-like error on anything else.
Result<std::string> base64_decode(std::string_view text);

}  // namespace tv::update::minisign

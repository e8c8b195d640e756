/*
 * Checks minisign signatures with libsodium and decodes the key and signature files they come in.
 * The feed and the settings carry whole files as Base64, so the outer text is decoded first, then
 * split into lines, and the key or signature line is decoded again. verify needs both signatures
 * to hold: one over the data, and a global one over that signature plus the trusted comment.
 * Failures come back as error texts.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tv::update::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static is set once, even with several threads arriving together, so a failed sodium_init is
// remembered and not retried. A result of 1 means it was already initialised, hence the >= 0.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b": a
// final newline adds no empty line, but a blank line in between is kept.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return err("libsodium could not be initialised");
  // Room for the largest result: the 56 characters of a key line get 45 bytes and decode to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character without failing, so the
  // end must be compared too. No characters are ignored, so even a trailing newline is an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return err("invalid Base64");
  out.resize(len);
  return out;
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() < 2 || ls[0].substr(0, kUntrusted.size()) != kUntrusted)
    return err("invalid public key: expected an untrusted comment and a key line");
  for (size_t i = 2; i < ls.size(); ++i)
    if (!ls[i].empty()) return err("invalid public key: trailing text");
  auto raw = base64_decode(ls[1]);
  if (!raw) return err("invalid public key: " + raw.error());
  // The layout is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all; the copies below
  // rely on this length check.
  if (raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return err("invalid public key: not an Ed25519 minisign key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

Result<PublicKey> parse_public_key_setting(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return err("invalid public key: " + file.error());
  return parse_public_key_file(*file);
}

Result<void> verify(const PublicKey& key, std::string_view data, std::string_view signature_file) {
  if (!sodium_ready()) return err("libsodium could not be initialised");
  auto ls = lines(signature_file);
  while (!ls.empty() && ls.back().empty()) ls.pop_back();
  if (ls.size() != 4 || ls[0].substr(0, kUntrusted.size()) != kUntrusted ||
      ls[2].substr(0, kTrusted.size()) != kTrusted)
    return err("invalid signature: malformed signature file");
  auto sig = base64_decode(ls[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return err("invalid signature: malformed signature line");
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != crypto_sign_BYTES) return err("invalid signature: malformed global signature");

  std::string_view alg(sig->data(), 2);
  if (alg != "ED" && alg != "Ed") return err("invalid signature: unsupported algorithm");
  // The id only gives a clearer error for a wrong key; the signature check below is what decides.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return err("signature was made with another key (key id mismatch)");
  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int rc;
  // "ED" signs the 64-byte BLAKE2b digest of the data, while "Ed" signs the data itself.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    rc = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return err("signature verification failed");

  // The signed message is the 64 signature bytes followed by the comment without its prefix, so a
  // comment that was edited or taken from another signature is rejected.
  std::string_view trusted = ls[2].substr(kTrusted.size());
  std::string global_msg(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  global_msg.append(trusted);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                  key.key.data()) != 0)
    return err("signature verification failed: trusted comment does not match");
  return {};
}

Result<void> verify_base64(const PublicKey& key, std::string_view data, std::string_view base64_signature_file) {
  auto file = base64_decode(base64_signature_file);
  if (!file) return err("invalid signature: " + file.error());
  return verify(key, data, *file);
}

}  // namespace tv::update::minisign

/*
 * Checks the minisign parser and verifier against keys and signatures made by the real minisign
 * program. Each test creates fresh keys, then feeds the verifier either the genuine text or a copy
 * altered in one respect. Failures are matched by message as well as by result, so that a case
 * cannot pass by being rejected for another reason.
 */
#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update_fixtures/fixtures.h"

using namespace tv::update;
using tv::update::fixtures::base64;
using tv::update::fixtures::MinisignKey;

namespace {

// Replaces line `n` (0-based) of a signature file.
std::string with_line(const std::string& file, size_t n, const std::string& line) {
  std::vector<std::string> ls;
  size_t s = 0;
  while (s < file.size()) {
    size_t e = file.find('\n', s);
    // On a last line without a newline, e is npos and substr clamps the length to the end of the
    // text.
    ls.push_back(file.substr(s, e - s));
    if (e == std::string::npos) break;
    s = e + 1;
  }
  // at() throws if the file has fewer lines than the test assumes, instead of writing out of
  // bounds.
  ls.at(n) = line;
  std::string out;
  for (auto& l : ls) out += l + "\n";
  return out;
}

}  // namespace

TEST(UpdateMinisign, VerifiesWhatDebianMinisignSigns) {
  MinisignKey key, other;
  auto pk = minisign::parse_public_key_setting(key.pubkey_setting());
  ASSERT_TRUE(pk) << pk.error();
  // 152 characters are 38 groups of four, which means a key file of 112 to 114 bytes.
  EXPECT_EQ(key.pubkey_setting().size(), 152u);

  const std::string data = "#!/bin/sh\necho installer\n" + std::string(3000, 'x');
  const std::string prehashed = key.sign(data, "timestamp:1 file:installer");
  const std::string legacy = key.sign(data, "timestamp:1 file:installer", true);
  const std::string by_other = other.sign(data);
  std::string changed = data;
  // Flips the lowest bit of the first byte after the "#!/bin/sh" line, turning 'e' into 'd' and
  // keeping the length.
  changed[10] ^= 1;

  struct Case {
    const char* name;
    std::string data, sig;
    bool ok;
    const char* error_part;
  } cases[] = {
      {"prehashed good", data, prehashed, true, ""},
      {"legacy good", data, legacy, true, ""},
      {"one byte changed", changed, prehashed, false, "verification failed"},
      {"one byte changed, legacy", changed, legacy, false, "verification failed"},
      {"one byte appended", data + "x", prehashed, false, "verification failed"},
      {"trusted comment changed", data, with_line(prehashed, 2, "trusted comment: timestamp:2 file:installer"), false,
       "trusted comment"},
      {"other key", data, by_other, false, "key id"},
      {"empty", data, "", false, "malformed"},
      {"garbage signature line", data, with_line(prehashed, 1, "!!!"), false, "malformed"},
  };
  for (const auto& c : cases) {
    auto r = minisign::verify(*pk, c.data, c.sig);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    // error() is read only when verification really failed; a wrong outcome has already been
    // reported by the check above.
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // The feed's form: Base64 of the whole signature file.
  EXPECT_TRUE(minisign::verify_base64(*pk, data, base64(prehashed)));
  EXPECT_FALSE(minisign::verify_base64(*pk, data, "not base64!"));
}

TEST(UpdateMinisign, SignatureWithForgedKeyIdStillFails) {
  // A signature by another key relabelled with our key id must fail on the signature itself.
  MinisignKey key, other;
  auto pk = minisign::parse_public_key_setting(key.pubkey_setting());
  ASSERT_TRUE(pk);
  const std::string data = "payload";
  std::string sig = other.sign(data);
  // l1 is the start of the second line and l2 the newline that ends it, so the slice is the bare
  // Base64 signature.
  size_t l1 = sig.find('\n') + 1, l2 = sig.find('\n', l1);
  auto raw = minisign::base64_decode(sig.substr(l1, l2 - l1));
  ASSERT_TRUE(raw);
  std::string forged = *raw;
  // The decoded line holds a two-byte algorithm tag, then the eight-byte key id, then the
  // signature. Only the id is overwritten, which gets the forgery past the key id check.
  std::memcpy(forged.data() + 2, pk->key_id.data(), 8);
  std::string forged_file = sig.substr(0, l1) + base64(forged) + sig.substr(l2);
  auto r = minisign::verify(*pk, data, forged_file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature verification failed");
}

TEST(UpdateMinisign, PublicKeySettingForms) {
  MinisignKey key;
  std::string file = key.pub_file();
  EXPECT_TRUE(minisign::parse_public_key_setting(base64(file)));
  EXPECT_TRUE(minisign::parse_public_key_file(file));
  std::string crlf = file;
  // Only the first line ending becomes CRLF; the key line keeps its plain newline.
  crlf.replace(crlf.find('\n'), 1, "\r\n");
  EXPECT_TRUE(minisign::parse_public_key_file(crlf));
  EXPECT_FALSE(minisign::parse_public_key_setting(""));
  EXPECT_FALSE(minisign::parse_public_key_setting("@@@@"));
  EXPECT_FALSE(minisign::parse_public_key_file(file.substr(file.find('\n') + 1)));  // key line alone
  EXPECT_FALSE(minisign::parse_public_key_file("untrusted comment: x\nRWQ=\n"));    // too short
}

/*
 * Copies well-formed UTF-8 through and substitutes U+FFFD for the rest, scanning once from left to
 * right.
 */
#include "util/utf8.h"

namespace tv {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    size_t len = 0;
    // Bounds for the second byte only; the narrowed cases reject overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) {
      len = 4;
      hi = 0x8F;
    }
    // Continuation bytes without a lead, and C0, C1 and F5 to FF, which cannot start a sequence.
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Replace the maximal prefix of a valid sequence by one U+FFFD.
    size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++k;
    }
    if (k == len) out.append(s.substr(i, len));
    else out.append(kReplacement);
    // The byte that broke the sequence is not consumed: E2 82 41 yields one U+FFFD, then "A".
    i += k;
  }
  return out;
}

}  // namespace tv

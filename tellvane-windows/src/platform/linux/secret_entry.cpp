// The credential layer's platform-neutral half: texts, UTF-16 blobs, entries, the default store.
#include <cstring>
#include <mutex>

#include "platform/credentials.h"

namespace tv::credentials {

Failure no_entry() { return {Kind::NoEntry, "No matching credential found"}; }
Failure no_default_store() {
  return {Kind::NoDefaultStore, "No default store has been set, so cannot search or create entries"};
}
Failure no_storage_access(const std::string& detail) {
  return {Kind::NoStorageAccess, "Couldn't access platform storage: " + detail};
}
Failure platform_failure(const std::string& detail) { return {Kind::PlatformFailure, "Platform failure: " + detail}; }
Failure bad_encoding() { return {Kind::BadEncoding, "Password data is not valid UTF-8"}; }
Failure too_long(const std::string& what, size_t limit) {
  return {Kind::TooLong,
          "Value of '" + what + "' is longer than the platform limit of " + std::to_string(limit) + " chars"};
}

// Zeroes the bytes before the vector lets go of them. The writes go through a volatile pointer
// because a compiler may drop plain stores to memory that is not read again.
void SecretBytes::wipe() {
  if (!b_.empty()) {
    volatile uint8_t* p = b_.data();
    for (size_t i = 0; i < b_.size(); ++i) p[i] = 0;
  }
  b_.clear();
}

// The old bytes are wiped before the new buffer comes in, since the vector's own move would free
// them unzeroed. Without the self check, assigning an object to itself would wipe its contents.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    b_ = std::move(o.b_);
  }
  return *this;
}

namespace {

// Low byte first: 0x20ac is stored as ac 20. Takes one 16-bit unit; higher bits would be cut off.
void put_unit(std::vector<uint8_t>& out, uint32_t u) {
  out.push_back(uint8_t(u & 0xff));
  out.push_back(uint8_t(u >> 8));
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xc0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += char(0xe0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  } else {
    out += char(0xf0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3f));
    out += char(0x80 | ((cp >> 6) & 0x3f));
    out += char(0x80 | (cp & 0x3f));
  }
}

}  // namespace

// Cannot fail: each byte that starts no valid UTF-8 sequence becomes U+FFFD, so 41 ff gives 41 00
// fd ff. Two output bytes per input byte is the worst case, so the reserve rules out a
// reallocation that would leave an unwiped copy of the text in freed memory.
SecretBytes encode_utf16le(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    uint32_t cp = 0xfffd;
    size_t len = 1;
    unsigned char c = s[i];
    if (c < 0x80) {
      cp = c;
    } else {
      // Sequence length from the lead byte; 0 for a stray continuation byte or f8 and above, which
      // leaves cp at U+FFFD and len at 1.
      size_t need = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
      if (need && i + need <= n) {
        uint32_t v = c & (0x7f >> need);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          if ((s[i + k] & 0xc0) != 0x80) ok = false;
          v = (v << 6) | (s[i + k] & 0x3f);
        }
        // Smallest code point each length may carry, indexed by need. It rejects overlong forms:
        // c0 80 decodes to 0, below 0x80, and ends up as two U+FFFD.
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && v >= kMin[need] && v <= 0x10ffff && !(v >= 0xd800 && v <= 0xdfff)) {
          cp = v;
          len = need;
        }
      }
    }
    // Above the 16-bit range a surrogate pair is needed: 0x1f600 leaves 0xf600, giving d83d and
    // de00.
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      put_unit(out, 0xd800 | (v >> 10));
      put_unit(out, 0xdc00 | (v & 0x3ff));
    } else {
      put_unit(out, cp);
    }
    i += len;
  }
  return SecretBytes(std::move(out));
}

// Stricter than the encoder: an odd byte count or an unpaired surrogate gives nullopt instead of a
// replacement character. An empty blob is an empty string.
std::optional<std::string> decode_utf16le(const std::vector<uint8_t>& b) {
  if (b.size() % 2) return std::nullopt;
  std::string out;
  size_t n = b.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = uint32_t(b[2 * i]) | (uint32_t(b[2 * i + 1]) << 8);
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 >= n) return std::nullopt;
      uint32_t l = uint32_t(b[2 * i + 2]) | (uint32_t(b[2 * i + 3]) << 8);
      if (l < 0xdc00 || l > 0xdfff) return std::nullopt;
      // Reverses the encoder's split: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The
      // extra step of i then skips the low half.
      put_utf8(out, 0x10000 + ((u - 0xd800) << 10) + (l - 0xdc00));
      ++i;
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      return std::nullopt;
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

// The key under which an entry is stored and searched; user "ana" and service "mail" give
// "ana.mail". Changing the form would leave stored credentials unfound.
std::string target_name(const std::string& service, const std::string& user) { return user + "." + service; }

// target_ is built from the members because the parameters have been moved from by then; this
// needs service_ and user_ declared before target_ in the class.
Entry::Entry(std::shared_ptr<BlobStore> store, std::string service, std::string user)
    : store_(std::move(store)),
      service_(std::move(service)),
      user_(std::move(user)),
      target_(target_name(service_, user_)) {}

std::variant<std::string, Failure> Entry::get_password() {
  auto r = store_->read(target_);
  if (auto* f = std::get_if<Failure>(&r)) return *f;
  auto& blob = std::get<SecretBytes>(r);
  auto text = decode_utf16le(blob.bytes());
  if (!text) return bad_encoding();
  return std::move(*text);
}

std::optional<Failure> Entry::set_password(const std::string& text) {
  SecretBytes blob = encode_utf16le(text);
  if (blob.bytes().size() > kMaxBlobBytes) return too_long("password encoded as UTF-16", kMaxBlobBytes);
  // An existing credential keeps its user name, alias and comment when only the password changes;
  // a new one starts with this entry's user and no alias or comment.
  Existing meta{user_, "", ""};
  if (auto e = store_->existing(target_)) meta = *e;
  return store_->write(target_, service_, meta, blob.bytes());
}

std::optional<Failure> Entry::delete_credential() { return store_->remove(target_); }

namespace {
// Guards the pointer, not the store behind it. Readers get their own shared_ptr, so replacing the
// default leaves the old store alive for entries that already hold it.
std::mutex g_default_mu;
std::shared_ptr<BlobStore> g_default;
}  // namespace

void set_default_store(std::shared_ptr<BlobStore> store) {
  std::lock_guard lk(g_default_mu);
  g_default = std::move(store);
}

std::shared_ptr<BlobStore> default_store() {
  std::lock_guard lk(g_default_mu);
  return g_default;
}

std::variant<Entry, Failure> entry_for(const std::string& service, const std::string& user) {
  auto s = default_store();
  if (!s) return no_default_store();
  return Entry(std::move(s), service, user);
}

}  // namespace tv::credentials

#pragma once
// The credential layer: one secret per (service, user) pair, kept by the platform's store
// (the Secret Service here). A target name is "{user}.{service}"; the secret is the text encoded
// as UTF-16 code units, little-endian, without terminator or byte-order mark, 2560 bytes at most.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tv::credentials {

enum class Kind { NoEntry, NoDefaultStore, NoStorageAccess, PlatformFailure, BadEncoding, TooLong };

struct Failure {
  Kind kind;
  std::string text;  // the layer's own (English) description
};

Failure no_entry();
Failure no_default_store();
Failure no_storage_access(const std::string& detail);
Failure platform_failure(const std::string& detail);
Failure bad_encoding();
Failure too_long(const std::string& what, size_t limit);

constexpr size_t kMaxBlobBytes = 2560;

// A byte buffer that is zeroed before its memory goes back.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<uint8_t> b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }
  const std::vector<uint8_t>& bytes() const { return b_; }
  std::vector<uint8_t>& bytes() { return b_; }
  void wipe();

 private:
  std::vector<uint8_t> b_;
};

// UTF-8 text to UTF-16LE bytes, and back (odd length or broken UTF-16: nullopt).
SecretBytes encode_utf16le(const std::string& text);
std::optional<std::string> decode_utf16le(const std::vector<uint8_t>& bytes);

// What an existing credential carries besides its secret; written back on replacement.
struct Existing {
  std::string user;
  std::string alias;
  std::string comment;
};

// A platform store over raw blobs.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // The blob of `target`; Failure NoEntry when there is none.
  virtual std::variant<SecretBytes, Failure> read(const std::string& target) = 0;
  // What the existing credential of `target` carries (nullopt: none, or unreadable).
  virtual std::optional<Existing> existing(const std::string& target) = 0;
  // Creates or replaces the credential.
  virtual std::optional<Failure> write(const std::string& target, const std::string& service, const Existing& meta,
                                       const std::vector<uint8_t>& blob) = 0;
  // Removes it; Failure NoEntry when there was none.
  virtual std::optional<Failure> remove(const std::string& target) = 0;
};

// Target name from the user and service names: prefix "" + user + "." + service + suffix "".
std::string target_name(const std::string& service, const std::string& user);

// One credential of a store.
class Entry {
 public:
  Entry(std::shared_ptr<BlobStore> store, std::string service, std::string user);
  const std::string& target() const { return target_; }
  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

  std::variant<std::string, Failure> get_password();
  std::optional<Failure> set_password(const std::string& text);
  std::optional<Failure> delete_credential();

 private:
  std::shared_ptr<BlobStore> store_;
  std::string service_, user_, target_;
};

// The process's default store (empty until set).
void set_default_store(std::shared_ptr<BlobStore> store);
std::shared_ptr<BlobStore> default_store();
// An entry of the default store, or NoDefaultStore.
std::variant<Entry, Failure> entry_for(const std::string& service, const std::string& user);

// The system's credential store (the Secret Service here, platform/linux/secret_store.h).
Result<std::shared_ptr<BlobStore>> open_system_store();

}  // namespace tv::credentials

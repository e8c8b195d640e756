#pragma once
// The page's sign-in token, kept in the platform credential store: one credential per release
// channel (service `com.quorvenhallet.tellvane` or `….beta`, user "session"). The three commands
// run inline and are serialised by one lock; the store is set up once, on the first call.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/channel.h"
#include "platform/credentials.h"
#include "util/result.h"

namespace tv::session {

using Value = Result<nlohmann::ordered_json>;
using StoreFactory = std::function<Result<std::shared_ptr<credentials::BlobStore>>()>;

// The service name of a channel's credential.
std::string service_name(tv::Channel channel);
inline constexpr const char* kUser = "session";

class SessionStore {
 public:
  // `open` creates the platform store; it runs at most once, on the first command.
  explicit SessionStore(StoreFactory open);

  Value get(tv::Channel channel);
  Value set(tv::Channel channel, const std::string& token);
  Value clear(tv::Channel channel);

  // How many times the store was set up (tests).
  int setups() const { return setups_; }

 private:
  std::variant<credentials::Entry, credentials::Failure> entry(tv::Channel channel);
  void init_credential_store();

  StoreFactory open_;
  std::mutex lock_;
  bool initialised_ = false;
  int setups_ = 0;
  std::shared_ptr<credentials::BlobStore> store_;
};

// The process's store, on the Secret Service.
SessionStore& process_store();

}  // namespace tv::session

/*
 * Keeps one sign-in token per release channel in the platform credential store and answers the
 * three commands as JSON or an error text. Each command takes the lock, gets its credential
 * through entry, which opens the store on first use, and then turns the credential's result into
 * the answer. Store failures are logged and returned as text.
 */
#include "shell/session.h"

#include "shell/config.h"
#include "platform/credentials.h"
#include "shell/log.h"

namespace tv::session {

namespace {
constexpr std::string_view kTarget = "tellvane_windows::session";
}

// Beta gets its own suffix, so the two channels never overwrite each other's token.
std::string service_name(tv::Channel channel) {
  std::string id(tv::config::kIdentifier);
  return channel == tv::Channel::Beta ? id + ".beta" : id;
}

SessionStore::SessionStore(StoreFactory open) : open_(std::move(open)) {}

void SessionStore::init_credential_store() {
  // The flag is set before the outcome is known: a failed opening is not tried again, and later
  // commands get the error from entry.
  if (initialised_) return;
  initialised_ = true;
  ++setups_;
  auto r = open_();
  if (!r) {
    tv::log::error(kTarget, "Gerenciador de Credenciais indisponível: " + r.error());
    return;
  }
  store_ = std::move(r.value());
}

// Call with lock_ held, since it may set up store_.
std::variant<credentials::Entry, credentials::Failure> SessionStore::entry(tv::Channel channel) {
  init_credential_store();
  if (!store_) return credentials::no_default_store();
  return credentials::Entry(store_, service_name(channel), kUser);
}

Value SessionStore::get(tv::Channel channel) {
  std::lock_guard lk(lock_);
  auto e = entry(channel);
  if (auto* f = std::get_if<credentials::Failure>(&e)) return err(f->text);
  auto r = std::get<credentials::Entry>(e).get_password();
  if (auto* f = std::get_if<credentials::Failure>(&r)) {
    // No stored credential is a normal answer, JSON null, and is not logged.
    if (f->kind == credentials::Kind::NoEntry) return nlohmann::ordered_json();
    tv::log::error(kTarget, "Falha ao ler a sessão: " + f->text);
    return err(f->text);
  }
  return nlohmann::ordered_json(std::move(std::get<std::string>(r)));
}

Value SessionStore::set(tv::Channel channel, const std::string& token) {
  std::lock_guard lk(lock_);
  auto e = entry(channel);
  if (auto* f = std::get_if<credentials::Failure>(&e)) return err(f->text);
  if (auto f = std::get<credentials::Entry>(e).set_password(token)) {
    tv::log::error(kTarget, "Falha ao gravar a sessão: " + f->text);
    return err(f->text);
  }
  return nlohmann::ordered_json();
}

Value SessionStore::clear(tv::Channel channel) {
  std::lock_guard lk(lock_);
  auto e = entry(channel);
  if (auto* f = std::get_if<credentials::Failure>(&e)) return err(f->text);
  auto f = std::get<credentials::Entry>(e).delete_credential();
  // Deleting a credential that does not exist counts as success, so clear can be repeated.
  if (!f || f->kind == credentials::Kind::NoEntry) return nlohmann::ordered_json();
  tv::log::error(kTarget, "Falha ao apagar a sessão: " + f->text);
  return err(f->text);
}

SessionStore& process_store() {
  static SessionStore store([] { return credentials::open_system_store(); });
  return store;
}

}  // namespace tv::session

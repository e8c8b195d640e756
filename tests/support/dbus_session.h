#pragma once
// A private D-Bus session bus for tests, optionally with gnome-keyring's Secret Service on it.
// The bus has no service files, so nothing is activated behind the test's back. Both daemons
// end with the object.
#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tv::test {

class DbusSession {
 public:
  // `keyring`: also starts gnome-keyring-daemon (secrets only, unlocked, state under a temp HOME).
  explicit DbusSession(bool keyring = false);
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }  // DBUS_SESSION_BUS_ADDRESS
  const std::string& error() const { return error_; }
  // True when `name` has an owner on the bus.
  bool has_owner(const std::string& name) const;
  // Sets DBUS_SESSION_BUS_ADDRESS (and for the keyring HOME, XDG_*) in this process.
  void export_env() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> keyring_;
  std::string address_, error_;
  bool ok_ = false;
};

}  // namespace tv::test

/*
 * Starts a throwaway dbus-daemon from a config written into a temporary folder, and on request a
 * keyring daemon that talks to that bus. The constructor does all the work in order: config, bus,
 * address line, then the keyring, which needs the address in its environment. A step that fails
 * leaves its reason in error_ and returns before ok_ is set, so callers test ok() first. has_owner
 * and export_env both rely on the address read from the bus.
 */
#include "support/dbus_session.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tv::test {

namespace {
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@DIR@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

DbusSession::DbusSession(bool keyring) : dir_("tv-dbus") {
  std::string conf = kConfig;
  // The length 5 is that of @DIR@, so the socket path becomes the folder plus /bus.
  conf.replace(conf.find("@DIR@"), 5, dir_.path().string());
  write_file(dir_ / "bus.conf", conf);
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  bus_ = std::make_unique<Process>(std::vector<std::string>{find_program("dbus-daemon"), "--nofork", "--print-address",
                                                            "--config-file=" + (dir_ / "bus.conf").string()});
  // --print-address writes the address once the bus is listening, so this line doubles as the
  // readiness signal.
  auto line = bus_->read_stdout_line(std::chrono::seconds(10));
  if (!line || line->empty()) {
    error_ = "dbus-daemon did not start: " + bus_->drain_stderr();
    return;
  }
  address_ = *line;
  if (keyring) {
    Process::Options o;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", address_},
             {"HOME", (dir_ / "home").string()},
             {"XDG_DATA_HOME", (dir_ / "home" / "data").string()},
             {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    o.unset_env = {"DISPLAY", "GNOME_KEYRING_CONTROL"};
    keyring_ = std::make_unique<Process>(std::vector<std::string>{find_program("gnome-keyring-daemon"), "--foreground",
                                                                  "--unlock", "--components=secrets"},
                                         o);
    keyring_->write_stdin("pw");
    // The daemon reads the unlock password up to end of file, so stdin has to be closed before it
    // can go on.
    keyring_->close_stdin();
    if (!wait_until([&] { return has_owner("org.freedesktop.secrets"); }, std::chrono::seconds(15))) {
      error_ = "gnome-keyring-daemon did not take its name: " + keyring_->drain_stderr();
      return;
    }
  }
  ok_ = true;
}

DbusSession::~DbusSession() {
  // The keyring is a client of the bus, so it goes first.
  keyring_.reset();
  bus_.reset();
}

bool DbusSession::has_owner(const std::string& name) const {
  Process::Options o;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
  Process p({find_program("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            o);
  p.close_stdin();
  auto rc = p.wait(std::chrono::seconds(5));
  // A timeout, a non-zero exit and a "boolean false" reply all count as no owner, which lets the
  // constructor poll this while the keyring is still starting.
  return rc && *rc == 0 && p.drain_stdout().find("boolean true") != std::string::npos;
}

void DbusSession::export_env() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::unsetenv("DISPLAY");
}

}  // namespace tv::test

/*
 * Runs a PulseAudio server out of a temporary folder and points this process at it while the
 * object lives. The constructor makes the folders and the socket address, starts the daemon,
 * exports PULSE_SERVER and then asks with pactl until the server answers. The destructor ends the
 * daemon and puts the variable back. The daemon, pactl and pacat get their environment from
 * pulse_env, so they agree on one socket and one state folder.
 */
#include "voice_mic_pulse.h"

#include <cstdlib>
#include <signal.h>

#include <filesystem>

namespace tv::test {

namespace {
std::map<std::string, std::string> pulse_env(const TempDir& dir, const std::string& server) {
  return {{"XDG_RUNTIME_DIR", (dir / "rt").string()},
          {"PULSE_RUNTIME_PATH", (dir / "rt").string()},
          {"PULSE_STATE_PATH", (dir / "state").string()},
          {"HOME", dir.path().string()},
          {"PULSE_SERVER", server}};
}
}  // namespace

PulseDaemon::PulseDaemon(std::vector<std::string> modules) {
  std::filesystem::create_directories(dir_ / "rt");
  std::filesystem::create_directories(dir_ / "state");
  std::string socket = (dir_ / "rt" / "native").string();
  server_ = "unix:" + socket;
  std::vector<std::string> argv{find_program("pulseaudio"), "-n", "--daemonize=no", "--exit-idle-time=-1",
                                "--disallow-exit", "--use-pid-file=no", "--log-target=stderr",
                                // Real-time where permitted (as root), so a loaded machine does not
                                // stall the null sinks' clocks.
                                "--realtime=yes", "--high-priority=yes",
                                "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
  for (auto& m : modules) {
    argv.push_back("-L");
    argv.push_back(m);
  }
  Process::Options o;
  o.env = pulse_env(dir_, server_);
  o.capture_stdout = false;
  daemon_ = std::make_unique<Process>(argv, o);
  // An old value is kept with a flag of its own, because a variable set to an empty text is not
  // the same as one that was unset.
  if (const char* old = std::getenv("PULSE_SERVER")) {
    had_old_ = true;
    old_server_ = old;
  }
  setenv("PULSE_SERVER", server_.c_str(), 1);
  // A running process may not have opened its socket yet, so pactl has to succeed too. After ten
  // seconds ready_ stays false and nothing is thrown: callers must ask ready().
  ready_ = wait_until([&] { return daemon_->running() && pactl({"info"}).has_value(); }, std::chrono::seconds(10));
}

PulseDaemon::~PulseDaemon() {
  if (daemon_) {
    daemon_->signal(SIGTERM);
    daemon_->wait(std::chrono::seconds(3));
  }
  if (had_old_) {
    setenv("PULSE_SERVER", old_server_.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

std::optional<std::string> PulseDaemon::pactl(std::vector<std::string> args) {
  args.insert(args.begin(), find_program("pactl"));
  Process::Options o;
  o.env = pulse_env(dir_, server_);
  Process p(args, o);
  auto code = p.wait(std::chrono::seconds(10));
  // A timeout and a non-zero exit code look the same to the caller.
  if (!code || *code != 0) return std::nullopt;
  return p.drain_stdout();
}

std::unique_ptr<Process> PulseDaemon::play(const std::string& sink, const std::string& raw_file) {
  Process::Options o;
  o.env = pulse_env(dir_, server_);
  return std::make_unique<Process>(
      std::vector<std::string>{find_program("pacat"), "--playback", "--raw", "--device=" + sink, "--rate=48000",
                               "--channels=1", "--format=s16le", "--latency-msec=20", raw_file},
      o);
}

}  // namespace tv::test

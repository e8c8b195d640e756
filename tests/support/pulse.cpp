/*
 * Runs a private sound server for tests, either PulseAudio or a PipeWire stack with its pulse
 * protocol, and offers tools to play and measure tones on it. Both start paths listen on the same
 * socket below the temporary folder and end with the same devices, so tests can reach either
 * through pactl and client_env. Startup counts as done only when pactl gets an answer. The tone
 * helpers agree on signed 16-bit samples at 48000 Hz, and TonePlayer plays such a file under a
 * chosen program name.
 */
#include "support/pulse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>

namespace tv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

SoundServerKind sound_server_kind() {
  const char* v = std::getenv("TV_SOUND_SERVER");
  // Any value other than "pipewire", or none at all, selects PulseAudio.
  return v && std::string(v) == "pipewire" ? SoundServerKind::PipeWire : SoundServerKind::PulseAudio;
}

namespace {
std::vector<std::string> standard_modules() {
  return {"module-null-sink sink_name=speakers rate=48000 channels=2",
          "module-null-source source_name=mic rate=48000 channels=1", "module-always-sink"};
}
}  // namespace

PulseAudioDaemon::PulseAudioDaemon(Options options) {
  fs::create_directories(dir() / "rt");
  // Owner-only access, as expected of a runtime directory.
  fs::permissions(dir() / "rt", fs::perms::owner_all);
  fs::create_directories(dir() / "state");
  // Either server's pulse protocol listens where PULSE_RUNTIME_PATH says.
  server_ = "unix:" + (dir() / "rt" / "native").string();
  ok_ = kind_ == SoundServerKind::PipeWire ? start_pipewire(options) : start_pulseaudio(options);
}

// The daemon runs, its socket is there and it answers.
bool PulseAudioDaemon::wait_ready() {
  return wait_until(
      [&] {
        // The cheap checks come first, so pactl is not launched before there is a socket to
        // connect to.
        if (!daemon_->running() || !fs::exists(dir() / "rt" / "native")) return false;
        auto info = pactl({"info"});
        return info && info->find("Server Name") != std::string::npos;
      },
      10s);
}

bool PulseAudioDaemon::start_pulseaudio(const Options& options) {
  std::string exe = find_program("pulseaudio");
  if (exe.empty()) return false;
  std::vector<std::string> argv = {exe,
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--disallow-exit",
                                   "--use-pid-file=no",
                                   "--log-target=stderr",
                                   "--log-level=error",
                                   "--disable-shm=yes"};
  if (options.realtime) {
    argv.push_back("--realtime=yes");
    argv.push_back("--high-priority=yes");
  }
  // The socket path must match server_, or wait_ready would look in the wrong place. Anonymous
  // access spares clients the authentication cookie.
  std::vector<std::string> modules = {"module-native-protocol-unix socket=" + (dir() / "rt" / "native").string() +
                                      " auth-anonymous=1"};
  if (options.standard_devices) {
    auto std_modules = standard_modules();
    modules.insert(modules.end(), std_modules.begin(), std_modules.end());
  }
  modules.insert(modules.end(), options.extra_modules.begin(), options.extra_modules.end());
  for (const auto& m : modules) {
    argv.push_back("-L");
    argv.push_back(m);
  }
  Process::Options o;
  o.env = client_env();
  o.env.erase("PULSE_SERVER");
  // No pipes are made, because nothing here reads them during the daemon's life and a full pipe
  // would block it.
  o.pipe_stdin = false;
  o.capture_stdout = false;
  o.capture_stderr = false;
  daemon_ = std::make_unique<Process>(argv, o);
  return wait_ready();
}

bool PulseAudioDaemon::start_pipewire(const Options& options) {
  // Checked before anything starts, so a missing program fails at once instead of after a socket
  // timeout.
  for (const char* p : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse"})
    if (find_program(p).empty()) return false;
  Process::Options o;
  o.env = client_env();
  o.env.erase("PULSE_SERVER");
  o.env["PIPEWIRE_RUNTIME_DIR"] = (dir() / "rt").string();
  o.env["XDG_CONFIG_HOME"] = (dir() / "state" / "config").string();
  o.env["XDG_STATE_HOME"] = (dir() / "state" / "state").string();
  o.env["XDG_DATA_HOME"] = (dir() / "state" / "data").string();
  // WirePlumber needs a session bus; without a display none would be started for it.
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir() / "rt" / "bus").string();
  o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE"};
  o.pipe_stdin = false;
  o.capture_stdout = false;
  o.capture_stderr = false;
  // Each writes its messages to a log of its own in the folder (the same process, through exec).
  auto logged = [&](std::vector<std::string> argv) {
    std::string log = (dir() / (fs::path(argv[0]).filename().string() + ".log")).string();
    // The shell takes the program path as $0 and its arguments as "$@", so neither needs quoting;
    // the log path is within the script text and is quoted there. Because of exec, the pid held by
    // Process is the daemon's own, and SIGTERM from stop reaches it.
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>'" + log + "' 2>&1"});
    return std::make_unique<Process>(argv, o);
  };
  helpers_.push_back(logged({find_program("dbus-daemon"), "--session", "--nofork", "--nopidfile",
                             "--address=" + o.env["DBUS_SESSION_BUS_ADDRESS"]}));
  // The socket file shows that the bus is listening. Each later program connects to one started
  // before it, so the order of these launches and waits matters.
  if (!wait_until([&] { return fs::exists(dir() / "rt" / "bus"); }, 5s)) return false;
  helpers_.push_back(logged({find_program("pipewire")}));
  if (!wait_until([&] { return fs::exists(dir() / "rt" / "pipewire-0"); }, 5s)) return false;
  helpers_.push_back(logged({find_program("wireplumber")}));
  // This one is daemon_ and not a helper, since it serves the pulse socket that wait_ready and
  // pactl use.
  daemon_ = logged({find_program("pipewire-pulse")});
  if (!wait_ready()) return false;
  // Modules are loaded over the protocol, as pactl does. PipeWire's pulse server has no null
  // source: a null sink made a virtual source stands in for it.
  std::vector<std::string> modules;
  if (options.standard_devices) modules = standard_modules();
  modules.insert(modules.end(), options.extra_modules.begin(), options.extra_modules.end());
  for (auto m : modules) {
    auto space = m.find(' ');
    // Without a space, substr takes the whole string as the name and args stays empty.
    std::string name = m.substr(0, space), args = space == std::string::npos ? "" : m.substr(space + 1);
    if (name == "module-always-sink") continue;  // there already, and only once
    if (name == "module-null-source") {
      name = "module-null-sink";
      auto at = args.find("source_name=");
      // 12 is the length of "source_name=". The standard microphone's "source_name=mic rate=48000
      // channels=1" becomes "sink_name=mic rate=48000 channels=1
      // media.class=Audio/Source/Virtual".
      if (at != std::string::npos) args.replace(at, 12, "sink_name=");
      args += " media.class=Audio/Source/Virtual";
    }
    std::vector<std::string> argv = {"load-module", name};
    if (!args.empty()) argv.push_back(args);
    // A module that fails to load fails the whole start, whereas the results of setting the
    // defaults further down are ignored.
    if (!pactl(argv)) return false;
  }
  // WirePlumber picks the defaults by priority, and its own "Dummy Output" stays: the first
  // devices made here are the defaults, as they are on PulseAudio.
  if (options.standard_devices) {
    pactl({"set-default-sink", "speakers"});
    pactl({"set-default-source", "mic"});
  } else {
    auto sinks = pactl({"list", "short", "sinks"}).value_or("");
    std::istringstream lines(sinks);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string idx, n;
      // The short listing has the index first and the name second, so "52 speakers ..." gives n =
      // "speakers". The first name other than auto_null becomes the default.
      f >> idx >> n;
      if (!n.empty() && n != "auto_null") {
        pactl({"set-default-sink", n});
        break;
      }
    }
  }
  return true;
}

PulseAudioDaemon::~PulseAudioDaemon() {
  stop();
  // The environment is touched only if use_in_this_process changed it; an unset variable is
  // restored as unset, not as empty.
  if (!pointed_) return;
  if (old_server_) {
    ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
}

// Asks each process to end and allows it 3 seconds; destroying its Process then kills one that is
// still running. The pulse server goes first and the helpers follow in reverse start order, so the
// bus outlives its clients. A second call finds nothing to stop, which the destructor relies on
// after an explicit stop.
void PulseAudioDaemon::stop() {
  if (daemon_) {
    daemon_->signal(SIGTERM);
    daemon_->wait(3s);
  }
  daemon_.reset();
  for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) {
    (*it)->signal(SIGTERM);
    (*it)->wait(3s);
  }
  helpers_.clear();
  ok_ = false;
}

// HOME and the state path point into the temporary folder, which keeps the user's own sound
// settings and cookie out of the test. The daemons start from this same map.
std::map<std::string, std::string> PulseAudioDaemon::client_env() const {
  return {{"PULSE_SERVER", server_},
          {"XDG_RUNTIME_DIR", (dir() / "rt").string()},
          {"PULSE_RUNTIME_PATH", (dir() / "rt").string()},
          {"PULSE_STATE_PATH", (dir() / "state").string()},
          {"HOME", dir().string()}};
}

void PulseAudioDaemon::use_in_this_process() {
  // Only the first call saves the old value; a second would otherwise save this server's address
  // as the one to restore.
  if (!pointed_) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
    pointed_ = true;
  }
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
}

// Returns the command's standard output, or nullopt if pactl is not installed, exits non-zero or
// does not finish.
std::optional<std::string> PulseAudioDaemon::pactl(const std::vector<std::string>& args) const {
  std::string exe = find_program("pactl");
  if (exe.empty()) return std::nullopt;
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options o;
  o.env = client_env();
  o.pipe_stdin = false;
  Process p(argv, o);
  std::string out;
  // Reads while it runs, so a long listing cannot fill the pipe and stall it.
  for (int i = 0; i < 1000 && p.running(); ++i) {
    out += p.drain_stdout();
    std::this_thread::sleep_for(10ms);
  }
  auto code = p.wait(1s);
  // Collects what was written between the last drain and the exit.
  out += p.drain_stdout();
  if (!code || *code != 0) return std::nullopt;
  return out;
}

std::string PulseAudioDaemon::log_tail(std::size_t bytes) const {
  auto log = dir() / "pipewire-pulse.log";
  if (kind_ != SoundServerKind::PipeWire || !fs::exists(log)) return "(none)";
  auto text = read_file(log);
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

bool PulseAudioDaemon::wait_for_streams(int n, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        auto out = pactl({"list", "short", "sink-inputs"}).value_or("");
        // The short listing has one line per stream, so newlines count streams. A failed pactl
        // counts as zero, and more than n streams also satisfy the wait.
        return std::count(out.begin(), out.end(), '\n') >= n;
      },
      timeout);
}

// The file must hold mono samples, unlike the stereo ones from write_tone_file. The caller owns
// the result, and destroying it ends the playback.
std::unique_ptr<Process> PulseAudioDaemon::play(const std::string& sink, const std::string& raw_file) const {
  Process::Options o;
  o.env = client_env();
  return std::make_unique<Process>(
      std::vector<std::string>{find_program("pacat"), "--playback", "--raw", "--device=" + sink, "--rate=48000",
                               "--channels=1", "--format=s16le", "--latency-msec=20", raw_file},
      o);
}

void write_tone_file(const fs::path& path, double freq_hz, double seconds, double amplitude) {
  std::ofstream f(path, std::ios::binary);
  // Half a second gives 24000 frames, which is 48000 samples for two channels and 96000 bytes in
  // the file.
  const std::size_t frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::int16_t> buf;
  buf.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    // An amplitude from 0 to 1 keeps the sample within the 16-bit range; the same value goes to
    // left and right.
    auto v = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * freq_hz * double(i) / 48000.0)));
    buf.push_back(v);
    buf.push_back(v);
  }
  f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 2));
}

// Correlates the left channel of interleaved stereo with a cosine and a sine at freq, which is a
// single bin of a Fourier transform. Phase does not matter, because both parts enter the
// magnitude. The factor 2 / n turns the sum back into a peak level, so a tone written with
// amplitude 0.5 measures about 0.5 over whole cycles, and other frequencies tend to cancel out.
double tone_level(const std::vector<std::int16_t>& st, double freq) {
  std::size_t n = st.size() / 2;
  // Avoids dividing by zero when nothing was recorded.
  if (n == 0) return 0;
  double w = 2 * M_PI * freq / 48000.0, re = 0, im = 0;
  for (std::size_t i = 0; i < n; ++i) {
    re += st[2 * i] * std::cos(w * double(i));
    im -= st[2 * i] * std::sin(w * double(i));
  }
  return 2 * std::sqrt(re * re + im * im) / double(n) / 32768.0;
}

// A real copy makes the running process's executable carry the new name. Mode 0755 is set
// explicitly, and an earlier copy is overwritten.
fs::path copy_program(const std::string& program, const fs::path& folder, const std::string& new_name) {
  fs::path to = folder / new_name;
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec);
  return to;
}

TonePlayer::TonePlayer(const PulseAudioDaemon& pulse, const fs::path& folder, const std::string& exe_name,
                       const fs::path& tone_file, bool detached, const std::string& device) {
  exe_ = copy_program(find_program("pacat"), folder, exe_name);
  std::vector<std::string> argv = {exe_.string(),    "--playback",       "--raw", "--rate=48000", "--channels=2",
                                   "--format=s16le", "--latency-msec=40"};
  if (!device.empty()) argv.push_back("--device=" + device);
  argv.push_back(tone_file.string());
  Process::Options o;
  o.env = pulse.client_env();
  o.pipe_stdin = false;
  o.capture_stderr = false;
  // Attached, the player is a direct child and p_ owns it; its pid is copied for callers that need
  // the number.
  if (!detached) {
    o.capture_stdout = false;
    p_ = std::make_unique<Process>(argv, o);
    pid_ = p_->pid();
    return;
  }
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  // The shell starts the player in the background, prints its pid through $! and exits, so the
  // player is no descendant of a live test child. Its output is redirected, as it would otherwise
  // keep the shell's stdout pipe open. The arguments are wrapped in single quotes and so must not
  // contain one.
  cmd += "</dev/null >/dev/null 2>&1 & echo $!";
  Process sh({"/bin/sh", "-c", cmd}, o);
  auto line = sh.read_stdout_line(std::chrono::seconds(5));
  sh.wait(std::chrono::seconds(5));
  // If no line arrives in time, pid_ is left as it was and there is no pid for stop to use.
  if (line) pid_ = static_cast<pid_t>(std::stol(*line));
}

void TonePlayer::stop() {
  if (p_) {
    // Destroying the Process kills and reaps the attached player. A detached one is not our child,
    // so it is only signalled, by pid.
    p_.reset();
  } else if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
  // Clearing the pid keeps a later stop from signalling a number that may have been reused.
  pid_ = -1;
}

}  // namespace tv::test

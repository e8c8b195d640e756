#include "support/pulse.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <signal.h>

namespace tv::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

PulseAudioDaemon::PulseAudioDaemon(Options options) {
  std::string exe = find_program("pulseaudio");
  if (exe.empty()) return;
  fs::create_directories(dir() / "rt");
  fs::create_directories(dir() / "state");
  server_ = "unix:" + (dir() / "rt" / "native").string();
  std::vector<std::string> argv = {
      exe, "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
      "--log-target=stderr", "--log-level=error", "--disable-shm=yes",
      "-L", "module-native-protocol-unix socket=" + (dir() / "rt" / "native").string() + " auth-anonymous=1",
      "-L", "module-null-sink sink_name=speakers rate=48000 channels=2",
      "-L", "module-null-source source_name=mic rate=48000 channels=1",
      "-L", "module-always-sink"};
  for (const auto& m : options.extra_modules) {
    argv.push_back("-L");
    argv.push_back(m);
  }
  Process::Options o;
  o.env = client_env();
  o.env.erase("PULSE_SERVER");
  o.pipe_stdin = false;
  o.capture_stdout = false;
  o.capture_stderr = false;
  daemon_ = std::make_unique<Process>(argv, o);
  ok_ = wait_until([&] { return fs::exists(dir() / "rt" / "native") && pactl({"info"}).find("Server Name") != std::string::npos; },
                   10s);
}

PulseAudioDaemon::~PulseAudioDaemon() { daemon_.reset(); }

std::map<std::string, std::string> PulseAudioDaemon::client_env() const {
  return {{"PULSE_SERVER", server_},
          {"XDG_RUNTIME_DIR", (dir() / "rt").string()},
          {"PULSE_RUNTIME_PATH", (dir() / "rt").string()},
          {"PULSE_STATE_PATH", (dir() / "state").string()},
          {"HOME", dir().string()}};
}

void PulseAudioDaemon::use_in_this_process() const { ::setenv("PULSE_SERVER", server_.c_str(), 1); }

std::string PulseAudioDaemon::pactl(const std::vector<std::string>& args) const {
  std::string exe = find_program("pactl");
  if (exe.empty()) return {};
  std::vector<std::string> argv = {exe};
  argv.insert(argv.end(), args.begin(), args.end());
  Process::Options o;
  o.env = client_env();
  o.pipe_stdin = false;
  Process p(argv, o);
  std::string out;
  for (int i = 0; i < 500; ++i) {
    out += p.drain_stdout();
    if (!p.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  out += p.drain_stdout();
  p.wait(1s);
  return out;
}

void write_tone_file(const fs::path& path, double freq_hz, double seconds, double amplitude) {
  std::ofstream f(path, std::ios::binary);
  const std::size_t frames = static_cast<std::size_t>(seconds * 48000);
  std::vector<std::int16_t> buf;
  buf.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    auto v = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * freq_hz * double(i) / 48000.0)));
    buf.push_back(v);
    buf.push_back(v);
  }
  f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 2));
}

fs::path copy_program(const std::string& program, const fs::path& folder, const std::string& new_name) {
  fs::path to = folder / new_name;
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
  return to;
}

TonePlayer::TonePlayer(const PulseAudioDaemon& pulse, const fs::path& folder, const std::string& exe_name,
                       const fs::path& tone_file, bool detached, const std::string& device) {
  exe_ = copy_program(find_program("pacat"), folder, exe_name);
  std::vector<std::string> argv = {exe_.string(),   "--playback",        "--raw",
                                   "--rate=48000",  "--channels=2",      "--format=s16le",
                                   "--latency-msec=40"};
  if (!device.empty()) argv.push_back("--device=" + device);
  argv.push_back(tone_file.string());
  Process::Options o;
  o.env = pulse.client_env();
  o.pipe_stdin = false;
  o.capture_stderr = false;
  if (!detached) {
    o.capture_stdout = false;
    p_ = std::make_unique<Process>(argv, o);
    pid_ = p_->pid();
    return;
  }
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += "</dev/null >/dev/null 2>&1 & echo $!";
  Process sh({"/bin/sh", "-c", cmd}, o);
  auto line = sh.read_stdout_line(std::chrono::seconds(5));
  sh.wait(std::chrono::seconds(5));
  if (line) pid_ = static_cast<pid_t>(std::stol(*line));
}

void TonePlayer::stop() {
  if (p_) {
    p_.reset();
  } else if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
  pid_ = -1;
}

}  // namespace tv::test

#include "webview/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/process_spawn.h"

extern char** environ;

namespace tv::webview {

namespace {

// What the reader keeps of the browser's output: enough for its last error lines.
constexpr size_t kOutputTail = 16 * 1024;

}  // namespace

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "código " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "sinal " + std::to_string(WTERMSIG(status));
  return "estado " + std::to_string(status);
}

std::string browser_failure_reason(std::string_view output) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    // Chromium's log lines: "[pid:tid:MMDD/hhmmss.micro:LEVEL:file(line)] message"; its own
    // plain lines ("Opening in existing browser session.") say what it did.
    if (line.front() == '[') {
      size_t close = line.find("] ");
      if (close == std::string_view::npos) continue;
      std::string_view prefix = line.substr(0, close);
      if (prefix.find(":ERROR:") == std::string_view::npos && prefix.find(":FATAL:") == std::string_view::npos)
        continue;
      line = line.substr(close + 2);
      // Missing system services of a bare desktop are no reason to fail.
      if (line.find("Failed to connect to the bus") != std::string_view::npos) continue;
    } else if (line.substr(0, 19) == "DevTools listening ") {
      continue;
    }
    lines.emplace_back(line);
  }
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " / ") + l;
  return out;
}

const std::vector<std::string>& scrubbed_environment_names() {
  static const std::vector<std::string> names = {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "CHROMIUM_FLAGS"};
  return names;
}

std::vector<std::string> split_args(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> browser_argv(const LaunchOptions& o) {
  std::vector<std::string> a = {o.executable, "--remote-debugging-pipe", "--user-data-dir=" + o.user_data_dir.string(),
                                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                                "--disable-component-update", "--disable-sync", "--password-store=basic",
                                // A host killed earlier must not leave a restore prompt.
                                "--hide-crash-restore-bubble"};
  if (std::string p = o.session.ozone_platform(); !p.empty()) a.push_back("--ozone-platform=" + p);
  if (geteuid() == 0) {
    // Chromium's sandbox does not start as root. Marked as a test run, the browser shows no
    // warning strip about the missing sandbox above the page.
    a.push_back("--no-sandbox");
    a.push_back("--test-type");
  }
  a.insert(a.end(), o.args.begin(), o.args.end());
  a.push_back("--app=" + o.app_url);
  return a;
}

Result<void> prepare_profile(const std::filesystem::path& user_data_dir, bool reset_zoom) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = user_data_dir / "Default";
  fs::create_directories(dir, ec);
  if (ec) return err("perfil do navegador: " + ec.message());
  const fs::path file = dir / "Preferences";
  nlohmann::json prefs = nlohmann::json::object();
  if (std::ifstream in(file); in) {
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) prefs = std::move(parsed);  // a broken file is rewritten by the browser anyway
  }
  // No speculative connections: a navigation would otherwise open a connection to its address
  // (for the app's name, a listener on this machine) before the interception answers it. No
  // browser bubbles over the app either: the password manager and form autofill stay off.
  static const std::pair<const char*, nlohmann::json> wanted[] = {
      {"/net/network_prediction_options", 2},       {"/credentials_enable_service", false},
      {"/profile/password_manager_enabled", false}, {"/autofill/profile_enabled", false},
      {"/autofill/credit_card_enabled", false},
  };
  bool changed = false;
  // With the zoom keys off nothing could undo a zoom stored by an earlier run.
  nlohmann::json::json_pointer zoom("/partition/per_host_zoom_levels");
  if (reset_zoom && prefs.contains(zoom)) {
    prefs[zoom.parent_pointer()].erase("per_host_zoom_levels");
    changed = true;
  }
  for (const auto& [path, value] : wanted) {
    nlohmann::json::json_pointer ptr(path);
    // A non-object on the way (a broken or foreign file) is replaced.
    for (auto parent = ptr.parent_pointer(); !parent.empty(); parent = parent.parent_pointer())
      if (prefs.contains(parent) && !prefs[parent].is_object()) {
        prefs[parent] = nlohmann::json::object();
        changed = true;
      }
    if (!prefs.contains(ptr) || prefs[ptr] != value) {
      prefs[ptr] = value;
      changed = true;
    }
  }
  if (!changed) return {};
  const fs::path tmp = dir / "Preferences.tellvane-tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << prefs.dump();
    if (!out.flush()) return err("perfil do navegador: falha ao gravar " + tmp.string());
  }
  fs::rename(tmp, file, ec);
  if (ec) return err("perfil do navegador: " + ec.message());
  return {};
}

Result<std::unique_ptr<Browser>> Browser::launch(const LaunchOptions& opts) {
  if (access(opts.executable.c_str(), X_OK) != 0) return err("navegador não encontrado: " + opts.executable);
  if (!opts.user_data_dir.empty())
    if (auto p = prepare_profile(opts.user_data_dir, opts.reset_zoom); !p) return err(p.error());
  // To and from the browser's DevTools pipe, its standard output and error (whose tail says why a
  // browser ended at start), and the stop of that output's reader.
  int pipes[4][2];
  auto close_pipes = [&](int made) {
    for (int i = 0; i < made; ++i)
      for (int fd : pipes[i]) ::close(fd);
  };
  for (int i = 0; i < 4; ++i) {
    if (pipe2(pipes[i], O_CLOEXEC) != 0) {
      int e = errno;
      close_pipes(i);
      return err(std::string("pipe: ") + strerror(e));
    }
  }
  auto& to_browser = pipes[0];
  auto& from_browser = pipes[1];
  auto& output = pipes[2];
  auto& stop_output = pipes[3];
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_s = browser_argv(opts);
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  const auto session_env = opts.session.browser_environment();
  auto named = [](std::string_view kv, std::string_view n) {
    return kv.size() > n.size() && kv.substr(0, n.size()) == n && kv[n.size()] == '=';
  };
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (const auto& n : scrubbed_environment_names())
      if (named(kv, n)) drop = true;
    for (const auto& [n, v] : session_env)
      if (named(kv, n)) drop = true;
    if (!drop) env_s.emplace_back(kv);
  }
  for (const auto& [n, v] : session_env) env_s.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();
  const bool forward_output = std::getenv("TELLVANE_BROWSER_OUTPUT") != nullptr;

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close_pipes(4);
    return err(std::string("fork: ") + strerror(e));
  }
  if (pid == 0) {
    // The browser ends with the host even when the host is killed.
    platform::end_with_parent(SIGTERM);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    int in = fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
    int out = fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
    int log = fcntl(output[1], F_DUPFD_CLOEXEC, 10);
    if (in < 0 || out < 0 || log < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    // The browser's own diagnostics go to the host's reader, not to the host's output.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    if (dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(127);
    close_range(5, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  ::close(output[1]);
  std::unique_ptr<Browser> b(new Browser());
  b->pid_ = pid;
  b->write_fd_ = to_browser[1];
  b->read_fd_ = from_browser[0];
  b->stop_output_[0] = stop_output[0];
  b->stop_output_[1] = stop_output[1];
  Browser* raw = b.get();
  b->output_reader_ = std::thread([raw, fd = output[0], stop = stop_output[0], forward_output] {
    raw->read_output(fd, stop, forward_output);
    ::close(fd);
  });
  return b;
}

void Browser::read_output(int fd, int stop, bool forward) {
  // Runs until every process of the browser closed its output, or the host stops the reader.
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (forward) (void)!::write(2, buf, size_t(n));
    std::lock_guard lk(output_mu_);
    output_.append(buf, size_t(n));
    if (output_.size() > 2 * kOutputTail) output_.erase(0, output_.size() - kOutputTail);
  }
}

std::string Browser::output_tail() const {
  std::lock_guard lk(output_mu_);
  return output_.size() > kOutputTail ? output_.substr(output_.size() - kOutputTail) : output_;
}

std::optional<int> Browser::stop(std::chrono::milliseconds timeout) {
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  if (read_fd_ >= 0) ::close(std::exchange(read_fd_, -1));
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  std::optional<int> out;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      out = status;
      break;
    }
    if (r < 0 && errno == ECHILD) break;
    if (std::chrono::steady_clock::now() >= end) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      if (waitpid(pid_, &status, 0) == pid_) out = status;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return out;
}

Browser::~Browser() {
  stop(std::chrono::milliseconds(2000));
  if (stop_output_[1] >= 0) {
    (void)!::write(stop_output_[1], "x", 1);  // the reader may have ended already: its end is still open
    if (output_reader_.joinable()) output_reader_.join();
    for (int fd : stop_output_) ::close(fd);
  }
}

}  // namespace tv::webview

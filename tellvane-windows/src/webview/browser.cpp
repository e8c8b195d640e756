#include "webview/browser.h"

#include <fcntl.h>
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
  int to_browser[2], from_browser[2];
  if (pipe2(to_browser, O_CLOEXEC) != 0) return err(std::string("pipe: ") + strerror(errno));
  if (pipe2(from_browser, O_CLOEXEC) != 0) {
    ::close(to_browser[0]);
    ::close(to_browser[1]);
    return err(std::string("pipe: ") + strerror(errno));
  }
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> argv_s = browser_argv(opts);
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool drop = false;
    for (const auto& n : scrubbed_environment_names())
      if (kv.size() > n.size() && kv.substr(0, n.size()) == n && kv[n.size()] == '=') drop = true;
    if (!drop) env_s.emplace_back(kv);
  }
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();
  const bool keep_output = std::getenv("TELLVANE_BROWSER_OUTPUT") != nullptr;

  pid_t pid = fork();
  if (pid < 0) {
    for (int fd : {to_browser[0], to_browser[1], from_browser[0], from_browser[1]}) ::close(fd);
    return err(std::string("fork: ") + strerror(errno));
  }
  if (pid == 0) {
    // The browser ends with the host even when the host is killed.
    platform::end_with_parent(SIGTERM);
    if (getppid() != parent) _exit(127);
    setpgid(0, 0);
    int in = fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
    int out = fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
    if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
    // The browser's own diagnostics would flood the host's output.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      if (!keep_output) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
    }
    close_range(5, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(to_browser[0]);
  ::close(from_browser[1]);
  std::unique_ptr<Browser> b(new Browser());
  b->pid_ = pid;
  b->write_fd_ = to_browser[1];
  b->read_fd_ = from_browser[0];
  return b;
}

void Browser::stop(std::chrono::milliseconds timeout) {
  if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  if (read_fd_ >= 0) ::close(std::exchange(read_fd_, -1));
  if (pid_ <= 0) return;
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

Browser::~Browser() { stop(std::chrono::milliseconds(2000)); }

}  // namespace tv::webview

// Start-up of the real host program under a private Xvfb with real Chromium.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/dbus_session.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Name of the data folder below XDG_DATA_HOME. It has to match the one the host uses, or
// channel.json would go unread and the log and crash record would be looked for in the wrong
// place.
constexpr const char* kIdentifier = "com.quorvenhallet.tellvane";

// Counts a zombie as ended: a killed process keeps its /proc entry until its parent collects it,
// so the mere existence of the entry is not enough.
bool process_alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which may itself contain spaces and parentheses, so
  // the search is for the last one. In `42 (a) b) Z 1` that is the one after `b`, and two
  // characters further on is `Z`.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Runs the host program with a folder, X server and session bus of its own, so tests share neither
// profile nor display. Output lines are kept as they are read, and the order checks work on that
// list.
class Host {
 public:
  using Env = std::map<std::string, std::string>;
  // The folders and channel.json are made before the process starts, because the channel is
  // already named in the start-up line.
  explicit Host(Env extra = {}, std::string channel_file = "") {
    fs::create_directories(data_dir());
    fs::create_directories(tmp / "run");
    if (!channel_file.empty()) tv::test::write_file(data_dir() / "channel.json", channel_file);
    tv::test::Process::Options o;
    o.env = {{"DISPLAY", xvfb.display()},
             {"HOME", tmp.path().string()},
             {"XDG_DATA_HOME", (tmp / "data").string()},
             {"CHROMIUM_FLAGS", "--user-agent=Planted"},
             {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--user-agent=Planted"},
             {"XDG_RUNTIME_DIR", (tmp / "run").string()},
             {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
             {"TELLVANE_TEST_NO_UPDATE_CHECK", "1"}};
    // Applied last, so a test can replace a default: an empty DISPLAY in `extra` overrides the
    // private X server's.
    for (auto& [k, v] : extra) o.env[k] = v;
    o.capture_stderr = false;
    // Leaves `proc` null when the X server did not start, which is why the tests assert
    // `host.proc` before using it.
    if (!xvfb.ok()) return;
    proc = std::make_unique<tv::test::Process>(std::vector<std::string>{TV_HOST_BINARY}, o);
  }

  fs::path data_dir() const { return tmp / "data" / kIdentifier; }

  // Reads standard output until a line containing `text` (returned) or `timeout`.
  std::optional<std::string> wait_line(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    // A line can be read from the pipe just once, so one that went by during an earlier wait has
    // to be found here.
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return l;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto l = proc->read_stdout_line(100ms);
      if (!l) {
        // No line within 100 ms may simply mean a quiet host. The wait ends early only if the
        // process has stopped as well.
        if (!proc->running()) return std::nullopt;
        continue;
      }
      lines.push_back(*l);
      if (l->find(text) != std::string::npos) return l;
    }
    return std::nullopt;
  }

  // Searches the lines already collected and reads nothing new, so wait for a later line first.
  // Gives the first match, or size_t(-1) if there is none.
  size_t index_of(const std::string& text) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return size_t(-1);
  }

  // Takes the digits after the last space of the PID line, so a line ending in `PID 4711` gives
  // 4711. The result is -1 until that line has been collected.
  pid_t browser_pid() const {
    size_t i = index_of("Navegador do WebView2: PID ");
    if (i == size_t(-1)) return -1;
    return std::stoi(lines[i].substr(lines[i].rfind(' ') + 1));
  }

  // Members are destroyed in reverse order, so the process object goes first, then the bus and the
  // display, and last the folder they were using.
  tv::test::TempDir tmp{"tv-host"};
  tv::test::Xvfb xvfb;
  tv::test::DbusSession bus;  // a session bus of its own, without a tray host
  std::unique_ptr<tv::test::Process> proc;
  std::vector<std::string> lines;
};

// The same path as the default `executable` in WebviewOptions; without it the tests are skipped,
// not failed.
bool have_chromium() { return access("/usr/lib/chromium/chromium", X_OK) == 0; }

}  // namespace

// Waits for the audio line, the last in the expected order, so the earlier ones are already
// collected when their positions are compared.
TEST(Startup, LogLinesInOrderAndBrowserEndsWithTheHost) {
  if (!have_chromium()) GTEST_SKIP() << "chromium missing";
  Host host;
  ASSERT_TRUE(host.proc);
  ASSERT_TRUE(host.wait_line("WebSocket de áudio escutando em 127.0.0.1:"));
  size_t started = host.index_of("[tellvane_windows][INFO][v0.27.0-build.58] Tellvane desktop iniciado (canal stable)");
  size_t browser = host.index_of("[tellvane_windows::win][INFO][v0.27.0-build.58] Navegador do WebView2: PID ");
  size_t audio = host.index_of("[tellvane_windows::audio_ws][INFO]");
  ASSERT_NE(started, size_t(-1));
  ASSERT_NE(browser, size_t(-1));
  EXPECT_LT(started, browser);
  EXPECT_LT(browser, audio);
  size_t first_run = host.index_of("tellvane_windows::first_run");
  // The first-run line is optional, but if it was logged it must stand between the start-up line
  // and the browser's.
  if (first_run != size_t(-1)) {
    EXPECT_GT(first_run, started);
    EXPECT_LT(first_run, browser);
  }
  EXPECT_EQ(host.index_of("][ERROR]["), size_t(-1));
  EXPECT_TRUE(fs::exists(host.data_dir() / "first-run"));
  EXPECT_TRUE(tv::test::wait_until([&] { return fs::exists(host.data_dir() / "EBWebView"); }, 5s));
  // The log file holds the same lines.
  std::string file = tv::test::read_file(host.data_dir() / "logs" / "Tellvane.log");
  EXPECT_NE(file.find("Tellvane desktop iniciado (canal stable)"), std::string::npos);

  pid_t browser_pid = host.browser_pid();
  ASSERT_GT(browser_pid, 0);
  ASSERT_TRUE(process_alive(browser_pid));
  // SIGKILL can't be caught, so the host gets no chance to stop the browser itself; the browser
  // has to end all the same, within 2 s of the host being collected.
  host.proc->signal(SIGKILL);
  ASSERT_TRUE(host.proc->wait(5s));
  auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(tv::test::wait_until([&] { return !process_alive(browser_pid); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
}

TEST(Startup, BetaChannelIsLogged) {
  if (!have_chromium()) GTEST_SKIP() << "chromium missing";
  Host host({}, R"({"channel":"beta"})");
  ASSERT_TRUE(host.proc);
  ASSERT_TRUE(host.wait_line("[tellvane_windows][INFO][v0.27.0-build.58] Tellvane desktop iniciado (canal beta)"));
}

// The browser's PID has to be read while its line is available, since the test later checks that
// this process ended along with the host.
TEST(Startup, TrayFailureEndsStartUpWithCrashRecord) {
  if (!have_chromium()) GTEST_SKIP() << "chromium missing";
  Host host(Host::Env{{"TELLVANE_TEST_FAIL_TRAY", "1"}});
  ASSERT_TRUE(host.proc);
  ASSERT_TRUE(host.wait_line("Navegador do WebView2: PID "));
  pid_t browser_pid = host.browser_pid();
  auto code = host.proc->wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 101);
  // The window was created before the tray failed; the browser is gone with the host.
  EXPECT_TRUE(tv::test::wait_until([&] { return !process_alive(browser_pid); }, 3s));
  std::string record = tv::test::read_file(host.data_dir() / "last-panic.json");
  // Parsing with exceptions off turns a missing or broken record into a discarded value, so the
  // next check fails and prints the text instead of throwing.
  auto j = nlohmann::json::parse(record, nullptr, false);
  ASSERT_TRUE(j.is_object()) << record;
  EXPECT_EQ(j.value("message", ""),
            "Failed to setup app: error encountered during setup hook: falha ao criar o ícone da bandeja");
  EXPECT_EQ(host.index_of("Tellvane desktop encerrado"), size_t(-1));
}

TEST(Startup, AudioServerFailureIsLoggedAndStartUpGoesOn) {
  if (!have_chromium()) GTEST_SKIP() << "chromium missing";
  Host host(Host::Env{{"TELLVANE_TEST_FAIL_AUDIO", "1"}});
  ASSERT_TRUE(host.proc);
  auto line = host.wait_line("Falha ao subir WebSocket de áudio: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("[tellvane_windows][ERROR]"), std::string::npos) << *line;
  // An empty result means that the host did not exit within 1.5 s of logging the error.
  EXPECT_FALSE(host.proc->wait(1500ms));
  EXPECT_TRUE(host.proc->running());
}

TEST(Startup, ABrowserThatCannotOpenItsWindowEndsTheHostSayingWhy) {
  if (!have_chromium()) GTEST_SKIP() << "chromium missing";
  // A second client's runtime folder with the first one's relative Wayland name, and no X server.
  Host host(Host::Env{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}});
  ASSERT_TRUE(host.proc);
  auto code = host.proc->wait(20s);
  ASSERT_TRUE(code) << "the host kept running without a window";
  EXPECT_EQ(*code, 101);
  // The process has ended, but its output is still waiting in the pipe. It must be collected
  // before index_of can find anything; the first read without a line ends the loop.
  for (;;) {
    auto l = host.proc->read_stdout_line(100ms);
    if (!l) break;
    host.lines.push_back(*l);
  }
  EXPECT_NE(host.index_of("[tellvane_windows::webview][INFO][v0.27.0-build.58] Sessão gráfica: nenhuma"), size_t(-1));
  size_t gone = host.index_of(
      "[tellvane_windows][ERROR][v0.27.0-build.58] O navegador encerrou ao iniciar (código 1) e o "
      "Tellvane vai fechar: ");
  ASSERT_NE(gone, size_t(-1));
  // The browser's own words: it found no display.
  EXPECT_NE(host.lines[gone].find("The platform failed to initialize"), std::string::npos) << host.lines[gone];
  EXPECT_GT(host.index_of("Tellvane desktop encerrado"), gone);
  // The exit code is 101 as in the tray failure, but this is an orderly end with a logged reason,
  // so no crash record is left.
  EXPECT_FALSE(fs::exists(host.data_dir() / "last-panic.json"));
}

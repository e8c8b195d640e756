// The updater end to end: the background checker, the click and the next start, against a
// scripted feed on 127.0.0.1 with installers signed by Debian's minisign.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "update/update.h"
#include "update_fixtures/fixtures.h"

using namespace tv::update;
using namespace std::chrono_literals;
using tv::log::Level;
using tv::test::read_file;
using tv::test::wait_until;
using tv::test::write_file;
using tv::update::fixtures::FeedServer;
using tv::update::fixtures::Harness;
using tv::update::fixtures::MinisignKey;

namespace {

const std::string kStable = "/stable/latest.json";
// The version these tests expect a Harness to report as running; the expected log lines and
// attempt records are built on it.
const std::string kRunning = "0.27.0-build.58";

// One key, one scripted server and a folder that outlives the installers' runs. The installers are
// real scripts in separate processes, so the tests learn what they did from the files they leave
// under `out`.
struct Rig {
  MinisignKey key;
  FeedServer server;
  tv::test::TempDir out{"tv-upd-out"};  // what the installers record
  nlohmann::json routes = nlohmann::json::object();

  void route(const std::string& path, nlohmann::json r) {
    routes[path] = std::move(r);
    server.set_routes(routes);
  }
  std::filesystem::path out_dir(const std::string& version) {
    auto d = out.path() / version;
    std::filesystem::create_directories(d);
    return d;
  }
  // An installer script for `version`, padded to about 100 KB.
  std::string installer(const std::string& version, bool wait_for_pid = false) {
    // The padding is a shell comment, so it changes the size but not what the script does. At 4096
    // bytes a chunk it makes about 26 chunks, roughly 1 s at 40 ms each, which leaves room for
    // several progress samples. Calling this also creates the folder that the script records into.
    return fixtures::installer_script(out_dir(version), wait_for_pid) + "# " + std::string(100 * 1024, 'p') + "\n";
  }
  // Serves `bytes` at /dl/<version> in slow chunks and returns the feed naming it.
  std::string release(const std::string& version, const std::string& bytes, const MinisignKey& signer,
                      nlohmann::json notes = nullptr, int delay_ms = 40) {
    auto file = server.dir() / ("installer-" + version);
    write_file(file, bytes);
    route("/dl/" + version, {{"body_file", file.string()}, {"chunk", 4096}, {"delay_ms", delay_ms}});
    return fixtures::feed_json(version, server.base() + "/dl/" + version, signer.sign_base64(bytes), notes);
  }
  std::string release(const std::string& version, const std::string& bytes) { return release(version, bytes, key); }
  // Describes an update as if it had been downloaded already, with a valid signature. It adds no
  // route for the installer, so a test that installs it has to get by with the bytes in memory.
  AvailableUpdate held(const std::string& version, const std::string& bytes) {
    return {version, std::nullopt, server.base() + "/dl/" + version, key.sign_base64(bytes), kRunning};
  }
  // The installer runs on its own after update_install returns, so its end is awaited by polling
  // for the `done` file.
  bool installer_done(const std::string& version, std::chrono::milliseconds t = 10s) {
    return wait_until([&] { return std::filesystem::exists(out.path() / version / "done"); }, t);
  }
  std::string recorded(const std::string& version, const char* what) { return read_file(out.path() / version / what); }
};

// Gives phase, version and progress on one line, such as `downloading 0.28.0 0.0`. A missing
// version prints as a hyphen, and the dump keeps 1.0 apart from 1 and null.
std::string status_of(const nlohmann::ordered_json& s) {
  return s["phase"].get<std::string>() + " " + (s["version"].is_null() ? "-" : s["version"].get<std::string>()) + " " +
         s["progress"].dump();
}

std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A failed ASSERT in here leaves this helper only; the calling test goes on.
void expect_started_installer(Rig& rig, Harness& h, const std::string& version) {
  ASSERT_TRUE(rig.installer_done(version)) << version;
  // The Harness records the requested exit instead of ending the process, so exactly one exit with
  // code 0 can be checked.
  EXPECT_EQ(h.exits, std::vector<int>{0});
  EXPECT_EQ(rig.recorded(version, "args"), "--passive\n--wait-pid\n" + std::to_string(::getpid()) + "\n");
  // A session leader's session id equals its process id. The installer has to outlive the app, so
  // it must not stay in the app's session.
  EXPECT_EQ(rig.recorded(version, "sid"), rig.recorded(version, "pid"));  // its own session
  EXPECT_EQ(read_file(h.data.path() / "update-attempt.json"),
            R"({"version":")" + version + R"(","from":")" + kRunning + R"("})");
}

}  // namespace

// Follows one update through three lives of the app: the start that downloads and installs it, a
// start on the new version, and a start still on the old one. The later starts reuse the data
// folder of the first, which is how the attempt record reaches them.
TEST(UpdateEndToEnd, CheckerDownloadsClickInstallsNextStartReports) {
  Rig rig;
  const std::string bytes = rig.installer("0.28.0");
  rig.route(kStable, {{"body", rig.release("0.28.0", bytes, rig.key, "\n# Novidades\n- mais rápido\n")}});
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  // A descriptor without close-on-exec must not reach the installer.
  auto marker = rig.out.path() / "inherited-marker";
  write_file(marker, "m");
  // Opened without O_CLOEXEC on purpose, so a plain fork and exec would pass it on. It stays open
  // until the installer has listed its descriptors.
  int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  {
    UpdateChecker checker(h.app);
    ASSERT_TRUE(wait_until([&] { return h.state.snapshot().phase == UpdatePhase::Ready; }, 15s));
    auto ev = h.events();
    // At least four: the idle first pass, the download start, one sample and ready.
    ASSERT_GE(ev.size(), 4u);
    // The whole document is compared as text, which also fixes the key order and requires that
    // absent values are sent as null instead of being left out.
    EXPECT_EQ(ev[0].status.dump(),
              R"({"phase":"idle","currentVersion":"0.27.0-build.58","version":null,"progress":null,"notes":null,)"
              R"("failedVersion":null,"installedVersion":null,"previousVersion":null})");
    EXPECT_EQ(status_of(ev[1].status), "downloading 0.28.0 0.0");
    // Leaves out the last event, `ready`, because it is published as soon as the download is
    // stored and does not wait for the 250 ms between samples.
    for (size_t i = 2; i + 1 < ev.size(); ++i) {
      EXPECT_EQ(ev[i].status["phase"], "downloading");
      EXPECT_GE(ev[i].at - ev[i - 1].at, 250ms);
    }
    EXPECT_EQ(status_of(ev.back().status), "ready 0.28.0 1.0");
    EXPECT_EQ(ev.back().status["notes"], "\n# Novidades\n- mais rápido\n");
    EXPECT_TRUE(h.has_log(Level::Info, "Atualização encontrada: 0.27.0-build.58 -> 0.28.0, baixando..."));
    EXPECT_TRUE(h.has_log(Level::Info, "Atualização 0.28.0 baixada, esperando o clique em Atualizar"));
    EXPECT_TRUE(leftovers(h.tmp.path()).empty());  // nothing written before the click

    size_t before = h.events().size();
    auto r = update_install(h.app);
    ASSERT_TRUE(r) << r.error();
    expect_started_installer(rig, h, "0.28.0");
    EXPECT_EQ(rig.server.count(kStable), 2);  // the click re-checked the feed
    auto after = h.events();
    // The click publishes `installing` at once and again when the version to install is settled.
    // Here the re-check finds the same version, so both look alike.
    ASSERT_EQ(after.size(), before + 2);
    EXPECT_EQ(status_of(after[before].status), "installing 0.28.0 1.0");
    EXPECT_EQ(status_of(after[before + 1].status), "installing 0.28.0 1.0");
    EXPECT_TRUE(h.has_log(Level::Info, "Instalando a atualização 0.27.0-build.58 -> 0.28.0 (clique em Atualizar)"));
  }
  auto fds = rig.recorded("0.28.0", "fds");
  EXPECT_EQ(fds.find(marker.string()), std::string::npos) << fds;
  // The first descriptor listed points to /dev/null, so the installer does not share the app's
  // input.
  EXPECT_EQ(fds.substr(0, fds.find('\n')), "/dev/null");
  ::close(leaked);
  auto left = leftovers(h.tmp.path());
  // The installer runs from this folder, so it cannot be removed by the start that launched it;
  // the next start sweeps it.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("Tellvane-0.28.0-updater-", 0), 0u) << left[0];
  struct stat st;
  // lstat does not follow links, so the mode is that of the entry itself. 0700 keeps other users
  // from reading or replacing the installer.
  ASSERT_EQ(::lstat((h.tmp.path() / left[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Kept because the next start deletes the record; the last part of the test writes it back to
  // play a start on the old version.
  const std::string attempt = read_file(h.data.path() / "update-attempt.json");

  // Next start on the new version: installed, the record and the leftover folder gone.
  rig.route(kStable, {{"status", 204}, {"length", "none"}});
  {
    Harness next(rig.server.base(), rig.key.pubkey_setting());
    next.app.package_version = "0.28.0";
    next.app.data_dir = [&]() -> tv::Result<std::filesystem::path> { return h.data.path(); };
    next.app.temp_dir = h.tmp.path();
    UpdateChecker checker(next.app);
    // This line is logged by the feed check, after the first pass has read the record, so its
    // appearance shows the start-up work is done. The feed now answers 204 to keep a new download
    // from adding events.
    ASSERT_TRUE(wait_until([&] { return next.has_log(Level::Info, "Nenhuma atualização disponível"); }, 10s));
    auto ev = next.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status.dump(),
              R"({"phase":"idle","currentVersion":"0.28.0","version":null,"progress":null,"notes":null,)"
              R"("failedVersion":null,"installedVersion":"0.28.0","previousVersion":"0.27.0-build.58"})");
    EXPECT_TRUE(next.has_log(Level::Info, "Atualização para 0.28.0 concluída"));
    EXPECT_FALSE(std::filesystem::exists(h.data.path() / "update-attempt.json"));
    EXPECT_TRUE(leftovers(h.tmp.path()).empty());
  }
  // A start that is still on the old version: the attempt failed.
  write_file(h.data.path() / "update-attempt.json", attempt);
  {
    Harness old(rig.server.base(), rig.key.pubkey_setting());
    old.app.data_dir = [&]() -> tv::Result<std::filesystem::path> { return h.data.path(); };
    UpdateChecker checker(old.app);
    ASSERT_TRUE(wait_until([&] { return old.has_log(Level::Info, "Nenhuma atualização disponível"); }, 10s));
    // The same record leads to the opposite outcome: it names 0.28.0 while 0.27.0-build.58 is
    // running, so the version is reported as failed and not as installed.
    auto s = old.state.snapshot();
    EXPECT_EQ(s.failed_version, "0.28.0");
    EXPECT_EQ(s.previous_version, kRunning);
    EXPECT_FALSE(s.installed_version);
    EXPECT_TRUE(
        old.has_log(Level::Warn, "A atualização para 0.28.0 não foi concluída (o app continua na 0.27.0-build.58)"));
  }
}

// The installer is intact but signed by a key the app does not know. The refusal comes after the
// full download, and the bytes must be dropped before anything is written or offered for a click.
TEST(UpdateEndToEnd, WrongKeyLeavesIdleAndNothingOnDisk) {
  Rig rig;
  MinisignKey other;
  rig.route(kStable, {{"body", rig.release("0.28.0", rig.installer("0.28.0"), other, nullptr, 5)}});
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  {
    UpdateChecker checker(h.app);
    // The sequence of phases is searched, not the current one, because idle is also the state
    // before the download begins.
    ASSERT_TRUE(wait_until([&] { return h.phases().find("downloading,idle") != std::string::npos; }, 10s))
        << h.phases();
  }
  EXPECT_TRUE(h.has_log(Level::Error,
                        "Falha ao baixar a atualização 0.28.0: signature was made with another key (key id mismatch)"));
  auto s = h.state.snapshot();
  EXPECT_EQ(s.phase, UpdatePhase::Idle);
  EXPECT_FALSE(s.version);
  EXPECT_FALSE(s.progress);
  EXPECT_TRUE(leftovers(h.tmp.path()).empty());
  EXPECT_TRUE(leftovers(h.data.path()).empty());
  EXPECT_FALSE(h.state.downloaded);
  // With nothing held, a click is refused instead of fetching the release again, and the missing
  // `args` file shows that no installer ran.
  auto r = update_install(h.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nenhuma atualização pronta");
  EXPECT_FALSE(std::filesystem::exists(rig.out.path() / "0.28.0" / "args"));
}

TEST(UpdateEndToEnd, ChannelIsReadBeforeEveryCheck) {
  Rig rig;
  rig.route("/channels/beta/latest.json", {{"status", 204}, {"length", "none"}});
  rig.route(kStable, {{"status", 500}, {"body", "down"}});
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  h.channel = "beta";
  h.app.check_interval = 200ms;
  // Atomic because the checker's thread reads it through the callback while the test changes it.
  std::atomic<bool> switched{false};
  h.app.channel = [&] { return std::string(switched ? "stable" : "beta"); };
  UpdateChecker checker(h.app);
  // The first check must be over before the switch; otherwise the count of stable requests below
  // could already include one from the new channel.
  ASSERT_TRUE(wait_until([&] { return h.has_log(Level::Info, "Nenhuma atualização disponível"); }, 10s));
  EXPECT_EQ(rig.server.count(kStable), 0);
  switched = true;
  ASSERT_TRUE(wait_until(
      [&] {
        return h.has_log(Level::Error,
                         "Falha ao checar atualização: Feed request failed with status: 500 Internal Server Error");
      },
      10s));
  EXPECT_GE(rig.server.count("/channels/beta/latest.json"), 1);
  EXPECT_EQ(h.events().size(), 1u);  // only the first pass changed the status
}

TEST(UpdateEndToEnd, StalledRecheckAtClickInstallsHeldAfterFiveSeconds) {
  Rig rig;
  const std::string bytes = rig.installer("0.28.0");
  rig.route(kStable, {{"stall_before", 30}});
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  // The server is silent for 30 s and the low-speed limit is now 60 s, so neither can end the
  // re-check within the expected 5 to 7 s. That leaves the click's own limit as the one being
  // measured.
  h.app.feed_limits.low_speed_time = 60s;  // the click's own limit comes first
  mark_update_ready(h.app, rig.held("0.28.0", bytes), bytes);
  auto t0 = SteadyClock::now();
  auto r = update_install(h.app);
  auto took = SteadyClock::now() - t0;
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  EXPECT_TRUE(h.has_log(Level::Warn, "Checagem no clique passou de 5s; instalando a 0.28.0 já baixada"));
  expect_started_installer(rig, h, "0.28.0");
}

// A click does not settle for the held version when the feed names a newer one: it downloads that
// first, with progress shown, and installs it in the same click. The held 0.28.0 must not run at
// all.
TEST(UpdateEndToEnd, ClickFindsNewerReleaseAndInstallsItAfterDownload) {
  Rig rig;
  const std::string held = rig.installer("0.28.0");
  const std::string newer = rig.installer("0.29.0");
  rig.route(kStable, {{"body", rig.release("0.29.0", newer, rig.key, "notas 0.29")}});
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  mark_update_ready(h.app, rig.held("0.28.0", held), held);
  auto r = update_install(h.app);
  ASSERT_TRUE(r) << r.error();
  expect_started_installer(rig, h, "0.29.0");
  EXPECT_FALSE(std::filesystem::exists(rig.out.path() / "0.28.0" / "args"));
  EXPECT_TRUE(h.has_log(Level::Info, "Versão mais nova no clique: 0.28.0 -> 0.29.0, baixando antes de instalar"));
  auto ev = h.events();
  // The fewest possible are ready, installing, the download start, one sample, the stored update
  // and the final installing.
  ASSERT_GE(ev.size(), 6u);
  EXPECT_EQ(status_of(ev[0].status), "ready 0.28.0 1.0");
  EXPECT_EQ(status_of(ev[1].status), "installing 0.28.0 1.0");
  EXPECT_EQ(status_of(ev[2].status), "downloading 0.29.0 0.0");
  // Counted from the end because the number of samples depends on timing.
  EXPECT_EQ(ev[ev.size() - 3].status["phase"], "downloading");
  EXPECT_EQ(status_of(ev[ev.size() - 2].status), "installing 0.29.0 1.0");  // stored while installing
  EXPECT_EQ(ev[ev.size() - 2].status["notes"], "notas 0.29");
  EXPECT_EQ(status_of(ev.back().status), "installing 0.29.0 1.0");
  int waiting = 0;
  for (auto& l : h.logs()) waiting += l.message.find("esperando o clique") != std::string::npos;
  // The line that invites a click would be wrong for an update stored during a click.
  EXPECT_EQ(waiting, 1);  // only the first, held update
}

TEST(UpdateEndToEnd, NewerReleaseFailingAtClickInstallsHeldAndShowsIt) {
  Rig rig;
  const std::string held = rig.installer("0.28.0");
  // No route exists for this installer, so the download ends with a 404 and the signature is not
  // reached.
  rig.route(kStable, {{"body", fixtures::feed_json("0.29.0", rig.server.base() + "/dl/missing", "c2ln")}});
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  mark_update_ready(h.app, rig.held("0.28.0", held), held);
  auto r = update_install(h.app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(h.has_log(Level::Warn,
                        "Falha ao baixar a 0.29.0 no clique (Download request failed with status: 404 Not Found); "
                        "instalando a 0.28.0 já baixada"));
  expect_started_installer(rig, h, "0.28.0");
  auto ev = h.events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(status_of(ev[ev.size() - 2].status), "downloading 0.29.0 0.0");
  // The failed download's version does not stay on screen while the held one installs.
  EXPECT_EQ(status_of(ev.back().status), "installing 0.28.0 1.0");
}

// When the installer cannot start, the app has to stay open and return to `ready` with the bytes
// still held, so that the user can try again.
TEST(UpdateEndToEnd, InstallerThatCannotStartRestoresReady) {
  Rig rig;
  rig.route(kStable, {{"status", 204}, {"length", "none"}});
  // Has neither a script's first line nor an executable header, so exec itself refuses it. It is
  // served as held with a valid signature, which rules out an earlier failure.
  const std::string not_a_program = "\x01\x02 not an executable format";
  struct Case {
    const char* name;
    bool missing_temp;
    std::string error_prefix;
  } cases[] = {
      {"no temporary folder", true, "could not create the installer folder: "},
      {"not an executable", false, "could not start the installer: Exec format error"},
  };
  for (const auto& c : cases) {
    Harness h(rig.server.base(), rig.key.pubkey_setting());
    if (c.missing_temp) h.app.temp_dir = h.tmp.path() / "missing";
    mark_update_ready(h.app, rig.held("0.28.0", not_a_program), not_a_program);
    // The cases share one server, so requests are counted from this starting point.
    int checks = rig.server.count(kStable);
    // The second click shows that the first failure really released everything: a leftover
    // `installing` flag or lost bytes would give another result.
    for (int click = 1; click <= 2; ++click) {
      auto r = update_install(h.app);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
      EXPECT_TRUE(h.has_log(Level::Error, "Falha ao abrir o instalador da atualização: " + r.error())) << c.name;
      EXPECT_EQ(rig.server.count(kStable), checks + click) << c.name;  // every click re-checks
      // A record left here would make the next start report a failed update although no installer
      // had run.
      EXPECT_FALSE(std::filesystem::exists(h.data.path() / "update-attempt.json")) << c.name;
      EXPECT_EQ(status_of(h.events().back().status), "ready 0.28.0 1.0") << c.name;
      EXPECT_TRUE(h.state.downloaded) << c.name;
      EXPECT_FALSE(h.state.installing) << c.name;
      EXPECT_TRUE(h.exits.empty()) << c.name;
      if (!c.missing_temp) {
        // The folder created for the installer is removed again when exec fails.
        EXPECT_TRUE(leftovers(h.tmp.path()).empty()) << c.name;
      }
    }
  }
}

TEST(UpdateEndToEnd, ClickWithNothingHeldChangesNothing) {
  Rig rig;
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  // Sets the downloading state without any bytes held, as during a first download. The click must
  // be refused before it sends a request or touches the status shown.
  start_download_state(h.app, rig.held("0.28.0", "x"));  // a first download still running
  size_t before = h.events().size();
  auto r = update_install(h.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "nenhuma atualização pronta");
  EXPECT_EQ(h.events().size(), before);
  EXPECT_TRUE(h.logs().empty());
  EXPECT_FALSE(h.state.installing);
  EXPECT_EQ(rig.server.requests().size(), 0u);
}

TEST(UpdateEndToEnd, ClickDuringBackgroundReplacementShowsItAndInstallsIt) {
  Rig rig;
  const std::string held = rig.installer("0.28.0");
  const std::string newer = rig.installer("0.29.0");
  // The slower chunks keep the background download going for about 1.5 s, so the click below lands
  // in the middle of it.
  rig.route(kStable, {{"body", rig.release("0.29.0", newer, rig.key, nullptr, 60)}});  // about 1.5 s
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  mark_update_ready(h.app, rig.held("0.28.0", held), held);
  UpdateChecker checker(h.app);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lk(h.state.progress_mu);
        return h.state.progress.has_value();
      },
      10s));
  size_t before = h.events().size();  // the first pass and the held update
  // A background replacement stays hidden: the page keeps showing the held version as ready while
  // the newer one downloads.
  EXPECT_EQ(status_of(h.events().back().status), "ready 0.28.0 1.0");
  auto click = std::async(std::launch::async, [&] { return update_install(h.app); });
  auto r = click.get();
  ASSERT_TRUE(r) << r.error();
  expect_started_installer(rig, h, "0.29.0");
  EXPECT_TRUE(h.has_log(Level::Info, "Versão mais nova que a baixada: 0.28.0 -> 0.29.0, baixando em segundo plano"));
  // The one line belongs to the held update. The replacement was stored while a click was already
  // waiting for it, so it must not ask for another.
  int waiting = 0;
  for (auto& l : h.logs()) waiting += l.message.find("esperando o clique") != std::string::npos;
  EXPECT_EQ(waiting, 1);
  auto ev = h.events();
  // At least four more: installing the held version, a downloading status, the stored replacement
  // and the final installing. The click makes the hidden download visible, which is why
  // `downloading` appears only after it.
  ASSERT_GE(ev.size(), before + 4);
  EXPECT_EQ(status_of(ev[before].status), "installing 0.28.0 1.0");
  EXPECT_EQ(ev[before + 1].status["phase"], "downloading");
  EXPECT_EQ(ev[before + 1].status["version"], "0.29.0");
  EXPECT_EQ(status_of(ev[ev.size() - 2].status), "installing 0.29.0 1.0");
  EXPECT_EQ(status_of(ev.back().status), "installing 0.29.0 1.0");
}

// The exit is real here, so the update runs in a helper process; in the test's own process it
// would end the whole run.
TEST(UpdateEndToEnd, RealExitEndsTheProcessAndTheInstallerWaitsForIt) {
  Rig rig;
  rig.route(kStable, {{"status", 204}, {"length", "none"}});
  // This script also waits for the process id it is given, and writes what it found to `waited`.
  const std::string bytes = rig.installer("0.28.0", true);
  auto file = rig.server.dir() / "held";
  write_file(file, bytes);
  tv::test::TempDir data("tv-upd-data"), tmp("tv-upd-tmp");
  tv::test::Process child({TV_UPDATE_EXIT_HELPER, rig.server.base(), rig.key.pubkey_setting(), file.string(),
                           rig.key.sign_base64(bytes), "0.28.0", data.path().string(), tmp.path().string()});
  child.close_stdin();
  auto rc = child.wait(20s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0);
  std::string out = child.drain_stdout();
  // `flushed` must have been printed before the end and `returned` must not: a successful install
  // ends the process with code 0 instead of returning to its caller.
  EXPECT_NE(out.find("flushed"), std::string::npos) << out;
  EXPECT_EQ(out.find("returned"), std::string::npos) << out;
  ASSERT_TRUE(rig.installer_done("0.28.0"));
  EXPECT_EQ(rig.recorded("0.28.0", "args"), "--passive\n--wait-pid\n" + std::to_string(child.pid()) + "\n");
  EXPECT_EQ(rig.recorded("0.28.0", "waited"), "gone\n");
  EXPECT_EQ(read_file(data.path() / "update-attempt.json"), R"({"version":"0.28.0","from":"0.27.0-build.58"})");
}

TEST(UpdateEndToEnd, BackgroundReplacementKeepsReadyUntilStoredThenSameVersionIsDropped) {
  Rig rig;
  const std::string held = rig.installer("0.28.0");
  const std::string newer = rig.installer("0.29.0");
  rig.route(kStable, {{"body", rig.release("0.29.0", newer, rig.key, "novas notas")}});
  Harness h(rig.server.base(), rig.key.pubkey_setting());
  // Short enough for the checker to come round again several times after the replacement is
  // stored.
  h.app.check_interval = 150ms;
  mark_update_ready(
      h.app, AvailableUpdate{"0.28.0", "velhas", rig.server.base() + "/dl/0.28.0", rig.key.sign_base64(held), kRunning},
      held);
  UpdateChecker checker(h.app);
  // The snapshot's version changes when the replacement is stored, not when its download starts,
  // so this waits for the swap itself.
  ASSERT_TRUE(wait_until([&] { return h.state.snapshot().version == "0.29.0"; }, 10s));
  // Checks run one after another, so a third feed request means that the second check, which found
  // 0.29.0 again, has finished.
  ASSERT_TRUE(wait_until([&] { return rig.server.count(kStable) >= 3; }, 10s));  // two more cycles
  auto ev = h.events();
  ASSERT_EQ(ev.size(), 3u);  // held, first pass, the stored replacement; nothing while it downloaded
  EXPECT_EQ(status_of(ev[1].status), "ready 0.28.0 1.0");
  EXPECT_EQ(status_of(ev[2].status), "ready 0.29.0 1.0");
  EXPECT_EQ(ev[2].status["notes"], "novas notas");
  EXPECT_EQ(rig.server.count("/dl/0.29.0"), 1);  // the same version found again is not fetched
  int lines = 0;
  for (auto& l : h.logs()) lines += l.message.find("0.29.0") != std::string::npos;
  EXPECT_EQ(lines, 2);  // "Versão mais nova ..." and "Atualização 0.29.0 baixada ..." only
}

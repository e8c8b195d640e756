/*
 * Checks the status that the updater shows to the page: its exact JSON text, how the setters
 * change and publish it, and the settings compiled into the app. The setter tests call a setter on
 * a Harness's app, which changes the shared UpdateState and emits the status; the test then reads
 * the recorded events, the log lines or a snapshot of the state. Within one Harness the calls
 * build on each other, because fields that a setter leaves alone carry over into the next event.
 * The JSON is mostly compared as text, so key order and number format count as much as the values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/config.h"
#include "update/update.h"
#include "update/minisign.h"
#include "update_fixtures/fixtures.h"

using namespace tv::update;
using tv::update::fixtures::Harness;

// Unset optional fields are written as null instead of being left out, while currentVersion has no
// null form and starts as an empty string.
TEST(UpdateStatusJson, InitialStatusHasAllKeysInOrder) {
  UpdateState st;
  EXPECT_EQ(update_status(st).dump(),
            R"({"phase":"idle","currentVersion":"","version":null,"progress":null,"notes":null,)"
            R"("failedVersion":null,"installedVersion":null,"previousVersion":null})");
}

// Progress must stay a JSON float, so 0 and 1 keep their ".0". NaN and infinity have no JSON form
// and become null, the same text as an unknown progress.
TEST(UpdateStatusJson, ProgressAndPhases) {
  struct Case {
    UpdatePhase phase;
    std::optional<double> progress;
    const char* phase_text;
    const char* progress_text;
  } cases[] = {
      {UpdatePhase::Downloading, 0.0, "downloading", "0.0"},
      {UpdatePhase::Ready, 1.0, "ready", "1.0"},
      {UpdatePhase::Downloading, std::nullopt, "downloading", "null"},
      {UpdatePhase::Installing, 0.1, "installing", "0.1"},
      {UpdatePhase::Downloading, 1.0 / 3.0, "downloading", "0.3333333333333333"},
      {UpdatePhase::Downloading, 1e-7, "downloading", "1e-07"},
      {UpdatePhase::Downloading, std::numeric_limits<double>::quiet_NaN(), "downloading", "null"},
      {UpdatePhase::Downloading, std::numeric_limits<double>::infinity(), "downloading", "null"},
  };
  for (const auto& c : cases) {
    UpdateStatus s;
    s.phase = c.phase;
    s.current_version = "0.27.0-build.58";
    s.version = "0.28.0";
    s.progress = c.progress;
    s.failed_version = "0.27.1";
    // The full text is rebuilt around the two varying parts, so a moved key or another spelling of
    // the number fails the case.
    std::string want = std::string(R"({"phase":")") + c.phase_text +
                       R"(","currentVersion":"0.27.0-build.58","version":"0.28.0","progress":)" + c.progress_text +
                       R"(,"notes":null,"failedVersion":"0.27.1","installedVersion":null,"previousVersion":null})";
    EXPECT_EQ(status_text(s), want);
    // The progress text reads back to the same value.
    if (c.progress && std::isfinite(*c.progress)) {
      // Exact equality holds because the dump writes enough digits to restore the double, as with
      // 1.0 / 3.0. The guard keeps out the cases whose text is null, on which get<double>() would
      // throw.
      EXPECT_EQ(nlohmann::json::parse(status_text(s))["progress"].get<double>(), *c.progress);
    }
  }
}

// Blank notes count as no notes, but notes with real text are kept untrimmed: "\n\n- Novo\n\n"
// comes back with its line breaks.
TEST(UpdateStatusSetters, NotesAreKeptOnlyWithSomethingButWhiteSpace) {
  struct Case {
    nlohmann::json notes;
    nlohmann::json want;
  } cases[] = {
      {nullptr, nullptr}, {"", nullptr}, {" \n\t\r\n ", nullptr}, {"\n\n- Novo\n\n", "\n\n- Novo\n\n"}, {"x", "x"},
  };
  for (const auto& c : cases) {
    Harness h("http://127.0.0.1:1", "");
    AvailableUpdate u{"0.28.0", c.notes.is_null() ? std::nullopt : std::optional(c.notes.get<std::string>()), "u", "s",
                      "0.27.0-build.58"};
    mark_update_ready(h.app, u, "bytes");
    auto ev = h.events();
    // Must stop the test here on failure, since the next lines index ev[0].
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].status["notes"], c.want);
    EXPECT_EQ(ev[0].status["phase"], "ready");
    // Comparing the dump tells the float 1.0 from an integer 1, which would compare equal as a
    // JSON value.
    EXPECT_EQ(ev[0].status["progress"].dump(), "1.0");
    EXPECT_TRUE(h.has_log(tv::log::Level::Info, "Atualização 0.28.0 baixada, esperando o clique em Atualizar"));
  }
}

// The nine calls below give nine events, one each and in the same order. Each expected line
// depends on what the calls before it left behind, so moving a call changes the lines after it.
TEST(UpdateStatusSetters, EachSetterEmitsTheWholeStatus) {
  Harness h("http://127.0.0.1:1", "");
  // With the flag false, the first version of the pair becomes failedVersion and the second
  // previousVersion. No later call here touches them, which is why each expected line can end in
  // the same tail.
  apply_attempt_outcome(h.app, AttemptOutcome{{"0.27.1", "0.27.0"}, false}, "0.27.0-build.58");
  // The update already carries notes here, yet the downloading status shows null; they appear once
  // mark_update_ready runs.
  start_download_state(h.app, AvailableUpdate{"0.28.0", "notes", "u", "s", "0.27.0-build.58"});
  publish_progress(h.app, 0.5);
  publish_progress(h.app, std::nullopt);
  mark_update_ready(h.app, AvailableUpdate{"0.28.0", "notes", "u", "s", "0.27.0-build.58"}, "b");
  reset_update_state(h.app);
  // Switches to version 0.29.0 at 0.25 without touching the notes, so those of 0.28.0 are still
  // there in the expected event.
  show_inflight_download(h.app, DownloadProgress{"0.29.0", 0.25});
  set_phase_installing(h.app);
  h.app.state.installing = true;  // a completed download while installing keeps the phase
  // Progress goes to 1.0 and the old notes are cleared to null, but the phase stays "installing"
  // and no waiting message is logged.
  mark_update_ready(h.app, AvailableUpdate{"0.29.0", std::nullopt, "u", "s", "0.27.0-build.58"}, "b");

  std::vector<std::string> got;
  for (auto& e : h.events()) got.push_back(e.status.dump());
  const std::string tail = R"(,"failedVersion":"0.27.1","installedVersion":null,"previousVersion":"0.27.0"})";
  std::vector<std::string> want = {
      R"({"phase":"idle","currentVersion":"0.27.0-build.58","version":null,"progress":null,"notes":null)" + tail,
      R"({"phase":"downloading","currentVersion":"0.27.0-build.58","version":"0.28.0","progress":0.0,"notes":null)" +
          tail,
      R"({"phase":"downloading","currentVersion":"0.27.0-build.58","version":"0.28.0","progress":0.5,"notes":null)" +
          tail,
      R"({"phase":"downloading","currentVersion":"0.27.0-build.58","version":"0.28.0","progress":null,"notes":null)" +
          tail,
      R"({"phase":"ready","currentVersion":"0.27.0-build.58","version":"0.28.0","progress":1.0,"notes":"notes")" + tail,
      // reset keeps notes and the attempt fields
      R"({"phase":"idle","currentVersion":"0.27.0-build.58","version":null,"progress":null,"notes":"notes")" + tail,
      R"({"phase":"downloading","currentVersion":"0.27.0-build.58","version":"0.29.0","progress":0.25,"notes":"notes")" +
          tail,
      R"({"phase":"installing","currentVersion":"0.27.0-build.58","version":"0.29.0","progress":0.25,"notes":"notes")" +
          tail,
      R"({"phase":"installing","currentVersion":"0.27.0-build.58","version":"0.29.0","progress":1.0,"notes":null)" +
          tail,
  };
  EXPECT_EQ(got, want);
  // Only the first mark_update_ready logged its waiting message.
  int waiting = 0;
  // Adds 1 for each log line that contains the phrase, since the comparison yields a bool.
  for (auto& l : h.logs()) waiting += l.message.find("esperando o clique") != std::string::npos;
  EXPECT_EQ(waiting, 1);
  // The last event and a fresh read of the state must agree, so the emitted status is the one
  // stored.
  EXPECT_EQ(update_status(h.state).dump(), got.back());
}

// The flag picks the field for the first version: true sets installed_version, false sets
// failed_version, and the other stays unset. The second version goes to previous_version either
// way.
TEST(UpdateStatusSetters, AttemptOutcomeSetsTheRightFields) {
  Harness a("http://127.0.0.1:1", ""), b("http://127.0.0.1:1", ""), c("http://127.0.0.1:1", "");
  apply_attempt_outcome(a.app, AttemptOutcome{{"0.27.0-build.58", "0.26.0"}, true}, "0.27.0-build.58");
  apply_attempt_outcome(b.app, AttemptOutcome{{"0.28.0", "0.27.0-build.58"}, false}, "0.27.0-build.58");
  apply_attempt_outcome(c.app, std::nullopt, "0.27.0-build.58");
  auto sa = a.state.snapshot(), sb = b.state.snapshot(), sc = c.state.snapshot();
  EXPECT_EQ(sa.installed_version, "0.27.0-build.58");
  EXPECT_EQ(sa.previous_version, "0.26.0");
  EXPECT_FALSE(sa.failed_version);
  EXPECT_EQ(sb.failed_version, "0.28.0");
  EXPECT_EQ(sb.previous_version, "0.27.0-build.58");
  EXPECT_FALSE(sb.installed_version);
  // Without an outcome, the current version is the one field that differs from a default
  // UpdateStatus.
  UpdateStatus want;
  want.current_version = "0.27.0-build.58";
  EXPECT_EQ(sc, want);
}

// An exception from the sink must not leave publish_progress, and the new progress must be stored
// all the same.
TEST(UpdateStatusSetters, FailingSinkIsIgnored) {
  Harness h("http://127.0.0.1:1", "");
  h.app.emit = [](const std::string&, const nlohmann::ordered_json&) { throw std::runtime_error("page gone"); };
  publish_progress(h.app, 0.5);
  EXPECT_EQ(h.state.snapshot().progress, 0.5);
}

TEST(UpdateConfiguredApp, TakesTheCompiledInSettings) {
  UpdateState st;
  UpdateApp app = configured_update_app(st);
  EXPECT_EQ(app.package_version, "0.27.0-build.58");
  EXPECT_EQ(app.product_name, "Tellvane");
  EXPECT_EQ(app.install_mode, "passive");
  EXPECT_EQ(app.pubkey.size(), 152u);
  EXPECT_TRUE(minisign::parse_public_key_setting(app.pubkey));
  // The feed address built from the release base has to equal the one from the shell's config; the
  // two come from separate functions and could drift apart.
  EXPECT_EQ(channel_feed_url(app.release_base, "stable"), tv::config::stable_feed_url());
  EXPECT_TRUE(build_channel_updater(app));
  EXPECT_EQ(app.channel(), "stable");  // the channel in force before any is loaded
}

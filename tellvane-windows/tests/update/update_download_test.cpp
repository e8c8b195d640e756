/*
 * Checks how a release is found in the feed and how its installer is fetched, verified and
 * reported while it arrives. A test scripts routes on a local server, points a Harness at it, and
 * calls check_for_update or download_update on its own thread. It then inspects the returned value
 * or error text, the events published to the page and the shared state. Progress lives in that
 * state under progress_mu, so a second thread can watch it while the download blocks the first.
 * The sampler that paces progress is also tested alone, with made-up times.
 */
#include <gtest/gtest.h>

#include <thread>

#include "update/update.h"
#include "update_fixtures/fixtures.h"

using namespace tv::update;
using namespace std::chrono_literals;
using tv::update::fixtures::FeedServer;
using tv::update::fixtures::Harness;
using tv::update::fixtures::MinisignKey;

// A sample is due once 250 ms have passed since the last one, or since the start. In the first
// case 300 of 1000 bytes are in at 250 ms, giving 0.3; 499 ms is 249 ms later and gives nothing;
// 500 ms gives 0.6. The bytes of skipped steps still count.
TEST(UpdateProgressSampler, AtMostOneSamplePer250ms) {
  using std::nullopt;
  const auto t0 = SteadyClock::time_point{} + 1000s;
  struct Step {
    int at_ms;
    size_t len;
    // Two levels of optional: the outer one is empty when no sample is due, the inner one when a
    // sample is due but the total is unknown or zero, so no fraction can be given.
    std::optional<std::optional<double>> sample;
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> total;
    std::vector<Step> steps;
  } cases[] = {
      {"with total",
       1000,
       {{0, 100, nullopt},
        {249, 100, nullopt},
        {250, 100, 0.3},
        {400, 100, nullopt},
        {499, 100, nullopt},
        {500, 100, 0.6},
        {1750, 100, 0.7}}},
      {"whole seconds count", 100, {{1000, 10, 0.1}, {2001, 10, 0.2}}},
      {"no total", nullopt, {{300, 10, std::optional<double>{}}, {600, 10, std::optional<double>{}}}},
      {"total zero", 0, {{300, 10, std::optional<double>{}}}},
      {"longer than stated", 100, {{300, 80, 0.8}, {600, 80, 1.0}, {900, 80, 1.0}}},
      {"done within 250 ms", 100, {{10, 50, nullopt}, {200, 50, nullopt}}},
  };
  for (const auto& c : cases) {
    // The step times are offsets from t0 handed in by the test, so no real waiting is involved. In
    // `whole seconds count` the second step comes 1001 ms after the first, which would look like 1
    // ms if just the millisecond part were compared. In `longer than stated` 160 of 100 bytes is
    // capped at 1.0.
    ProgressSampler s(t0);
    s.set_total(c.total);
    for (const auto& st : c.steps) {
      auto got = s.add(st.len, t0 + std::chrono::milliseconds(st.at_ms));
      EXPECT_EQ(got, st.sample) << c.name << " at " << st.at_ms;
    }
  }
}

namespace {

// A server with one signed 200 KiB installer. The members are initialised in the order they are
// declared, and later ones use earlier ones: the signature needs the key and the installer, the
// file path needs the server. Reordering them would break that.
struct Served {
  MinisignKey key;
  FeedServer server;
  std::string installer = std::string(200 * 1024, 'i');
  std::string sig_b64 = key.sign_base64(installer);
  std::filesystem::path file = server.dir() / "installer.bin";
  Served() { tv::test::write_file(file, installer); }
  // The signature is that of the installer whatever the path, so a route that serves other bytes
  // could not pass verification.
  AvailableUpdate update(const std::string& path = "/dl/installer") {
    return {"0.28.0", "notas", server.base() + path, sig_b64, "0.27.0-build.58"};
  }
  // Adds to the table kept here and hands over the full table, so routes set earlier stay in it.
  void route(const std::string& path, nlohmann::json r) {
    routes[path] = std::move(r);
    server.set_routes(routes);
  }
  nlohmann::json routes = nlohmann::json::object();
};

}  // namespace

TEST(UpdateDownload, SlowChunksArePublishedAtMostEvery250ms) {
  Served s;
  s.route("/dl/installer", {{"body_file", s.file.string()}, {"chunk", 8192}, {"delay_ms", 40}});
  Harness h(s.server.base(), s.key.pubkey_setting());
  std::atomic<bool> seen_progress{false};
  // download_update blocks this thread, so another one has to look at the state while the download
  // runs. Its wait ends after 5 s at the latest, which keeps the join below from hanging when no
  // progress shows up.
  std::thread watch([&] {
    tv::test::wait_until(
        [&] {
          std::lock_guard lk(h.state.progress_mu);
          if (h.state.progress && h.state.progress->version == "0.28.0") seen_progress = true;
          return seen_progress.load();
        },
        5s);
  });
  // The last argument turns publishing on. With false the shared state is still updated, but no
  // events are sent.
  auto r = download_update(h.app, s.update(), true);
  watch.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, s.installer);
  EXPECT_TRUE(seen_progress);
  // Read without the lock: the watching thread has been joined and the download has returned.
  EXPECT_FALSE(h.state.progress);
  EXPECT_FALSE(h.state.publishing);

  auto ev = h.events();
  ASSERT_GE(ev.size(), 3u);  // 25 chunks * 40 ms: about 1 s, so two samples at least
  EXPECT_EQ(ev[0].status["phase"], "downloading");
  EXPECT_EQ(ev[0].status["version"], "0.28.0");
  // Comparing the dumped text pins a floating-point zero; an integer 0 or a null would print
  // differently.
  EXPECT_EQ(ev[0].status["progress"].dump(), "0.0");
  double last = 0;
  // Starts at 1 because the first event is the 0.0 published at the start. The gap is also checked
  // between that event and the first sample, and progress has to rise strictly.
  for (size_t i = 1; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].status["phase"], "downloading");
    double p = ev[i].status["progress"].get<double>();
    EXPECT_GT(p, last);
    EXPECT_LE(p, 1.0);
    last = p;
    EXPECT_GE(ev[i].at - ev[i - 1].at, 250ms) << "sample " << i;
  }

  auto reqs = s.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.value("accept", ""), "application/octet-stream");
  // No compressed transfer is asked for, so the stated length counts the same bytes that are added
  // up for progress and checked against the signature.
  EXPECT_FALSE(reqs[0].headers.contains("accept-encoding"));
  EXPECT_NE(reqs[0].headers.value("user-agent", "").find("0.27.0-build.58"), std::string::npos);
}

// The length is an unsigned 64-bit number with an optional plus sign. Text that is empty,
// negative, has a space inside or goes past 18446744073709551615 counts as no length at all,
// rather than as zero or a cut-off value.
TEST(UpdateDownload, ContentLengthAndRedirects) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"123", 123},
      {"+5", 5},
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tv::http::parse_content_length(c.text), c.want) << c.text;

  // The status and length of the final response count, not those of a redirect.
  Served s;
  // The redirect carries a body of its own; it must not end up in the installer or in the
  // progress. The Location is relative, so it has to be resolved against the server's address.
  s.route("/dl/moved", {{"status", 302}, {"headers", {{"Location", "/dl/installer"}}}, {"body", "moved"}});
  s.route("/dl/installer", {{"body_file", s.file.string()}});
  Harness h(s.server.base(), s.key.pubkey_setting());
  auto r = download_update(h.app, s.update("/dl/moved"), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, s.installer);
  EXPECT_EQ(s.server.count("/dl/installer"), 1);
}

TEST(UpdateDownload, UnknownLengthGivesNullProgressAndFastDownloadNoSample) {
  Served s;
  // 200 KiB in 16 KiB chunks is 13 chunks, at 60 ms each roughly 0.8 s, which is long enough for a
  // sample to fall due.
  s.route("/dl/nolength", {{"body_file", s.file.string()}, {"length", "none"}, {"chunk", 16384}, {"delay_ms", 60}});
  s.route("/dl/fast", {{"body_file", s.file.string()}});
  {
    Harness h(s.server.base(), s.key.pubkey_setting());
    auto r = download_update(h.app, s.update("/dl/nolength"), true);
    ASSERT_TRUE(r) << r.error();
    auto ev = h.events();
    ASSERT_GE(ev.size(), 2u);
    for (size_t i = 1; i < ev.size(); ++i) {
      EXPECT_EQ(ev[i].status["phase"], "downloading");
      EXPECT_TRUE(ev[i].status["progress"].is_null());
    }
  }
  {
    Harness h(s.server.base(), s.key.pubkey_setting());
    auto r = download_update(h.app, s.update("/dl/fast"), true);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(h.events().size(), 1u);  // only the start at 0.0
    // A download shorter than 250 ms yields no sample, so the jump from 0.0 to 1.0 comes from
    // marking the update ready.
    mark_update_ready(h.app, s.update("/dl/fast"), *r);
    EXPECT_EQ(h.events().back().status["progress"].dump(), "1.0");
  }
}

TEST(UpdateDownload, UnpublishedDownloadChangesNoStatusUntilInstallAsksForIt) {
  Served s;
  s.route("/dl/installer", {{"body_file", s.file.string()}, {"chunk", 8192}, {"delay_ms", 40}});
  Harness h(s.server.base(), s.key.pubkey_setting());
  std::optional<double> mid;
  std::thread watch([&] {
    tv::test::wait_until(
        [&] {
          std::lock_guard lk(h.state.progress_mu);
          // Both the entry and its fraction may be missing, and the start value 0 does not count,
          // so `mid` is set only after bytes have arrived.
          if (h.state.progress && h.state.progress->progress && *h.state.progress->progress > 0)
            mid = h.state.progress->progress;
          return mid.has_value();
        },
        5s);
  });
  auto r = download_update(h.app, s.update(), false);
  watch.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(mid.has_value());     // the state followed the download...
  EXPECT_TRUE(h.events().empty());  // ...while the page saw nothing
}

// Each failure has to return an error text within 10 s and clear the progress, whether it comes
// from the HTTP status, the transport, the size limit or the signature.
TEST(UpdateDownload, FailuresLeaveNoProgressAndReturnText) {
  Served s;
  MinisignKey other;
  std::string big(300 * 1024, 'b');
  tv::test::write_file(s.server.dir() / "big.bin", big);
  s.route("/dl/500", {{"status", 500}, {"body", "oops"}});
  s.route("/dl/teapot", {{"status", 418}});
  // The server sends part of the body and then goes quiet; the one-second low-speed limit set
  // below is what ends this download.
  s.route("/dl/stall", {{"body_file", s.file.string()}, {"stall_after", 1000}});
  // No length is stated, so the excess can be noticed only while receiving: the 300 KiB body
  // passes the limit of 256 KiB, that is 262144 bytes. The ordinary 200 KiB installer stays under
  // it.
  s.route("/dl/big", {{"body_file", (s.server.dir() / "big.bin").string()}, {"length", "none"}});
  s.route("/dl/installer", {{"body_file", s.file.string()}});
  struct Case {
    const char* name;
    std::string path;
    std::string pubkey;
    std::string want_prefix;
  } cases[] = {
      {"404", "/dl/missing", s.key.pubkey_setting(), "Download request failed with status: 404 Not Found"},
      {"500", "/dl/500", s.key.pubkey_setting(), "Download request failed with status: 500 Internal Server Error"},
      {"418", "/dl/teapot", s.key.pubkey_setting(), "Download request failed with status: 418 I'm a teapot"},
      {"stall", "/dl/stall", s.key.pubkey_setting(), "download failed: "},
      {"endless", "/dl/big", s.key.pubkey_setting(),
       "download failed: response exceeds the maximum size of 262144 bytes"},
      {"other key", "/dl/installer", other.pubkey_setting(), "signature was made with another key"},
      {"refused", "", s.key.pubkey_setting(), "download failed: "},
  };
  for (const auto& c : cases) {
    Harness h(s.server.base(), c.pubkey);
    h.app.download_limits.low_speed_time = 1s;
    h.app.download_limits.max_bytes = 256 * 1024;
    AvailableUpdate u = s.update(c.path);
    // An empty path marks the case that needs an address outside the test server, on a port where
    // the connection is expected to be refused.
    if (c.path.empty()) u.url = "http://127.0.0.1:1/x";
    auto t0 = SteadyClock::now();
    auto r = download_update(h.app, u, true);
    ASSERT_FALSE(r) << c.name;
    // Compared as a prefix because the text after `download failed: ` comes from the transport and
    // can vary.
    EXPECT_EQ(r.error().rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.error();
    EXPECT_LT(SteadyClock::now() - t0, 10s) << c.name;
    EXPECT_FALSE(h.state.progress) << c.name;
    EXPECT_FALSE(h.state.publishing) << c.name;
    // The status keeps what the start showed; the caller decides.
    EXPECT_EQ(h.state.snapshot().phase, UpdatePhase::Downloading) << c.name;
  }
}

// Versions are ordered by semantic versioning, where a release ranks above its own pre-releases:
// with 0.27.0-build.58 running, 0.27.0 is an update, while the same version and 0.26.9 are not. A
// document that is malformed, ambiguous or lacks this platform is an error, not a quiet
// `no_update`.
TEST(UpdateFeedCheck, ResultsOfTheFeed) {
  Served s;
  const std::string stable = "/stable/latest.json";
  struct Case {
    const char* name;
    nlohmann::json route;
    CheckResult::Kind kind;
    std::string text;  // error prefix, or the found version
  } cases[] = {
      {"204", {{"status", 204}, {"length", "none"}}, CheckResult::Kind::no_update, ""},
      {"500",
       {{"status", 500}, {"body", "x"}},
       CheckResult::Kind::error,
       "Feed request failed with status: 500 Internal Server Error"},
      {"newer",
       {{"body", fixtures::feed_json("0.28.0", "http://x/i", "sig", "n")}},
       CheckResult::Kind::update,
       "0.28.0"},
      {"release of the running pre-release",
       {{"body", fixtures::feed_json("0.27.0", "http://x/i", "sig")}},
       CheckResult::Kind::update,
       "0.27.0"},
      {"same",
       {{"body", fixtures::feed_json("0.27.0-build.58", "http://x/i", "sig")}},
       CheckResult::Kind::no_update,
       ""},
      {"older", {{"body", fixtures::feed_json("0.26.9", "http://x/i", "sig")}}, CheckResult::Kind::no_update, ""},
      {"not json", {{"body", "<html>"}}, CheckResult::Kind::error, "feed document unreadable"},
      {"duplicate key",
       {{"body", R"({"version":"0.28.0","version":"0.29.0","platforms":{}})"}},
       CheckResult::Kind::error,
       "feed document unreadable: duplicate field"},
      {"bad version",
       {{"body", fixtures::feed_json("v0.28.0", "http://x/i", "sig")}},
       CheckResult::Kind::error,
       "feed document unreadable: `version` is not a semantic version"},
      {"no platform",
       {{"body", R"({"version":"0.28.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"}},
       CheckResult::Kind::error,
       "the feed names no installer for platform linux-x86_64"},
      {"no signature",
       {{"body", R"({"version":"0.28.0","platforms":{"linux-x86_64":{"url":"http://x/i"}}})"}},
       CheckResult::Kind::error,
       "feed document unreadable: missing `signature`"},
      {"endless",
       {{"body", std::string(2 * 1024 * 1024, ' ')}, {"length", "none"}},
       CheckResult::Kind::error,
       "feed request failed: response exceeds the maximum size"},
      {"stall", {{"stall_before", 30}}, CheckResult::Kind::error, "feed request failed: "},
  };
  for (const auto& c : cases) {
    // The cases share one server, so each replaces the stable route before its own Harness asks
    // for it.
    s.route(stable, c.route);
    Harness h(s.server.base(), s.key.pubkey_setting());
    // Ends the `stall` case, in which the server would otherwise hold back its answer far longer
    // than the test allows.
    h.app.feed_limits.low_speed_time = 1s;
    auto t0 = SteadyClock::now();
    auto r = check_for_update(h.app);
    EXPECT_LT(SteadyClock::now() - t0, 10s) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.error;
    if (c.kind == CheckResult::Kind::update) {
      ASSERT_TRUE(r.update) << c.name;
      EXPECT_EQ(r.update->version, c.text);
      EXPECT_EQ(r.update->url, "http://x/i");
      EXPECT_EQ(r.update->signature, "sig");
      EXPECT_EQ(r.update->current_version, "0.27.0-build.58");
    } else if (c.kind == CheckResult::Kind::error) {
      EXPECT_EQ(r.error.rfind(c.text, 0), 0u) << c.name << ": " << r.error;
    }
    // The check only returns its result; showing it on the page and logging it are left to the
    // caller.
    EXPECT_TRUE(h.events().empty());
    EXPECT_TRUE(h.logs().empty());
  }
}

TEST(UpdateFeedCheck, ChannelPathsTimeLimitAndBadAddresses) {
  Served s;
  s.route("/channels/beta/latest.json", {{"status", 204}, {"length", "none"}});
  s.route("/stable/latest.json", {{"stall_before", 30}});
  Harness h(s.server.base(), s.key.pubkey_setting());
  h.channel = "beta";
  EXPECT_EQ(check_for_update(h.app).kind, CheckResult::Kind::no_update);
  EXPECT_EQ(s.server.count("/channels/beta/latest.json"), 1);
  EXPECT_EQ(s.server.count("/stable/latest.json"), 0);

  h.channel = "stable";
  auto t0 = SteadyClock::now();
  // The second argument is a point in time, not a duration. Passing it gives `time_limit` rather
  // than `error`, so a caller can tell its own deadline from a feed that failed. The lower bound
  // of 650 ms leaves some slack for timers.
  auto r = check_for_update(h.app, SteadyClock::now() + 700ms);
  auto took = SteadyClock::now() - t0;
  EXPECT_EQ(r.kind, CheckResult::Kind::time_limit) << r.error;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);

  EXPECT_EQ(channel_feed_url("https://r.example", "stable"), "https://r.example/stable/latest.json");
  EXPECT_EQ(channel_feed_url("https://r.example", "beta"), "https://r.example/channels/beta/latest.json");
  // The IPv6 bracket is never closed, so the address cannot be parsed. That has to come back as an
  // ordinary error with a text.
  Harness bad("http://[::1", s.key.pubkey_setting());
  auto b = check_for_update(bad.app);
  EXPECT_EQ(b.kind, CheckResult::Kind::error);
  EXPECT_FALSE(b.error.empty());
  Harness nokey(s.server.base(), "");
  EXPECT_EQ(check_for_update(nokey.app).error.rfind("invalid public key", 0), 0u);
}

#pragma once
// The updater: the shared update state and the status the page sees, the channel's feed
// check, the download with progress, the attempt record, the background checker and
// installation on request. The host wires an UpdateApp (its handle for this module) into
// setup and the command dispatcher; everything below takes it by reference.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/log.h"
#include "update/attempt.h"
#include "update/facility.h"
#include "platform/http.h"
#include "update/types.h"
#include "update/version_order.h"
#include "util/result.h"

namespace tv::update {

inline constexpr std::string_view kLogTarget = "tellvane_windows::update";
inline constexpr std::string_view kStatusEvent = "update-status";
inline constexpr std::string_view kNothingReady = "nenhuma atualização pronta";

enum class UpdatePhase : std::uint8_t { Idle = 0, Downloading = 1, Ready = 2, Installing = 3 };
std::string_view phase_name(UpdatePhase p);  // "idle", "downloading", "ready", "installing"

struct UpdateStatus {
  UpdatePhase phase = UpdatePhase::Idle;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<double> progress;
  std::optional<std::string> notes;
  std::optional<std::string> failed_version;
  std::optional<std::string> installed_version;
  std::optional<std::string> previous_version;
  bool operator==(const UpdateStatus&) const = default;
};

// All eight keys in declared order, absent values as null, progress always with a fraction.
nlohmann::ordered_json to_json(const UpdateStatus& s);
// Compact text of to_json().
std::string status_text(const UpdateStatus& s);

struct DownloadProgress {
  std::string version;
  std::optional<double> progress;
};

// One per process, shared by reference by every task. The mutexes guard the member below
// them; none is ever held together with another or across a wait, except check_lock.
struct UpdateState {
  mutable std::mutex status_mu;
  UpdateStatus status;

  std::mutex progress_mu;
  std::optional<DownloadProgress> progress;  // present while a download runs

  std::mutex downloaded_mu;
  std::optional<DownloadedUpdate> downloaded;  // waits for the user's click

  // Held by the checker for one check and its download, and by the install command from its
  // re-check to the end of the attempt.
  std::mutex check_lock;

  std::atomic<bool> publishing{false};
  std::atomic<bool> installing{false};

  UpdateStatus snapshot() const {
    std::lock_guard lk(status_mu);
    return status;
  }
};

using EventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;
using LogSink = std::function<void(tv::log::Level level, const std::string& message)>;
using SteadyClock = std::chrono::steady_clock;

// The module's view of the application.
struct UpdateApp {
  explicit UpdateApp(UpdateState& s) : state(s) {}
  UpdateState& state;
  // Release server base address ("https://host", no trailing slash); the channel's path is added.
  std::string release_base;
  std::string pubkey;  // Base64 of the minisign public-key file
  std::string install_mode = "passive";
  std::string product_name = "Tellvane";
  std::string package_version;                              // running version, semantic-version text
  std::function<std::string()> channel;                     // "stable" or "beta"; read before every check
  std::function<Result<std::filesystem::path>()> data_dir;  // holds update-attempt.json
  std::filesystem::path temp_dir;                           // installer folders; empty: the system's temporary folder
  EventSink emit;
  LogSink log;                      // empty: tv::log under kLogTarget
  std::function<void()> flush_log;  // before exiting for the installer
  std::function<void(int)> exit;    // empty: _exit
  http::Limits feed_limits{};
  http::Limits download_limits{std::chrono::milliseconds(30000), std::chrono::seconds(60), 1, std::uint64_t(1) << 30};
  std::chrono::milliseconds click_check_limit{5000};
  std::chrono::milliseconds check_interval{std::chrono::hours(1)};
  std::function<SteadyClock::time_point()> now;  // empty: steady_clock::now
};

// The compiled-in updater settings (release feed origin, public key, install mode), product
// name, package version, the user's data folder and the channel in force (tv::get_channel());
// the host adds `emit`.
UpdateApp configured_update_app(UpdateState& state);

// ---- Setters: lock status, change, copy, unlock, emit `update-status` ----
void publish_progress(UpdateApp& app, std::optional<double> progress);
void set_phase_installing(UpdateApp& app);
void show_inflight_download(UpdateApp& app, const DownloadProgress& p);
void reset_update_state(UpdateApp& app);
void apply_attempt_outcome(UpdateApp& app, const std::optional<AttemptOutcome>& outcome, const std::string& running);
void start_download_state(UpdateApp& app, const AvailableUpdate& u);
void mark_update_ready(UpdateApp& app, AvailableUpdate u, std::string bytes);

// Command `update_status`: the current status as its JSON form.
nlohmann::ordered_json update_status(const UpdateState& state);

// ---- Feed ----
// The feed address of a channel; nullopt for an unknown channel name.
std::optional<std::string> channel_feed_url(std::string_view base, std::string_view channel);
Result<Updater> build_channel_updater(UpdateApp& app);
CheckResult check_for_update(UpdateApp& app, std::optional<SteadyClock::time_point> deadline = std::nullopt,
                             std::function<bool()> cancelled = {});

// ---- Download ----
// At most one sample per 250 ms of a download's progress.
class ProgressSampler {
 public:
  explicit ProgressSampler(SteadyClock::time_point start) : last_(start) {}
  void set_total(std::optional<std::uint64_t> total) { total_ = total; }
  // Counts a chunk; returns the sample (the progress, or nothing when the size is unknown)
  // when 250 ms have passed since the previous one.
  std::optional<std::optional<double>> add(std::size_t len, SteadyClock::time_point now);
  std::uint64_t received() const { return received_; }

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> total_;
  SteadyClock::time_point last_;
};

Result<std::string> download_update(UpdateApp& app, const AvailableUpdate& u, bool publish,
                                    std::function<bool()> cancelled = {});

// ---- Attempt record ----
std::optional<std::filesystem::path> attempt_file_path(UpdateApp& app);
void record_attempt(UpdateApp& app, const Attempt& a);
void forget_attempt(UpdateApp& app);
std::optional<AttemptOutcome> read_last_attempt(UpdateApp& app, const std::string& running);

// ---- Background checker ----
struct CheckerControl {
  // Sleeps between cycles; false when the checker is to stop. Empty: a plain sleep.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // True when the checker is to stop; also aborts a transfer in flight. Empty: never.
  std::function<bool()> stopped;
};

// First pass, then a check at once and every check_interval after the end of a cycle. Never
// returns in the host (only when `ctl` says stop).
void run_update_checker(UpdateApp& app, CheckerControl ctl = {});

// Runs run_update_checker on its own thread; the destructor stops it (an in-flight transfer
// is aborted) and joins.
class UpdateChecker {
 public:
  explicit UpdateChecker(UpdateApp& app);
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

 private:
  UpdateApp& app_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// ---- Install on request ----
// Command `update_install` (blocking: run it on the asynchronous runtime). On success the
// process ends before it returns; returns an error text otherwise.
Result<void> update_install(UpdateApp& app);
Result<void> install_downloaded_update(UpdateApp& app);

// ---- The updater in the application ----

// The updater's record: its state, its settings with the host's event sink, and the
// background checker (stopped at the exit event, before the application goes away).
struct UpdateRecord {
  UpdateRecord();
  ~UpdateRecord();
  std::shared_ptr<UpdateState> state;
  std::unique_ptr<UpdateApp> app;
  std::mutex checker_mu;
  std::unique_ptr<UpdateChecker> checker;
};

// The updater's record in its initial state, with the configured settings.
std::shared_ptr<UpdateRecord> make_update_record();
// Registers the record and starts the background check (none with `skip_check`); the record's
// events go to the application.
void register_update(shell::App& app, bool skip_check);
// Stops the background check (exit event).
void stop_update_checker(shell::App& app);

}  // namespace tv::update

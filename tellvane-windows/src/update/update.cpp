/*
 * Drives an update from the feed check to starting the installer, and keeps the status shown to
 * the page. The background checker and update_install both hold check_lock while they check and
 * download, so those never overlap, and a click waits for a running cycle. A finished download
 * sits in the downloaded slot until install_downloaded_update takes it out, and goes back there if
 * the installer cannot start. The atomics installing and publishing let a click change what a
 * download already in progress shows. Status, slot and progress each have their own mutex, held
 * only briefly.
 */
#include "update/update.h"

#include <cctype>
#include <cmath>
#include <system_error>

#include "shell/channel.h"
#include "shell/config.h"
#include "platform/paths.h"
#include "update/minisign.h"
#include "util/json_strict.h"

namespace tv::update {
namespace {

using tv::log::Level;

// Exceptions from logging are swallowed so that a failing log cannot interrupt a check or an
// install.
void log(UpdateApp& app, Level level, const std::string& msg) {
  try {
    if (app.log) app.log(level, msg);
    else tv::log::write(level, kLogTarget, msg);
  } catch (...) {
  }
}

SteadyClock::time_point now(UpdateApp& app) { return app.now ? app.now() : SteadyClock::now(); }

void emit_status(UpdateApp& app, const UpdateStatus& copy) {
  if (!app.emit) return;
  try {
    app.emit(std::string(kStatusEvent), to_json(copy));
  } catch (...) {
    // A failure to reach the page changes nothing here.
  }
}

// The one way the status changes: lock, change, copy, unlock, emit.
template <class F>
void change_status(UpdateApp& app, F&& change) {
  // The emit works on a copy after the lock is released, so a callback that reads the status
  // cannot deadlock on status_mu.
  UpdateStatus copy;
  {
    std::lock_guard lk(app.state.status_mu);
    change(app.state.status);
    copy = app.state.status;
  }
  emit_status(app, copy);
}

bool has_non_space(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return true;
  return false;
}

std::optional<DownloadedUpdate> take_downloaded(UpdateState& st) {
  std::lock_guard lk(st.downloaded_mu);
  // Moving from an optional leaves it engaged with a hollow value, so without the reset
  // held_version would still report a download.
  std::optional<DownloadedUpdate> out = std::move(st.downloaded);
  st.downloaded.reset();
  return out;
}

// Returns a copy, so callers can go on to a check or a download without holding downloaded_mu.
std::optional<std::string> held_version(UpdateState& st) {
  std::lock_guard lk(st.downloaded_mu);
  if (!st.downloaded) return std::nullopt;
  return st.downloaded->update.version;
}

}  // namespace

UpdateApp configured_update_app(UpdateState& state) {
  UpdateApp app(state);
  app.release_base = std::string(tv::config::kUpdateFeedOrigin);
  app.pubkey = std::string(tv::config::kUpdaterPubkey);
  app.install_mode = std::string(tv::config::kUpdaterInstallMode);
  app.product_name = tv::config::package_info().name;
  app.package_version = tv::config::version_text();
  app.data_dir = [] { return tv::config::data_dir(); };
  // Read again whenever an updater is built, so a changed channel applies from the next check
  // without a restart.
  app.channel = [] { return std::string(tv::to_string(tv::get_channel())); };
  return app;
}

// ---------------------------------------------------------------- status

std::string_view phase_name(UpdatePhase p) {
  switch (p) {
    case UpdatePhase::Idle:
      return "idle";
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Ready:
      return "ready";
    case UpdatePhase::Installing:
      return "installing";
  }
  // Reached only for a value outside the enumerators, which then reads as idle.
  return "idle";
}

// Missing values are written as null rather than left out, so the page finds the same eight keys
// in each status. A progress that is NaN or infinite also becomes null, as JSON has no such
// numbers.
nlohmann::ordered_json to_json(const UpdateStatus& s) {
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = std::string(phase_name(s.phase));
  j["currentVersion"] = s.current_version;
  j["version"] = opt(s.version);
  j["progress"] =
      s.progress && std::isfinite(*s.progress) ? nlohmann::ordered_json(*s.progress) : nlohmann::ordered_json(nullptr);
  j["notes"] = opt(s.notes);
  j["failedVersion"] = opt(s.failed_version);
  j["installedVersion"] = opt(s.installed_version);
  j["previousVersion"] = opt(s.previous_version);
  return j;
}

std::string status_text(const UpdateStatus& s) {
  // Invalid UTF-8, for instance in release notes, is replaced; the default handler would throw.
  return to_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void publish_progress(UpdateApp& app, std::optional<double> progress) {
  change_status(app, [&](UpdateStatus& s) { s.progress = progress; });
}

void set_phase_installing(UpdateApp& app) {
  change_status(app, [](UpdateStatus& s) { s.phase = UpdatePhase::Installing; });
}

void show_inflight_download(UpdateApp& app, const DownloadProgress& p) {
  change_status(app, [&](UpdateStatus& s) {
    s.phase = UpdatePhase::Downloading;
    s.version = p.version;
    s.progress = p.progress;
  });
}

// Used when a first download fails. The notes and the outcome of the last install attempt stay in
// the status.
void reset_update_state(UpdateApp& app) {
  change_status(app, [](UpdateStatus& s) {
    s.phase = UpdatePhase::Idle;
    s.version.reset();
    s.progress.reset();
  });
}

// With an attempt from 1.2.0 to 1.3.0, running 1.3.0 sets installed_version to 1.3.0, and still
// running 1.2.0 sets failed_version to 1.3.0; previous_version is 1.2.0 either way.
void apply_attempt_outcome(UpdateApp& app, const std::optional<AttemptOutcome>& outcome, const std::string& running) {
  change_status(app, [&](UpdateStatus& s) {
    s.current_version = running;
    if (outcome) {
      if (outcome->completed) s.installed_version = outcome->attempt.version;
      else s.failed_version = outcome->attempt.version;
      s.previous_version = outcome->attempt.from;
    }
  });
}

void start_download_state(UpdateApp& app, const AvailableUpdate& u) {
  change_status(app, [&](UpdateStatus& s) {
    s.phase = UpdatePhase::Downloading;
    s.version = u.version;
    s.progress = 0.0;
  });
}

// Stores the download, replacing an older one, and shows it. If a click is already waiting for
// check_lock, the phase stays Installing, so the page does not fall back to Ready in between.
void mark_update_ready(UpdateApp& app, AvailableUpdate u, std::string bytes) {
  const bool installing = app.state.installing.load();
  if (!installing) log(app, Level::Info, "Atualização " + u.version + " baixada, esperando o clique em Atualizar");
  // Version and notes are copied out before u is moved into the slot. Notes made only of white
  // space count as none.
  std::string version = u.version;
  std::optional<std::string> notes = u.notes && has_non_space(*u.notes) ? u.notes : std::nullopt;
  {
    std::lock_guard lk(app.state.downloaded_mu);
    app.state.downloaded = DownloadedUpdate{std::move(u), std::move(bytes)};
  }
  change_status(app, [&](UpdateStatus& s) {
    s.phase = installing ? UpdatePhase::Installing : UpdatePhase::Ready;
    s.version = version;
    s.progress = 1.0;
    s.notes = notes;
  });
}

nlohmann::ordered_json update_status(const UpdateState& state) { return to_json(state.snapshot()); }

// ---------------------------------------------------------------- feed

std::optional<std::string> channel_feed_url(std::string_view base, std::string_view channel) {
  // The two paths differ in shape: base "B" gives "B/stable/latest.json" but
  // "B/channels/beta/latest.json". An unknown channel gives nothing, which build_channel_updater
  // reports as an error instead of falling back to stable.
  if (channel == "stable") return std::string(base) + "/stable/latest.json";
  if (channel == "beta") return std::string(base) + "/channels/beta/latest.json";
  return std::nullopt;
}

// Builds a new Updater for each check, download and install, so each one works with the current
// channel and settings. Without a channel callback the channel is stable.
Result<Updater> build_channel_updater(UpdateApp& app) {
  std::string channel = app.channel ? app.channel() : "stable";
  auto url = channel_feed_url(app.release_base, channel);
  if (!url) return err("unknown release channel: " + channel);
  if (auto r = parse_url(*url); !r) return err(r.error());
  FacilitySettings s;
  s.endpoint = *url;
  s.pubkey = app.pubkey;
  s.install_mode = app.install_mode;
  s.product_name = app.product_name;
  s.current_version = app.package_version;
  s.temp_dir = app.temp_dir;
  s.feed_limits = app.feed_limits;
  s.download_limits = app.download_limits;
  s.flush_log = app.flush_log;
  s.exit = app.exit;
  return Updater::make(std::move(s));
}

CheckResult check_for_update(UpdateApp& app, std::optional<SteadyClock::time_point> deadline,
                             std::function<bool()> cancelled) {
  auto updater = build_channel_updater(app);
  if (!updater) return {CheckResult::Kind::error, std::nullopt, updater.error()};
  return updater->check(deadline, std::move(cancelled));
}

// ---------------------------------------------------------------- download

std::optional<std::optional<double>> ProgressSampler::add(std::size_t len, SteadyClock::time_point t) {
  // Bytes are counted even when no sample is due, so the next sample includes them.
  received_ += len;
  if (t - last_ < std::chrono::milliseconds(250)) return std::nullopt;
  last_ = t;
  // The outer optional says whether a sample is due, the inner one whether a fraction is known.
  // 300 of 1200 bytes gives 0.25, an unknown or zero total gives an empty fraction, and a body
  // longer than stated is capped at 1.0.
  if (!total_ || *total_ == 0) return std::optional<double>{};
  return std::optional<double>(std::min(static_cast<double>(received_) / static_cast<double>(*total_), 1.0));
}

// Fetches the installer and keeps the shared progress record while it runs. With publish false the
// page sees nothing, unless a click turns publishing on midway. The downloaded slot is not
// touched, so after a failure the version held before can still be installed. Both callers hold
// check_lock, since there is only one progress record.
Result<std::string> download_update(UpdateApp& app, const AvailableUpdate& u, bool publish,
                                    std::function<bool()> cancelled) {
  UpdateState& st = app.state;
  st.publishing.exchange(publish);
  {
    std::lock_guard lk(st.progress_mu);
    st.progress = DownloadProgress{u.version, 0.0};
  }
  if (publish) start_download_state(app, u);
  ProgressSampler sampler(now(app));

  // Wrapped in a lambda so that a failed setup and a failed download both pass through the cleanup
  // below.
  auto result = [&]() -> Result<std::string> {
    auto updater = build_channel_updater(app);
    if (!updater) return err(updater.error());
    return updater->download(
        u, [&](std::optional<std::uint64_t> total) { sampler.set_total(total); },
        [&](std::size_t len) {
          auto sample = sampler.add(len, now(app));
          if (!sample) return;
          {
            std::lock_guard lk(st.progress_mu);
            if (st.progress) st.progress->progress = *sample;
          }
          // The shared flag is read for each sample, not the publish argument, because
          // update_install may set it during the download.
          if (st.publishing.load()) publish_progress(app, *sample);
        },
        std::move(cancelled));
  }();

  {
    // Cleared so that a later click does not take this finished download for one in flight.
    std::lock_guard lk(st.progress_mu);
    st.progress.reset();
  }
  st.publishing.exchange(false);
  return result;
}

// ---------------------------------------------------------------- attempt record

std::optional<std::filesystem::path> attempt_file_path(UpdateApp& app) {
  if (!app.data_dir) return std::nullopt;
  auto dir = app.data_dir();
  if (!dir) return std::nullopt;
  return *dir / kAttemptFile;
}

// Notes which version is about to be installed, for read_last_attempt at the next start. A failure
// is only logged and the install goes on; its one cost is that the outcome cannot be reported
// later.
void record_attempt(UpdateApp& app, const Attempt& a) {
  auto path = attempt_file_path(app);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  std::string text = attempt_json(a);
  std::string failure;
  if (FILE* f = std::fopen(path->c_str(), "wb")) {
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // errno is saved before fclose can overwrite it. fclose is checked as well, because buffered
    // bytes may only reach the disk there.
    int e = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      e = errno;
    }
    if (!ok) failure = tv::paths::os_error_text(e);
  } else {
    failure = tv::paths::os_error_text(errno);
  }
  if (!failure.empty()) log(app, Level::Warn, "Não foi possível registrar a tentativa de atualização: " + failure);
}

void forget_attempt(UpdateApp& app) {
  auto path = attempt_file_path(app);
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

// Tells whether the attempt recorded by the previous run took effect, judged by whether its
// version text equals the running one.
std::optional<AttemptOutcome> read_last_attempt(UpdateApp& app, const std::string& running) {
  auto path = attempt_file_path(app);
  if (!path) return std::nullopt;
  std::string bytes;
  {
    FILE* f = std::fopen(path->c_str(), "rb");
    if (!f) return std::nullopt;
    char buf[4096];
    size_t n;
    bool failed = false;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    if (std::ferror(f)) failed = true;
    std::fclose(f);
    if (failed) return std::nullopt;
  }
  std::error_code ec;
  // Removed before parsing, so an attempt is reported once and an unreadable record does not come
  // back at each start. A read error returns earlier and leaves the file in place.
  std::filesystem::remove(*path, ec);
  auto attempt = parse_attempt(bytes);
  if (!attempt) return std::nullopt;
  AttemptOutcome out{*attempt, attempt->version == running};
  if (out.completed) log(app, Level::Info, "Atualização para " + running + " concluída");
  else
    log(app, Level::Warn,
        "A atualização para " + attempt->version + " não foi concluída (o app continua na " + running + ")");
  return out;
}

// ---------------------------------------------------------------- background checker

void run_update_checker(UpdateApp& app, CheckerControl ctl) {
  // Startup work comes first: old installer folders are cleared before this run can make new ones,
  // and the last attempt's outcome is published before the first check.
  auto stopped = [&] { return ctl.stopped && ctl.stopped(); };
  const std::string running = app.package_version;
  remove_installer_leftovers(app.temp_dir.empty() ? std::filesystem::temp_directory_path() : app.temp_dir,
                             app.product_name);
  apply_attempt_outcome(app, read_last_attempt(app, running), running);

  while (!stopped()) {
    {
      // Held for the check and any download, but released before the sleep; otherwise a click
      // would wait out the whole interval.
      std::lock_guard cycle(app.state.check_lock);
      CheckResult r = check_for_update(app, std::nullopt, ctl.stopped);
      switch (r.kind) {
        case CheckResult::Kind::error:
        case CheckResult::Kind::time_limit:
          log(app, Level::Error, "Falha ao checar atualização: " + r.error);
          break;
        case CheckResult::Kind::no_update:
          log(app, Level::Info, "Nenhuma atualização disponível");
          break;
        case CheckResult::Kind::update: {
          AvailableUpdate u = std::move(*r.update);
          // Three cases follow: nothing held downloads with visible progress, an older held
          // version is replaced quietly, and a held version that is the same or newer needs no
          // work. Holding 1.3.0 while the feed names 1.4.0 takes the second path.
          auto held = held_version(app.state);
          if (!held) {
            log(app, Level::Info,
                "Atualização encontrada: " + u.current_version + " -> " + u.version + ", baixando...");
            auto bytes = download_update(app, u, true, ctl.stopped);
            if (!bytes) {
              log(app, Level::Error, "Falha ao baixar a atualização " + u.version + ": " + bytes.error());
              reset_update_state(app);
            } else {
              mark_update_ready(app, std::move(u), std::move(*bytes));
            }
          } else if (is_newer_version(*held, u.version)) {
            log(app, Level::Info,
                "Versão mais nova que a baixada: " + *held + " -> " + u.version + ", baixando em segundo plano");
            // Quiet, since the held version is already offered as ready. If this fails, that
            // version and its status remain.
            auto bytes = download_update(app, u, false, ctl.stopped);
            if (!bytes)
              log(app, Level::Error,
                  "Falha ao baixar a atualização " + u.version + " (fica a " + *held + "): " + bytes.error());
            else mark_update_ready(app, std::move(u), std::move(*bytes));
          }
          break;
        }
      }
    }
    // A stop during the check ends the loop here, without starting a sleep.
    if (stopped()) break;
    if (ctl.sleep) {
      if (!ctl.sleep(app.check_interval)) break;
    } else {
      std::this_thread::sleep_for(app.check_interval);
    }
  }
}

UpdateChecker::UpdateChecker(UpdateApp& app) : app_(app) {
  thread_ = std::thread([this] {
    // An exception leaving a thread's function would end the process, so it is caught here; the
    // checker then stays off until the next start.
    try {
      CheckerControl ctl;
      ctl.stopped = [this] { return stop_.load(); };
      ctl.sleep = [this](std::chrono::milliseconds d) {
        std::unique_lock lk(mu_);
        // wait_for returns true when stop was requested, so the negation makes false mean "end the
        // loop", as run_update_checker expects.
        return !cv_.wait_for(lk, d, [this] { return stop_.load(); });
      };
      run_update_checker(app_, ctl);
    } catch (const std::exception& e) {
      log(app_, Level::Error, std::string("Falha ao checar atualização: ") + e.what());
    } catch (...) {
    }
  });
}

UpdateChecker::~UpdateChecker() {
  {
    // stop_ is set under mu_ so the thread cannot miss the notification between testing stop_ and
    // starting to wait. The join then lasts until the current check or download sees the stop.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- install on request

Result<void> install_downloaded_update(UpdateApp& app) {
  // Takes the update out of the slot and starts its installer. On success the process normally
  // ends inside install, so the code after it handles failure, putting back the slot, the flag and
  // the Ready status.
  UpdateState& st = app.state;
  auto taken = take_downloaded(st);
  if (!taken) {
    st.installing.exchange(false);
    return err(std::string(kNothingReady));
  }
  // Show the update that is actually being installed, not a failed download's version.
  change_status(app, [&](UpdateStatus& s) {
    s.phase = UpdatePhase::Installing;
    s.version = taken->update.version;
    s.progress = 1.0;
  });
  log(app, Level::Info,
      "Instalando a atualização " + taken->update.current_version + " -> " + taken->update.version +
          " (clique em Atualizar)");
  // Must come before the install, because a successful one does not return.
  record_attempt(app, Attempt{taken->update.version, taken->update.current_version});

  Result<void> started = [&]() -> Result<void> {
    auto updater = build_channel_updater(app);
    if (!updater) return err(updater.error());
    return updater->install(taken->update, taken->bytes);
  }();
  if (started) return {};  // only when an injected exit returned

  log(app, Level::Error, "Falha ao abrir o instalador da atualização: " + started.error());
  // The installer never started, so the record goes; otherwise the next start would report this
  // version as failed.
  forget_attempt(app);
  // Copied before *taken is moved back into the slot, as the status below still needs it.
  std::string version = taken->update.version;
  {
    std::lock_guard lk(st.downloaded_mu);
    st.downloaded = std::move(*taken);
  }
  st.installing.exchange(false);
  change_status(app, [&](UpdateStatus& s) {
    s.phase = UpdatePhase::Ready;
    s.version = version;
    s.progress = 1.0;
  });
  return err(started.error());
}

// Handles the click: makes sure something is downloaded, looks briefly for a newer version, then
// installs the best one at hand. Trouble with that last look never blocks the install, because the
// held download is enough.
Result<void> update_install(UpdateApp& app) {
  UpdateState& st = app.state;
  {
    std::lock_guard lk(st.downloaded_mu);
    if (!st.downloaded) return err(std::string(kNothingReady));
  }
  // Set before waiting for check_lock, so a background download that finishes meanwhile keeps the
  // phase at Installing.
  st.installing.exchange(true);
  set_phase_installing(app);

  // A record here means the checker is quietly fetching a newer version. Its progress is made
  // visible, since the wait for check_lock below lasts until that download ends.
  std::optional<DownloadProgress> inflight;
  {
    std::lock_guard lk(st.progress_mu);
    inflight = st.progress;
  }
  if (inflight) {
    st.publishing.exchange(true);
    show_inflight_download(app, *inflight);
  }

  std::lock_guard cycle(st.check_lock);
  // Read again after the wait, as the checker may have put a newer version in the slot.
  if (auto held = held_version(st)) {
    const std::string& d = *held;
    auto limit = app.click_check_limit;
    // The limit covers only this check; a download that follows is not bound by it.
    CheckResult r = check_for_update(app, now(app) + limit);
    switch (r.kind) {
      case CheckResult::Kind::time_limit:
        log(app, Level::Warn,
            "Checagem no clique passou de " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s; instalando a " +
                d + " já baixada");
        break;
      case CheckResult::Kind::error:
        log(app, Level::Warn, "Checagem no clique falhou (" + r.error + "); instalando a " + d + " já baixada");
        break;
      case CheckResult::Kind::no_update:
        break;
      case CheckResult::Kind::update:
        if (is_newer_version(d, r.update->version)) {
          AvailableUpdate u = std::move(*r.update);
          log(app, Level::Info,
              "Versão mais nova no clique: " + d + " -> " + u.version + ", baixando antes de instalar");
          // On failure the slot still holds d, so the install below goes ahead with that version.
          auto bytes = download_update(app, u, true);
          if (!bytes)
            log(app, Level::Warn,
                "Falha ao baixar a " + u.version + " no clique (" + bytes.error() + "); instalando a " + d +
                    " já baixada");
          else mark_update_ready(app, std::move(u), std::move(*bytes));
        }
        break;
    }
  }
  return install_downloaded_update(app);
}

// ---- The updater in the application ----

UpdateRecord::UpdateRecord() = default;
UpdateRecord::~UpdateRecord() = default;

std::shared_ptr<UpdateRecord> make_update_record() {
  auto r = std::make_shared<UpdateRecord>();
  // The state is created first because the app is built on it and works on this same object.
  r->state = std::make_shared<UpdateState>();
  r->app = std::make_unique<UpdateApp>(configured_update_app(*r->state));
  return r;
}

void register_update(shell::App& app, bool skip_check) {
  app.manage(make_update_record());
  auto rec = app.state<UpdateRecord>();
  if (!rec || !rec->app) return;
  // Connected before the checker starts, since its thread publishes a status right away. The
  // callback keeps a reference to app, which must outlive the record.
  rec->app->emit = [&app](const std::string& ev, const nlohmann::ordered_json& payload) { app.emit(ev, payload); };
  // Without a checker the record is still registered, but no background check or download takes
  // place.
  if (skip_check) return;
  std::lock_guard lk(rec->checker_mu);
  rec->checker = std::make_unique<UpdateChecker>(*rec->app);
}

void stop_update_checker(shell::App& app) {
  auto rec = app.state<UpdateRecord>();
  if (!rec) return;
  std::unique_ptr<UpdateChecker> checker;
  {
    std::lock_guard lk(rec->checker_mu);
    // Moved out under the lock but destroyed after it, since the join can take a while and would
    // otherwise keep checker_mu locked. A second call finds an empty pointer and does nothing.
    checker = std::move(rec->checker);
  }
  checker.reset();  // stops and joins
}

}  // namespace tv::update

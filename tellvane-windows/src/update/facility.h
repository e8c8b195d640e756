#pragma once
// The update facility: checks one feed, downloads and verifies an installer, starts it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "update/minisign.h"
#include "update/types.h"
#include "util/result.h"

namespace tv::update {

struct FacilitySettings {
  std::string endpoint;                  // the one feed address
  std::string pubkey;                    // Base64 of the whole minisign public-key file
  std::string install_mode = "passive";  // "passive", "quiet" or "basicUi"
  std::string product_name = "Tellvane";
  std::string current_version;     // the running package version
  std::filesystem::path temp_dir;  // where installer folders are made
  http::Limits feed_limits{};      // 1 MiB feed cap
  http::Limits download_limits{std::chrono::milliseconds(30000), std::chrono::seconds(60), 1,
                               uint64_t(1) << 30};  // 1 GiB installer cap
  std::function<void()> flush_log;                  // before the process ends
  std::function<void(int)> exit;                    // ends the process; must not return in production
};

struct CheckResult {
  enum class Kind { no_update, update, error, time_limit } kind = Kind::no_update;
  std::optional<AvailableUpdate> update;
  std::string error;
};

class Updater {
 public:
  // Fails on an endpoint that is not a URL (with the URL parser's text) or an unusable key.
  static Result<Updater> make(FacilitySettings settings);

  const FacilitySettings& settings() const { return s_; }

  // One GET of the feed. `deadline` bounds the whole check (Kind::time_limit when reached).
  CheckResult check(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                    std::function<bool()> cancelled = {}) const;

  // Fetches the installer; `on_total` gets the stated length (or nothing) once the response
  // head is in, `on_chunk` each chunk's length. The result is verified before it is returned.
  Result<std::string> download(const AvailableUpdate& u, const std::function<void(std::optional<uint64_t>)>& on_total,
                               const std::function<void(size_t)>& on_chunk, std::function<bool()> cancelled = {}) const;

  Result<void> verify(const AvailableUpdate& u, std::string_view bytes) const;

  // Writes the verified installer into a fresh 0700 folder in the temporary folder, starts
  // it in the install mode with this process's id, flushes the log and exits with 0. Returns
  // only on failure (or when the injected exit returns).
  Result<void> install(const AvailableUpdate& u, const std::string& bytes) const;

  // The installer's arguments after argv[0].
  std::vector<std::string> installer_args(long host_pid) const;

 private:
  explicit Updater(FacilitySettings s, minisign::PublicKey k) : s_(std::move(s)), key_(k) {}
  std::string user_agent() const;
  FacilitySettings s_;
  minisign::PublicKey key_;
};

// Parses an absolute URL; the error is libcurl's URL parser text.
Result<void> parse_url(const std::string& url);

// The part of a version text usable in a file name: [A-Za-z0-9.+-], anything else as '_'.
std::string file_name_safe(std::string_view s);

}  // namespace tv::update

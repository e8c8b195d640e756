/*
 * Assembles the host's fixed settings from compile-time constants and derives the per-user
 * folders. The configuration and the package information are each built on first request and then
 * shared by reference, so what main_window returns stays valid until static objects are destroyed
 * at exit. The folder functions instead compute their path on each call and hand a lookup error
 * back unchanged.
 */
#include "shell/config.h"

namespace tv::config {

// build_package_info leans on this check: it replaces a failed parse with a default Version and
// reports nothing.
static_assert(is_valid_semver(kVersion), "the package version must be a semantic version");

namespace {

// Fields not set here keep the WindowConfig defaults: the window stays resizable, for instance,
// and has no maximum size.
WindowConfig build_main_window() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.create = false;  // setup creates it, the shell does not
  w.url = "/";
  w.width = 1200;
  w.height = 800;
  w.min_width = 800;
  w.min_height = 600;
  w.title = std::string(kProductName);
  w.additional_browser_args = std::string(kAdditionalBrowserArgs);
  return w;
}

Config build_config() {
  Config c;
  c.product_name = std::string(kProductName);
  c.main_binary_name = std::string(kMainBinaryName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  // main_window() takes the front of this list, so the main window must be pushed first and the
  // list must never be empty.
  c.windows.push_back(build_main_window());

  c.build.dev_url = std::string(kDevServerUrl);
  c.build.frontend_dist = std::string(kFrontendDist);

  c.bundle.icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                    "icons/128x128@2x.png", "icons/icon.png",  "icons/icon.ico"};
  c.bundle.icon_group_id = 32512;
  c.bundle.resource_product_name = std::string(kProductName);
  c.bundle.resource_file_description = std::string(kProductName);
  // The same kVersion feeds the configuration, both resource fields and the package information,
  // which keeps them in step.
  c.bundle.resource_product_version = std::string(kVersion);
  c.bundle.resource_file_version = std::string(kVersion);
  c.bundle.manifest_dependency = "Microsoft.Windows.Common-Controls 6.0.0.0";
  c.bundle.external_bin = {"../../tellvane-sfu/dist/tellvane-sfu"};

  nlohmann::ordered_json deep_link;
  // Indexing a null JSON value creates the object, so both levels appear here. The explicit array
  // keeps a single scheme a list: {"desktop":{"schemes":["tellvane"]}}.
  deep_link["desktop"]["schemes"] = nlohmann::ordered_json::array({std::string(kDeepLinkScheme)});
  nlohmann::ordered_json updater;
  // Only the stable feed is listed; kBetaFeedPath does not enter this object.
  updater["endpoints"] = nlohmann::ordered_json::array({stable_feed_url()});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  updater["windows"]["installMode"] = std::string(kUpdaterInstallMode);
  c.plugins["deep-link"] = std::move(deep_link);
  c.plugins["updater"] = std::move(updater);
  return c;
}

PackageInfo build_package_info() {
  PackageInfo p;
  p.name = std::string(kProductName);
  // Checked at compile time above.
  p.version = Version::parse(kVersion).value_or(Version{});
  p.description = std::string(kDescription);
  p.project_name = std::string(kProjectName);
  return p;
}

}  // namespace

// The path constant brings the slash between the two parts, so the origin must not end in one.
std::string stable_feed_url() { return std::string(kUpdateFeedOrigin) + std::string(kStableFeedPath); }

const Config& config() {
  // Initialization of a local static runs once even when several threads arrive together; the
  // others wait for it.
  static const Config c = build_config();
  return c;
}

const PackageInfo& package_info() {
  static const PackageInfo p = build_package_info();
  return p;
}

std::string version_text() { return package_info().version.to_string(); }

const WindowConfig& main_window() { return config().windows.front(); }

Result<std::filesystem::path> data_dir(const paths::EnvLookup& env) {
  auto home = paths::user_data_home(env);
  if (!home) return home;
  return *home / kIdentifier;
}

Result<std::filesystem::path> data_dir() {
  auto home = paths::user_data_home();
  if (!home) return home;
  return *home / kIdentifier;
}

Result<std::filesystem::path> logs_dir(const paths::EnvLookup& env) {
  // With a data home of /x this gives /x, then kIdentifier, then logs.
  auto d = data_dir(env);
  if (!d) return d;
  return *d / "logs";
}

Result<std::filesystem::path> logs_dir() {
  auto d = data_dir();
  if (!d) return d;
  return *d / "logs";
}

}  // namespace tv::config

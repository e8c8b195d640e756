#pragma once
// The host's compiled-in configuration: identity, the `main` window, build and bundle settings,
// security settings, plugin settings and the package information. One checked-in source of
// truth; nothing here is read at run time. Addresses and keys are build settings (CMake cache
// variables TV_UPDATE_FEED_ORIGIN, TV_UPDATER_PUBKEY, TV_DEV_SERVER_URL).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config_settings.h"
#include "platform/paths.h"
#include "shell/version.h"
#include "util/result.h"

namespace tv::config {

// ---- Identity (constants usable without building the configuration) ----
inline constexpr std::string_view kProductName = "Tellvane";
inline constexpr std::string_view kMainBinaryName = "Tellvane";
inline constexpr std::string_view kVersion = "0.27.0-build.58";
inline constexpr std::string_view kIdentifier = "com.quorvenhallet.tellvane";
inline constexpr std::string_view kDescription = "Tellvane - transmissão de tela P2P";
inline constexpr std::string_view kProjectName = "tellvane-windows";

// ---- Main window ----
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kAdditionalBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--allow-loopback-in-peer-connection";

// ---- Plugin settings ----
inline constexpr std::string_view kDeepLinkScheme = "tellvane";
// Origin of the release feed ("https://" + host, no trailing slash).
inline constexpr std::string_view kUpdateFeedOrigin = TV_SETTING_UPDATE_FEED_ORIGIN;
inline constexpr std::string_view kStableFeedPath = "/stable/latest.json";
inline constexpr std::string_view kBetaFeedPath = "/channels/beta/latest.json";
// Base64 of the minisign public-key file that release installers are signed against.
inline constexpr std::string_view kUpdaterPubkey = TV_SETTING_UPDATER_PUBKEY;
inline constexpr std::string_view kUpdaterInstallMode = "passive";

// Origins problem reports may be posted to: the report endpoint's, comma-separated with any
// further ones (build settings TV_REPORT_ENDPOINT, TV_REPORT_ORIGINS).
inline constexpr std::string_view kReportOrigins = TV_SETTING_REPORT_ORIGINS;

// ---- Build settings ----
inline constexpr std::string_view kDevServerUrl = TV_SETTING_DEV_SERVER_URL;
inline constexpr std::string_view kFrontendDist = "../../tellvane-frontend/dist/windows";

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };

// One window entry. Sizes are logical pixels; nullopt means unset.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "/";  // application path inside the embedded assets
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = "";
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  std::optional<std::string> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<std::pair<double, double>> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<nlohmann::ordered_json> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::string> background_color;
  std::optional<bool> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;  // unset: <data dir>/EBWebView
  std::optional<std::string> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;
};

struct BuildConfig {
  std::string dev_url;        // development server; used only by development builds
  std::string frontend_dist;  // relative to the host's project folder
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::uint32_t icon_group_id = 32512;
  std::string resource_product_name;
  std::string resource_file_description;
  std::string resource_product_version;
  std::string resource_file_version;
  std::string manifest_dependency;                   // common controls 6.0.0.0
  std::vector<std::string> external_bin;             // the SFU sidecar
  std::optional<std::string> fixed_webview_runtime;  // never set: the installed runtime is used
  std::string webview_install_mode = "downloadBootstrapper";
  bool webview_install_silent = true;
};

struct SecurityConfig {
  std::optional<std::string> csp;      // none
  std::optional<std::string> dev_csp;  // none
  bool freeze_prototype = false;
  bool inject_host_api = false;  // no global host-API object in the page
};

struct Config {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // exactly one: `main`
  BuildConfig build;
  BundleConfig bundle;
  SecurityConfig security;
  // Keyed by plugin name: "deep-link" {desktop {schemes}}, "updater" {endpoints, pubkey,
  // windows {installMode}}.
  nlohmann::ordered_json plugins;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::vector<std::string> authors;
  std::string description;
  std::string project_name;
};

// Built once on first use, immutable afterwards; safe to call from any thread.
const Config& config();
const PackageInfo& package_info();
// The package version in its text form ("0.27.0-build.58").
std::string version_text();
// The `main` window's entry (the first of config().windows).
const WindowConfig& main_window();
// Stable feed address: kUpdateFeedOrigin + kStableFeedPath.
std::string stable_feed_url();

// The per-user application data folder: the platform's data home joined with the identifier;
// and its `logs` folder. Nothing is created here.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> data_dir(const paths::EnvLookup& env);
Result<std::filesystem::path> logs_dir();
Result<std::filesystem::path> logs_dir(const paths::EnvLookup& env);

}  // namespace tv::config

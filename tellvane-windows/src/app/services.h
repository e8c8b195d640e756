#pragma once
// The seam between setup and the subsystems: each registers itself through its own entry
// (audio server, tray and notifications, SFU bridge, updater); here they are composed with the
// test knobs of start-up, and the command bodies and module operations are put together.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "audio/audio.h"
#include "sfu/sfu.h"
#include "shell/app.h"
#include "shell/channel.h"
#include "shell/external_link.h"
#include "update/update.h"
#include "util/result.h"

namespace tv::services {

using shell::App;

// The initialization script of the `main` window: the page's channel and platform globals.
std::string init_script(tv::Channel channel);

// Knobs for tests of start-up (read from the environment of a test build only).
struct StartOptions {
  bool force_tray_failure = false;
  bool force_audio_failure = false;
  bool skip_update_check = false;  // no background check (tests without a release server)
  // Switches added to the browser's (TELLVANE_TEST_DEVTOOLS_PORT=N: a DevTools listener on
  // 127.0.0.1:N, for tests that drive the window's page like a person would;
  // TELLVANE_TEST_BROWSER_ARGS: more switches, split on blanks).
  std::vector<std::string> browser_args;
};
StartOptions start_options_from_env();

// Logs and stores the browser's process id (`pid` nullopt: logs the failure `why`).
void record_webview2_browser_pid(std::optional<uint32_t> pid, const std::string& why);

// The native audio: the audio server with the loopback capture and the native microphone; the
// system's error when the server could not start (its record is then empty).
Result<void> register_audio(App& app, const StartOptions& opts);
// The tray (an error ends start-up) and the toast notifications.
Result<void> register_tray(App& app, const StartOptions& opts);
void register_notifications(App& app);
// The SFU bridge; never fails.
void register_sfu(App& app);
// The updater's record and its background task.
void register_update(App& app, const StartOptions& opts);
// The exit event: transfers in flight are cancelled, the bridge and the background check stop
// before the application goes away.
void shutdown(App& app);

// The command bodies of every module; `open_external` hands addresses to `opener`.
commands::Bodies command_bodies(shell::UrlOpener opener = shell::system_url_opener());

// The running instance's answer to a second start: its deep link to the page (current deep
// links replaced, `deep-link://new-url`), then the window shown with "app aberto de novo".
void handle_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);
// Shell module "deep-link": the process's own command line may carry the first deep link.
shell::Module deep_link_module();
// Shell module "single-instance" on the per-user folder of this identifier.
shell::Module single_instance_module();

// Handlers of the module operations the page uses ("plugin:app|version", window, deep-link,
// image, notification); operations that reach files or processes are refused.
void register_plugins(shell::Builder& builder);

}  // namespace tv::services

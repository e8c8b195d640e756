#pragma once
// The seam between setup and the native services (audio server, tray, SFU bridge, updater):
// the managed records the commands take and one small function per service. Stand-ins live
// here until each service's own module replaces its function.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "channel.h"
#include "commands.h"
#include "sfu.h"
#include "shell/app.h"
#include "util/result.h"

namespace tv::update {
struct UpdateState;
struct UpdateApp;
class UpdateChecker;
}  // namespace tv::update

namespace tv::commands {

// The SFU bridge's record (its slot of the running sidecar, its kill-on-close arrangement).
struct SfuStateRecord {
  std::shared_ptr<tv::sfu::SfuState> bridge;
};

// The optional audio WebSocket server record: port and token, or nothing.
struct AudioWsRecord {
  struct Info {
    uint16_t port = 0;
    std::string token;
  };
  std::optional<Info> info;
};

// The updater's record: its state, its settings with the host's event sink, and the
// background checker (stopped at the exit event, before the application goes away).
struct UpdateRecord {
  UpdateRecord();
  ~UpdateRecord();
  std::shared_ptr<tv::update::UpdateState> state;
  std::unique_ptr<tv::update::UpdateApp> app;
  std::mutex checker_mu;
  std::unique_ptr<tv::update::UpdateChecker> checker;
};

}  // namespace tv::commands

namespace tv::services {

using shell::App;

// The initialization script of the `main` window: the page's channel and platform globals.
std::string init_script(tv::Channel channel);

// Knobs for tests of start-up (read from the environment of a test build only).
struct StartOptions {
  bool force_tray_failure = false;
  bool force_audio_failure = false;
  bool skip_update_check = false;  // no background check (tests without a release server)
};
StartOptions start_options_from_env();

// Process-wide slot of the web view's browser process id (0 while unknown).
std::atomic<uint32_t>& browser_pid_slot();
// Logs and stores the browser's process id (`pid` nullopt: logs the failure `why`).
void record_webview2_browser_pid(std::optional<uint32_t> pid, const std::string& why);

// Starts the local audio WebSocket server; port and token, or the system's error.
Result<commands::AudioWsRecord::Info> start_audio_ws_server(App& app, const StartOptions& opts);
// Connects the toast notifications (clicks come back as "notification-clicked"); none without a bus.
void start_notifications(App& app);
// Builds the tray; an error ends start-up.
Result<void> build_tray(App& app, const StartOptions& opts);
// Starts the SFU bridge; never fails.
std::shared_ptr<commands::SfuStateRecord> start_sfu(App& app);
// The updater's record in its initial state, and its background task.
std::shared_ptr<commands::UpdateRecord> make_update_state();
void run_update_checker(App& app, const StartOptions& opts);
// Stops the background check (exit event).
void stop_update_checker(App& app);

// Writes channel.json in the data folder (the compact document, in place).
Result<void> write_channel_file(tv::Channel ch);

// The command bodies: the real ones where their module exists, stand-ins elsewhere.
commands::Bodies command_bodies();

}  // namespace tv::services

namespace tv::services {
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

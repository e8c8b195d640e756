#pragma once
// The SFU bridge: the host's side of the `tellvane-sfu` sidecar. It starts the sidecar with
// kill-on-close, supervises and restarts it, writes one control line per SFU command and turns
// each of the sidecar's output lines into an `sfu:` event for the page.
#include "sfu/commands.h"
#include "sfu/records.h"
#include "sfu/supervisor.h"
#include "shell/app.h"

namespace tv::sfu {

// The bridge's record in the application (its slot of the running sidecar, its kill-on-close
// arrangement). A record without a bridge answers like a bridge without a sidecar.
struct SfuStateRecord {
  std::shared_ptr<SfuState> bridge;
};

// Starts the bridge with `tellvane-sfu` beside this executable, its events going to the
// application, and registers its record; never fails.
void register_sfu(shell::App& app);
// Stops the bridge so that no sidecar event reaches the application after it (exit event).
void shutdown_sfu(shell::App& app);

}  // namespace tv::sfu

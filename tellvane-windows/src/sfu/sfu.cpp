/*
 * Starts the sidecar bridge for the application and keeps it as a managed record, which shutdown
 * looks up again and skips when no bridge exists.
 */
#include "sfu/sfu.h"

namespace tv::sfu {

void register_sfu(shell::App& app) {
  SfuOptions o;  // tellvane-sfu beside this executable
  o.emit = [&app](const std::string& event, const nlohmann::ordered_json& payload) { app.emit(event, payload); };
  auto rec = std::make_shared<SfuStateRecord>();
  rec->bridge = start_sfu(std::move(o));
  app.manage(rec);
}

void shutdown_sfu(shell::App& app) {
  if (auto rec = app.state<SfuStateRecord>(); rec && rec->bridge) rec->bridge->shutdown();
}

}  // namespace tv::sfu

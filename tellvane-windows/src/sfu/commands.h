#pragma once
// The SFU bridge's six commands (one control line each to the sidecar's input) and the reader of
// the sidecar's output lines (one `sfu:` event each).
#include <string>
#include <string_view>
#include <vector>

#include "sfu/records.h"
#include "sfu/supervisor.h"
#include "util/result.h"

namespace tv::sfu {

inline constexpr std::string_view kUnavailable = "sidecar SFU indisponível";
inline constexpr std::string_view kPoisoned = "sfu: lock de estado envenenado";

// The control-line writer shared by the six commands.
Result<void> send_to_sidecar(SfuState& state, const json& line);
// The output-line reader: one event per readable line.
void handle_sidecar_line(const EventSink& emit, std::string_view bytes);

// ---- The six commands ----
Result<void> sfu_start_producer(SfuState& state, const SessionDescription& offer);
Result<void> sfu_producer_candidate(SfuState& state, const IceCandidate& candidate);
Result<void> sfu_stop_producer(SfuState& state);
Result<void> sfu_start_consumer(SfuState& state, const std::string& id, const SessionDescription& offer,
                                const std::vector<IceServer>& ice_servers);
Result<void> sfu_consumer_candidate(SfuState& state, const std::string& id, const IceCandidate& candidate);
Result<void> sfu_stop_consumer(SfuState& state, const std::string& id);

}  // namespace tv::sfu

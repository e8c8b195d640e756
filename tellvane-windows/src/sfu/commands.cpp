/*
 * Carries signalling both ways between host and sidecar. Outbound, a command's arguments become a
 * JSON tree, then one bounded line written to the child's input under the slot's lock. Inbound, an
 * output line is cleaned, parsed into a typed message and given to the event sink under that
 * message's event name.
 */
#include "sfu/commands.h"

#include <exception>

#include "shell/log.h"

namespace tv::sfu {

Result<void> send_to_sidecar(SfuState& state, const json& line) {
  // Serializing comes before the lock, so an oversized line is refused without holding up other
  // commands.
  auto bytes = control_line_bytes(line);
  if (!bytes) return err(bytes.error());
  ChildSlot::Guard g(*state.child);
  if (g.poisoned()) return err(std::string(kPoisoned));
  if (!g.child()) return err(std::string(kUnavailable));
  // The guard keeps the slot locked through the write, so lines of concurrent commands cannot
  // interleave.
  return g.child()->write_all(bytes.value(), state.write_deadline);
}

void handle_sidecar_line(const EventSink& emit, std::string_view bytes) {
  std::string text = utf8_lossy(bytes);
  // `line` is a view into `text`, which must outlive it; the lossy decoding supplies the valid
  // UTF-8 that trimming requires.
  std::string_view line = trim_end_whitespace(text);
  if (line.empty()) return;
  auto msg = read_sfu_message(line);
  if (!msg) {
    log::warn(kTarget, "sfu: linha de controle inválida ignorada: " + msg.error() + " (" + std::string(line) + ")");
    return;
  }
  std::string event(event_name(msg.value()));
  if (!emit) return;
  // A throwing sink loses only its own event; the exception does not reach the caller.
  try {
    emit(event, to_payload(msg.value()));
  } catch (const std::exception& e) {
    log::warn(kTarget, "sfu: falha ao emitir evento " + event + ": " + e.what());
  } catch (...) {
    log::warn(kTarget, "sfu: falha ao emitir evento " + event + ": erro desconhecido");
  }
}

Result<void> sfu_start_producer(SfuState& state, const SessionDescription& offer) {
  return send_to_sidecar(state, start_producer_line(offer));
}
Result<void> sfu_producer_candidate(SfuState& state, const IceCandidate& candidate) {
  return send_to_sidecar(state, producer_candidate_line(candidate));
}
Result<void> sfu_stop_producer(SfuState& state) { return send_to_sidecar(state, stop_producer_line()); }
Result<void> sfu_start_consumer(SfuState& state, const std::string& id, const SessionDescription& offer,
                                const std::vector<IceServer>& ice_servers) {
  return send_to_sidecar(state, start_consumer_line(id, offer, ice_servers));
}
Result<void> sfu_consumer_candidate(SfuState& state, const std::string& id, const IceCandidate& candidate) {
  return send_to_sidecar(state, consumer_candidate_line(id, candidate));
}
Result<void> sfu_stop_consumer(SfuState& state, const std::string& id) {
  return send_to_sidecar(state, stop_consumer_line(id));
}

}  // namespace tv::sfu

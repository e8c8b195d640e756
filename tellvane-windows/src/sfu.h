#pragma once
// The SFU bridge: the host's side of the `tellvane-sfu` sidecar. It starts the sidecar with
// kill-on-close, supervises and restarts it, writes one control line per SFU command and turns
// each of the sidecar's output lines into an `sfu:` event for the page.
#include <utility>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_spawn.h"
#include "util/result.h"

namespace tv::sfu {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

inline constexpr std::string_view kTarget = "tellvane_windows::sfu";
inline constexpr std::string_view kSidecarTarget = "sfu";  // the sidecar's own standard error
inline constexpr std::string_view kSidecarName = "tellvane-sfu";
inline constexpr std::string_view kUnavailable = "sidecar SFU indisponível";
inline constexpr std::string_view kPoisoned = "sfu: lock de estado envenenado";
// The longest control line the sidecar reads, line feed not counted.
inline constexpr std::size_t kMaxLineBytes = 1'048'575;

inline constexpr std::string_view kEventProcessRestarted = "sfu:process-restarted";
inline constexpr std::string_view kEventUnavailable = "sfu:unavailable";

// ---- Signalling records ----

struct SessionDescription {
  std::string type;  // passed through as given ("offer", "answer", "rollback", ...)
  std::string sdp;
};

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

struct IceServer {
  std::vector<std::string> urls;  // one address is held as a list of one
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

// One output line of the sidecar.
struct ProducerAnswer {
  SessionDescription answer;
};
struct ProducerCandidate {
  IceCandidate candidate;
};
struct ProducerState {
  std::string state;
};
struct ConsumerAnswer {
  std::string id;
  SessionDescription answer;
};
struct ConsumerCandidate {
  std::string id;
  IceCandidate candidate;
};
struct ConsumerState {
  std::string id;
  std::string state;
};
struct ErrorMessage {
  std::string context;
  std::string message;
  std::string id;
};
using SfuMessage = std::variant<ProducerAnswer, ProducerCandidate, ProducerState, ConsumerAnswer, ConsumerCandidate,
                                ConsumerState, ErrorMessage>;

// Readers of command arguments (already parsed JSON values): the record, or the reader's
// description of the fault.
Result<SessionDescription> read_session_description(const json& v);
Result<IceCandidate> read_ice_candidate(const json& v);
Result<std::vector<IceServer>> read_ice_servers(const json& v);
// Reads one output line (duplicate keys refused, one object, only white space after it).
Result<SfuMessage> read_sfu_message(std::string_view line);

// Control-line form: keys in byte order at every level, absent members left out.
json to_control(const SessionDescription& d);
json to_control(const IceCandidate& c);
json to_control(const IceServer& s);
// Payload form: `type` first, then the members in declared order.
ojson to_payload(const SfuMessage& m);
std::string payload_text(const SfuMessage& m);  // compact
// The event of the message's variant ("sfu:producer-answer", ...).
std::string_view event_name(const SfuMessage& m);

// The six control lines as JSON trees.
json start_producer_line(const SessionDescription& offer);
json producer_candidate_line(const IceCandidate& candidate);
json stop_producer_line();
json start_consumer_line(const std::string& id, const SessionDescription& offer,
                         const std::vector<IceServer>& ice_servers);
json consumer_candidate_line(const std::string& id, const IceCandidate& candidate);
json stop_consumer_line(const std::string& id);
// Compact text plus one line feed; refused when the sidecar could not read it.
Result<std::string> control_line_bytes(const json& line);

// ---- Text helpers ----
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// `text` without its trailing Unicode white space (text must be valid UTF-8).
std::string_view trim_end_whitespace(std::string_view text);

// ---- The running sidecar ----

using EventSink = std::function<void(const std::string& event, const ojson& payload)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Spawner = std::function<Result<platform::Spawned>(const platform::SpawnOptions&)>;

// The kill-on-close arrangement, fixed at start: `ok` when children can be made to die with
// the host.
struct SidecarJob {
  bool ok = false;
};

// The slot of the running sidecar's handle, empty while none runs. An exception that leaves a
// holder of the lock marks it poisoned; every later command then fails.
class ChildSlot {
 public:
  class Guard {
   public:
    explicit Guard(ChildSlot& s);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return slot_.poisoned_; }
    std::unique_ptr<platform::ChildHandle>& child() { return slot_.child_; }

   private:
    ChildSlot& slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  std::unique_ptr<platform::ChildHandle> child_;
};

struct SfuOptions {
  std::filesystem::path sidecar;                   // empty: `tellvane-sfu` beside the host's executable
  EventSink emit;                                  // events to the page and the host's listeners
  Clock clock;                                     // steady clock when empty
  Spawner spawner;                                 // platform::spawn_process when empty
  std::chrono::milliseconds write_deadline{1000};  // longest a command may wait on the pipe
  bool kill_on_close = true;
};

class Supervisor;

// The bridge's record (managed state of the six commands).
class SfuState {
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit SfuState(Key) {}
  ~SfuState();  // shutdown()
  SfuState(const SfuState&) = delete;
  SfuState& operator=(const SfuState&) = delete;

  std::shared_ptr<ChildSlot> child;
  std::shared_ptr<const SidecarJob> job;
  std::chrono::milliseconds write_deadline{1000};

  // Stops supervising (no event is emitted after it returns) and closes the sidecar's input,
  // which ends the sidecar; later commands answer "sidecar SFU indisponível". Idempotent. Call
  // it before the event sink's target goes away (the host: at its exit event).
  void shutdown();
  // The running sidecar's process id, if one runs.
  std::optional<uint32_t> pid();
  // True once the bridge has given up or could not start a sidecar.
  bool unavailable() const;

 private:
  friend std::shared_ptr<SfuState> start_sfu(SfuOptions options);
  std::shared_ptr<Supervisor> supervisor_;
};

// Starts the bridge and its first sidecar on the calling thread; never fails (faults are logged
// and end in `sfu:unavailable`).
std::shared_ptr<SfuState> start_sfu(SfuOptions options);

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

// A test host for the page tests: the real SFU bridge behind a line protocol shaped like the
// page's host transport. Each stdin line is a request {"id":N,"cmd":"sfu_...","args":{...}},
// answered on stdout as {"id":N,"ok":true,"value":null} or {"id":N,"ok":false,"error":"..."};
// every bridge event is written as {"event":"sfu:...","payload":...}. The extra request
// "__sidecar_pid" answers the running sidecar's process id (null while none runs).
// Usage: tv_sfu_bridge_relay [path to tellvane-sfu]  (default: beside this program)
#include <utility>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "sfu/sfu.h"
#include "util/json_strict.h"

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Protocol output. The host's log writes to standard output, so the protocol keeps its own copy
// of that descriptor and standard output is sent to standard error.
std::mutex out_mu;
FILE* out = nullptr;

void put(const ojson& line) {
  std::string text = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::lock_guard lk(out_mu);
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

template <class T, class F>
tv::Result<T> arg(const json& args, std::string_view cmd, const char* key, F read) {
  auto it = args.find(key);
  if (it == args.end())
    return tv::err("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: command " +
                   std::string(cmd) + " missing required key " + key);
  tv::Result<T> r = read(*it);
  if (!r)
    return tv::err("invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + r.error());
  return r;
}

tv::Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return tv::err("invalid type: " + v.dump() + ", expected a string");
  return v.get<std::string>();
}

#define TV_ARG(name, T, key, read)          \
  auto name = arg<T>(args, cmd, key, read); \
  if (!name) return tv::Result<void>(tv::err(name.error()))

tv::Result<void> run(tv::sfu::SfuState& s, const std::string& cmd, const json& args) {
  using namespace tv::sfu;
  if (cmd == "sfu_start_producer") {
    TV_ARG(offer, SessionDescription, "offer", read_session_description);
    return sfu_start_producer(s, *offer);
  }
  if (cmd == "sfu_producer_candidate") {
    TV_ARG(candidate, IceCandidate, "candidate", read_ice_candidate);
    return sfu_producer_candidate(s, *candidate);
  }
  if (cmd == "sfu_stop_producer") return sfu_stop_producer(s);
  if (cmd == "sfu_start_consumer") {
    TV_ARG(id, std::string, "id", read_text);
    TV_ARG(offer, SessionDescription, "offer", read_session_description);
    TV_ARG(servers, std::vector<IceServer>, "iceServers", read_ice_servers);
    return sfu_start_consumer(s, *id, *offer, *servers);
  }
  if (cmd == "sfu_consumer_candidate") {
    TV_ARG(id, std::string, "id", read_text);
    TV_ARG(candidate, IceCandidate, "candidate", read_ice_candidate);
    return sfu_consumer_candidate(s, *id, *candidate);
  }
  if (cmd == "sfu_stop_consumer") {
    TV_ARG(id, std::string, "id", read_text);
    return sfu_stop_consumer(s, *id);
  }
  return tv::err("Command " + cmd + " not found");
}

}  // namespace

int main(int argc, char** argv) {
  int fd = dup(STDOUT_FILENO);
  if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 2;
  out = fdopen(fd, "w");
  if (!out) return 2;

  tv::sfu::SfuOptions o;
  if (argc > 1) o.sidecar = argv[1];
  o.emit = [](const std::string& event, const ojson& payload) { put(ojson{{"event", event}, {"payload", payload}}); };
  auto state = tv::sfu::start_sfu(std::move(o));

  std::string line;
  while (std::getline(std::cin, line)) {
    json req;
    if (auto e = tv::json::parse_strict(line, req); e || !req.is_object()) {
      std::fprintf(stderr, "relay: unreadable request line\n");
      continue;
    }
    ojson answer{{"id", req.value("id", json())}};
    std::string cmd = req.value("cmd", std::string());
    if (cmd == "__sidecar_pid") {
      auto pid = state->pid();
      answer["ok"] = true;
      answer["value"] = pid ? ojson(*pid) : ojson(nullptr);
    } else {
      const json args = req.contains("args") ? req["args"] : json::object();
      auto r = run(*state, cmd, args.is_object() ? args : json::object());
      if (r) {
        answer["ok"] = true;
        answer["value"] = nullptr;
      } else {
        answer["ok"] = false;
        answer["error"] = r.error();
      }
    }
    put(answer);
  }
  // End of input: stop supervising before the output goes away; the sidecar ends with it.
  state->shutdown();
  return 0;
}

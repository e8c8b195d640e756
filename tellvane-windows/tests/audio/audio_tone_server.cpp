// A test host for the page tests: the real audio WebSocket server with the tone sources in place
// of the capture and microphone threads.
//
// Standard output carries one JSON object per line:
//   {"event":"ready","port":N,"token":"..."}                 once, when the server listens
//   {"event":"connection","kind":"app","app":"..."}          an app-audio connection was admitted
//                                                            (`app` as the server decoded the query)
//   {"event":"connection","kind":"mic","config":{...}}       a /mic request was accepted
//   {"event":"control","type":"window","hwnd":N}             a `window` text, hwnd as the server read it
//   {"event":"control","type":"target","app":"..."}          a `target` text
//   {"event":"control","type":"screen"}                      a `screen` text
//   {"event":"closed","kind":"app"|"mic"}                    a served connection ended
//   {"event":"replaced","kind":"app"|"mic"}                  a connection was closed with 4000
//   {"event":"refused","why":"..."}                          an upgrade was refused (401 and the like)
//   {"event":"log","level":"INFO","message":"..."}           every line of the server's log
// Requests on standard input, {"id":N,"cmd":"...","args":{...}}, are answered with
// {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":"..."}:
//   set_app {first_frame_delay_ms, status_error, frames_per_message, frequency}   threads started later
//   set_mic {first_frame_delay_ms, fail_after_ms, fail_message}                    threads started later
//   drop {kind}       the newest thread of that kind ends: the server drops its connection, no close frame
//   give_up {}        the newest app-audio thread gives up: close 4001 "gave up"
//   take_over {kind}  a connection of our own takes over that kind (the page's gets 4000), then leaves
// Controls texts are reported from the server's own log lines and window query, so they show what
// the server understood, not what the page meant. The program ends when standard input closes.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/audio_ws.h"
#include "audio_ws_tone.h"
#include "util/json_strict.h"

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::mutex out_mu;
FILE* out = nullptr;

void put(const ojson& line) {
  std::string text = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
  std::lock_guard lk(out_mu);
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

ojson event(const char* name) { return ojson{{"event", name}}; }

// Markers of the connections this program opens itself.
constexpr const char* kOwnApp = "tone-server-take-over.exe";
constexpr const char* kOwnMicLabel = "tone-server-take-over";

ojson device_json(const tv::voice_mic::Device& d) { return ojson{{"id", d.id}, {"label", d.label}}; }

class ReportingCapture : public tv::audio_ws::CaptureSource {
 public:
  tv::audio_ws::CaptureHandle start_capture_thread(std::string app, tv::audio_wire::CaptureSender sender) override {
    auto e = event("connection");
    e["kind"] = "app";
    e["app"] = app;
    e["own"] = app == kOwnApp;
    put(e);
    ++started;
    return tone.start_capture_thread(std::move(app), std::move(sender));
  }
  tv::test::ToneCaptureSource tone;
  std::atomic<int> started{0};
};

class ReportingMic : public tv::audio_ws::MicSource {
 public:
  tv::audio_ws::StopFlag start_voice_mic(tv::voice_mic::MicConfig c, tv::audio_wire::MicSender sender) override {
    auto e = event("connection");
    e["kind"] = "mic";
    e["config"] = ojson{{"mic", device_json(c.mic)},
                        {"output", device_json(c.output)},
                        {"echo", tv::voice_mic::echo_value(c.echo)},
                        {"noise", tv::voice_mic::noise_value(c.noise)}};
    e["own"] = c.mic.label == kOwnMicLabel;
    put(e);
    ++started;
    return tone.start_voice_mic(std::move(c), std::move(sender));
  }
  tv::test::ToneMicSource tone;
  std::atomic<int> started{0};
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// One line of the host's log: "[date][time][target][LEVEL][vX] message".
void report_log_line(const std::string& line) {
  const std::string target = std::string("[") + std::string(tv::audio_ws::kLogTarget) + "][";
  auto at = line.find(target);
  if (at == std::string::npos) return;
  auto level_begin = at + target.size();
  auto level_end = line.find(']', level_begin);
  auto message_at = line.find("] ", level_end);
  if (level_end == std::string::npos || message_at == std::string::npos) return;
  std::string message = line.substr(message_at + 2);
  auto log = event("log");
  log["level"] = line.substr(level_begin, level_end - level_begin);
  log["message"] = message;
  put(log);

  const std::string_view m = message;
  if (constexpr std::string_view p = "WebSocket de áudio: novo app a excluir: "; starts_with(m, p)) {
    auto e = event("control");
    e["type"] = "target";
    e["app"] = std::string(m.substr(p.size()));
    put(e);
  } else if (m == "Compartilhando a tela inteira: áudio do sistema") {
    auto e = event("control");
    e["type"] = "screen";
    put(e);
  } else if (m == "WebSocket de áudio desconectado" || m == "Microfone nativo: desconectado") {
    auto e = event("closed");
    e["kind"] = starts_with(m, "Microfone") ? "mic" : "app";
    put(e);
  } else if (starts_with(m, "WebSocket de áudio: outra conexão assumiu") ||
             starts_with(m, "Microfone nativo: outra conexão")) {
    auto e = event("replaced");
    e["kind"] = starts_with(m, "Microfone") ? "mic" : "app";
    put(e);
  } else if (constexpr std::string_view p = "WebSocket de áudio: handshake recusado: "; starts_with(m, p)) {
    auto e = event("refused");
    e["why"] = std::string(m.substr(p.size()));
    put(e);
  }
}

// Reads the log's standard-output copy from the pipe, line by line.
void read_log(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      report_log_line(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
}

std::chrono::milliseconds ms_arg(const json& args, const char* key, std::chrono::milliseconds fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? std::chrono::milliseconds(it->get<std::int64_t>()) : fallback;
}

// Connects to our own server as `kind`, waits until the server has handed it the capture (so
// the page's connection got 4000) and leaves again.
tv::Result<void> take_over(const tv::audio_ws::AudioWsInfo& info, bool mic, const std::atomic<int>& started) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  using tcp = boost::asio::ip::tcp;
  try {
    const int before = started.load();
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), info.port));
    const std::string target =
        mic ? "/mic?token=" + info.token : "/?token=" + info.token + "&app=" + std::string(kOwnApp);
    ws.handshake("127.0.0.1:" + std::to_string(info.port), target);
    if (mic) {
      ojson request{{"type", "start"},
                    {"mic", {{"id", "default"}, {"label", kOwnMicLabel}}},
                    {"output", {{"id", "default"}, {"label", ""}}},
                    {"echo", "off"},
                    {"noise", "off"}};
      ws.text(true);
      ws.write(boost::asio::buffer(request.dump()));
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (started.load() == before) {
      if (std::chrono::steady_clock::now() > until) return tv::err("the server did not take the connection");
      std::this_thread::sleep_for(5ms);
    }
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    return {};
  } catch (const std::exception& e) {
    return tv::err(e.what());
  }
}

}  // namespace

int main() {
  // The protocol keeps its own copy of standard output; the log's copy goes into a pipe.
  int fd = dup(STDOUT_FILENO);
  int pipe_fds[2];
  if (fd < 0 || pipe2(pipe_fds, O_CLOEXEC) < 0 || dup2(pipe_fds[1], STDOUT_FILENO) < 0) return 2;
  close(pipe_fds[1]);
  out = fdopen(fd, "w");
  if (!out) return 2;
  std::thread log_reader(read_log, pipe_fds[0]);
  log_reader.detach();

  auto capture = std::make_shared<ReportingCapture>();
  auto mic = std::make_shared<ReportingMic>();
  tv::audio_ws::WindowQueries windows;
  // Every window but 0 belongs to this program, so the server follows it.
  windows.window_process_id = [](std::int64_t hwnd) -> std::optional<std::uint32_t> {
    auto e = event("control");
    e["type"] = "window";
    e["hwnd"] = hwnd;
    put(e);
    if (hwnd == 0) return std::nullopt;
    return static_cast<std::uint32_t>(getpid());
  };
  windows.process_exe_name = [](std::uint32_t) -> std::optional<std::string> { return "tone-window.exe"; };

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto started = tv::audio_ws::Server::start(io, tv::audio_ws::Sources{capture, mic, windows});
  if (!started) {
    std::fprintf(stderr, "tone server: %s\n", started.error().c_str());
    return 1;
  }
  const tv::audio_ws::AudioWsInfo info = started.value();
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
  auto ready = event("ready");
  ready["port"] = info.port;
  ready["token"] = info.token;
  put(ready);

  tv::test::ToneCaptureSource::Options app_options;
  tv::test::ToneMicSource::Options mic_options;
  std::string line;
  while (std::getline(std::cin, line)) {
    json req;
    if (auto e = tv::json::parse_strict(line, req); e || !req.is_object()) {
      std::fprintf(stderr, "tone server: unreadable request line\n");
      continue;
    }
    ojson answer{{"id", req.value("id", json())}};
    const std::string cmd = req.value("cmd", std::string());
    const json args = req.contains("args") && req["args"].is_object() ? req["args"] : json::object();
    const bool on_mic = args.value("kind", std::string("app")) == "mic";
    tv::Result<ojson> value = ojson(nullptr);
    if (cmd == "set_app") {
      app_options.first_frame_delay = ms_arg(args, "first_frame_delay_ms", 0ms);
      app_options.status_error = args.value("status_error", std::string());
      app_options.frames_per_message = args.value("frames_per_message", std::size_t{480});
      app_options.frequency = args.value("frequency", 440.0);
      capture->tone.set_options(app_options);
    } else if (cmd == "set_mic") {
      mic_options.first_frame_delay = ms_arg(args, "first_frame_delay_ms", 0ms);
      mic_options.fail_after = ms_arg(args, "fail_after_ms", -1ms);
      mic_options.fail_message = args.value("fail_message", std::string("o dispositivo sumiu"));
      mic->tone.set_options(mic_options);
    } else if (cmd == "drop") {
      value = ojson(on_mic ? mic->tone.end_newest() : capture->tone.end_newest());
    } else if (cmd == "give_up") {
      value = ojson(capture->tone.give_up_newest());
    } else if (cmd == "take_over") {
      auto r = take_over(info, on_mic, on_mic ? mic->started : capture->started);
      if (!r) value = tv::err(r.error());
    } else {
      value = tv::err("unknown request " + cmd);
    }
    if (value) {
      answer["ok"] = true;
      answer["value"] = value.value();
    } else {
      answer["ok"] = false;
      answer["error"] = value.error();
    }
    put(answer);
  }
  guard.reset();
  io.stop();
  for (auto& t : runners) t.join();
  capture->tone.stop_all();
  mic->tone.stop_all();
  return 0;
}

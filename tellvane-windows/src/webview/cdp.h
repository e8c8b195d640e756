#pragma once
// The Chromium DevTools protocol over the browser's debugging pipe: NUL-terminated JSON
// messages, requests with ids and callbacks, events with their session. Runs on the thread
// that owns the GLib main context (the main thread).
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "util/result.h"

typedef struct _GSource GSource;

namespace tv::webview {

using json = nlohmann::json;

class CdpPipe {
 public:
  using Callback = std::function<void(Result<json> result)>;
  using EventFn = std::function<void(const std::string& method, const json& params, const std::string& session)>;

  // Takes ownership of both descriptors.
  CdpPipe(int write_fd, int read_fd);
  ~CdpPipe();
  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;

  void on_event(EventFn fn) { on_event_ = std::move(fn); }
  void on_closed(std::function<void()> fn) { on_closed_ = std::move(fn); }
  // Sends one request; `cb` gets its result or the protocol's error message.
  void send(const std::string& method, json params = json::object(), const std::string& session = "", Callback cb = {});
  // Sends one request and waits up to `timeout` for its answer, on the calling (main) thread.
  // Whatever else arrives meanwhile is handled afterwards, in order, never inside this call.
  Result<json> call(const std::string& method, json params, const std::string& session,
                    std::chrono::milliseconds timeout);
  // Closes both ends; pending callbacks get an error. The browser exits when its pipe closes.
  void close();
  bool open() const { return write_fd_ >= 0; }

 private:
  static int on_readable(int fd, unsigned condition, void* self);
  // Reads once; false when the pipe ended. Complete messages go to `queued_`.
  bool read_some();
  void drain();
  void drain_later();
  uint64_t write_request(const std::string& method, json params, const std::string& session, Callback cb);
  void handle(const std::string& text);
  void fail_pending(const std::string& why);

  int write_fd_ = -1, read_fd_ = -1;
  ::_GSource* watch_ = nullptr;
  std::string inbuf_;
  std::deque<std::string> queued_;  // read, not yet handled
  bool draining_ = false;
  ::_GSource* drain_idle_ = nullptr;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Callback> pending_;
  EventFn on_event_;
  std::function<void()> on_closed_;
};

}  // namespace tv::webview

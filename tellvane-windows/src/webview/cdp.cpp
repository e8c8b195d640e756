#include "webview/cdp.h"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/log.h"

namespace tv::webview {

namespace {
constexpr std::string_view kTarget = "tellvane_windows::webview";
}

CdpPipe::CdpPipe(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {
  // On the thread-default context: the shell's event loop.
  watch_ = g_unix_fd_source_new(read_fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback(watch_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&CdpPipe::on_readable)),
                        this, nullptr);
  g_source_attach(watch_, g_main_context_get_thread_default());
}

CdpPipe::~CdpPipe() {
  on_closed_ = nullptr;
  close();
}

void CdpPipe::close() {
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
  }
  watch_ = nullptr;
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  bool was_open = write_fd_ >= 0;
  write_fd_ = read_fd_ = -1;
  fail_pending("pipe do navegador fechado");
  if (was_open && on_closed_) on_closed_();
}

void CdpPipe::fail_pending(const std::string& why) {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, cb] : pending)
    if (cb) cb(err(why));
}

void CdpPipe::send(const std::string& method, json params, const std::string& session, Callback cb) {
  if (write_fd_ < 0) {
    if (cb) cb(err("pipe do navegador fechado"));
    return;
  }
  uint64_t id = next_id_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  static const bool trace = std::getenv("TELLVANE_CDP_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "cdp> %.400s\n", text.c_str());
  text.push_back('\0');
  if (cb) pending_[id] = std::move(cb);
  // Blocking write: the browser reads its end on a thread of its own.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(write_fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      tv::log::warn(kTarget, "falha ao escrever no pipe do navegador");
      close();
      return;
    }
    off += size_t(n);
  }
}

int CdpPipe::on_readable(int fd, unsigned condition, void* data) {
  auto* self = static_cast<CdpPipe*>(data);
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    self->close();
    return G_SOURCE_REMOVE;
  }
  self->inbuf_.append(buf, size_t(n));
  size_t start = 0;
  for (;;) {
    size_t nul = self->inbuf_.find('\0', start);
    if (nul == std::string::npos) break;
    std::string msg = self->inbuf_.substr(start, nul - start);
    start = nul + 1;
    self->handle(msg);
    if (self->read_fd_ < 0) return G_SOURCE_REMOVE;
  }
  self->inbuf_.erase(0, start);
  (void)condition;
  return G_SOURCE_CONTINUE;
}

void CdpPipe::handle(const std::string& text) {
  static const bool trace = std::getenv("TELLVANE_CDP_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "cdp< %.400s\n", text.c_str());
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  if (auto id = msg.find("id"); id != msg.end() && id->is_number_unsigned()) {
    auto it = pending_.find(id->get<uint64_t>());
    if (it == pending_.end()) return;
    Callback cb = std::move(it->second);
    pending_.erase(it);
    if (!cb) return;
    if (auto e = msg.find("error"); e != msg.end()) cb(err(e->value("message", std::string("erro do protocolo"))));
    else cb(msg.value("result", json::object()));
    return;
  }
  if (auto m = msg.find("method"); m != msg.end() && m->is_string() && on_event_)
    on_event_(m->get<std::string>(), msg.value("params", json::object()), msg.value("sessionId", std::string()));
}

}  // namespace tv::webview

/*
 * Carries JSON requests to the browser and its answers and events back, over two descriptors.
 * Incoming bytes gather in `inbuf_`, whole messages move to `queued_`, and handle() matches each
 * one to a callback in `pending_` by id or passes it on as an event. A GLib source normally does
 * the reading, while call() polls the same descriptor and takes only its own answer from the
 * queue. This state has no lock, so it all belongs to one thread.
 */
#include "webview/cdp.h"

#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "platform/sigpipe_hold.h"
#include "shell/log.h"

namespace tv::webview {

namespace {
constexpr std::string_view kTarget = "tellvane_windows::webview";
}

CdpPipe::CdpPipe(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {
  // On the thread-default context: the shell's event loop.
  watch_ = g_unix_fd_source_new(read_fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
  // An fd source calls back with descriptor, condition and data, which is on_readable's signature;
  // the cast only fits it to this setter.
  g_source_set_callback(watch_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&CdpPipe::on_readable)),
                        this, nullptr);
  g_source_attach(watch_, g_main_context_get_thread_default());
}

CdpPipe::~CdpPipe() {
  // Dropped first, so close() cannot call into an owner that is being destroyed. Pending callbacks
  // still get their error.
  on_closed_ = nullptr;
  close();
}

void CdpPipe::close() {
  if (watch_) {
    g_source_destroy(watch_);
    g_source_unref(watch_);
  }
  watch_ = nullptr;
  if (drain_idle_) {
    g_source_destroy(drain_idle_);
    g_source_unref(drain_idle_);
  }
  drain_idle_ = nullptr;
  queued_.clear();
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  // Noted before the reset below, so a repeated close() does not report the closing again.
  bool was_open = write_fd_ >= 0;
  // Reset before any callback runs: a send() made from one then fails at once instead of writing
  // to a closed descriptor.
  write_fd_ = read_fd_ = -1;
  fail_pending("pipe do navegador fechado");
  if (was_open && on_closed_) on_closed_();
}

void CdpPipe::fail_pending(const std::string& why) {
  // Moved out first, so a callback that calls close() finds nothing pending and the loop's map
  // stays unchanged.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, cb] : pending)
    if (cb) cb(err(why));
}

void CdpPipe::send(const std::string& method, json params, const std::string& session, Callback cb) {
  (void)write_request(method, std::move(params), session, std::move(cb));
}

// Returns the request's id, or 0 if the pipe is closed or the write fails; `cb` has then already
// run with the error. Ids start at 1, which keeps 0 free for this.
uint64_t CdpPipe::write_request(const std::string& method, json params, const std::string& session, Callback cb) {
  if (write_fd_ < 0) {
    if (cb) cb(err("pipe do navegador fechado"));
    return 0;
  }
  uint64_t id = next_id_++;
  json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = session;
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
  static const bool trace = std::getenv("TELLVANE_CDP_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "cdp> %.400s\n", text.c_str());
  text.push_back('\0');
  // Filed before writing, so that the close() after a failed write reaches this callback too.
  if (cb) pending_[id] = std::move(cb);
  // Blocking write: the browser reads its end on a thread of its own. A browser that is gone
  // gives EPIPE here, and the host says so, rather than ending the host with SIGPIPE.
  platform::SigpipeHold hold;
  size_t off = 0;
  // A write may take only part: if 65536 of 100000 bytes go out, the next starts at offset 65536
  // with 34464 left.
  while (off < text.size()) {
    ssize_t n = ::write(write_fd_, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      tv::log::warn(kTarget, "falha ao escrever no pipe do navegador");
      close();
      return 0;
    }
    off += size_t(n);
  }
  return id;
}

Result<json> CdpPipe::call(const std::string& method, json params, const std::string& session,
                           std::chrono::milliseconds timeout) {
  std::optional<Result<json>> out;
  uint64_t id = write_request(method, std::move(params), session, [&out](Result<json> r) { out = std::move(r); });
  if (!id) return out ? std::move(*out) : Result<json>(err("pipe do navegador fechado"));
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Messages queued before the request cannot be its answer. With 3 waiting, the search starts at
  // index 3, and later passes look only at what the last read added.
  size_t seen = queued_.size();
  while (!out && read_fd_ >= 0) {
    // Our answer comes after everything already queued; it is taken out, the rest waits.
    for (auto it = queued_.begin() + std::ptrdiff_t(seen); it != queued_.end(); ++it) {
      json msg = json::parse(*it, nullptr, false);
      auto mid = msg.is_object() ? msg.find("id") : msg.end();
      if (msg.is_object() && mid != msg.end() && mid->is_number_unsigned() && mid->get<uint64_t>() == id) {
        std::string text = std::move(*it);
        queued_.erase(it);
        handle(text);
        break;
      }
    }
    if (out) break;
    seen = queued_.size();
    // Worked out anew from a fixed deadline, so other traffic or a signal does not extend the
    // wait: 300 ms into a 2000 ms timeout, poll gets at most 1700.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // close() fails this request along with the others, so `out` holds the error and the loop
    // ends.
    if (!read_some()) close();
  }
  // These bytes have already left the descriptor, so the watch would not fire for them.
  if (!queued_.empty()) drain_later();
  if (out) return std::move(*out);
  // The callback refers to the local `out`; once it is removed, handle() ignores a late answer.
  pending_.erase(id);
  return err("o navegador não respondeu a " + method);
}

bool CdpPipe::read_some() {
  char buf[65536];
  ssize_t n = ::read(read_fd_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  inbuf_.append(buf, size_t(n));
  // An unfinished tail stays for the next read: "ab" followed by "c\0de" queues "abc" and keeps
  // "de".
  size_t start = 0;
  for (;;) {
    size_t nul = inbuf_.find('\0', start);
    if (nul == std::string::npos) break;
    queued_.push_back(inbuf_.substr(start, nul - start));
    start = nul + 1;
  }
  inbuf_.erase(0, start);
  return true;
}

void CdpPipe::drain() {
  // One drain at a time: a handler that waits for an answer (call) leaves the rest to it.
  if (draining_) return;
  draining_ = true;
  while (!queued_.empty() && read_fd_ >= 0) {
    // Taken off the queue before handling, since a handler may use call(), which adds to and
    // erases from it.
    std::string msg = std::move(queued_.front());
    queued_.pop_front();
    handle(msg);
  }
  draining_ = false;
}

void CdpPipe::drain_later() {
  if (drain_idle_ || draining_) return;
  drain_idle_ = g_idle_source_new();
  g_source_set_callback(
      drain_idle_,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<CdpPipe*>(data);
        g_source_unref(self->drain_idle_);
        // Cleared before draining, or a handler's close() would release the same source twice.
        self->drain_idle_ = nullptr;
        self->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(drain_idle_, g_main_context_get_thread_default());
}

int CdpPipe::on_readable(int fd, unsigned condition, void* data) {
  auto* self = static_cast<CdpPipe*>(data);
  (void)fd;
  (void)condition;
  if (!self->read_some()) {
    self->drain();  // what came before the end still counts
    // A handler run by drain() may have closed the pipe already.
    if (self->read_fd_ >= 0) self->close();
    return G_SOURCE_REMOVE;
  }
  self->drain();
  return self->read_fd_ >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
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
    // Removed before the callback runs, so a close() inside it cannot fail the same request again.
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

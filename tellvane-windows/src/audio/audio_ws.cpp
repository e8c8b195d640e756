#include "audio/audio_ws.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/system.h"
#include "shell/log.h"
#include "util/utf8.h"

namespace tv::audio_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void log_info(const std::string& m) { tv::log::info(kLogTarget, m); }
void log_warn(const std::string& m) { tv::log::warn(kLogTarget, m); }

// Page-supplied text inside our own log lines cannot forge line breaks.
std::string page_text(std::string_view s) { return tv::log::escape_control(s); }

// Folds only A-Z, so the result does not depend on the locale; bytes outside that range must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns -1 for a character that is not a hex digit, which lets decode_query_component test both
// digits before it consumes an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Adds the flag to those already set, so a program started by exec does not inherit the socket. If
// the flags cannot be read, the descriptor is left as it was.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Held through shared_ptr by the acceptor and the sessions, so it lives as long as the last of
// them. Having one slot per mode lets an application-audio connection and a microphone connection
// coexist, while a second connection of the same mode replaces the first.
struct ServerState {
  std::string token;
  Sources sources;
  Options options;
  OwnerSlot app_owner;
  OwnerSlot mic_owner;
  std::atomic<std::uint64_t> next_connection_id{1};
};

// ---- One connection ----

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Both timers take the socket's executor, which the accept loop made a strand, so their handlers
  // do not overlap with the read and write completions.
  Session(tcp::socket socket, std::shared_ptr<ServerState> st)
      : ws_(std::move(socket)), st_(std::move(st)), timer_(ws_.get_executor()), write_timer_(ws_.get_executor()) {}

  void run() {
    // The deadline covers both the HTTP request and the upgrade reply. Closing the socket makes
    // the pending operation complete with an error, and the flag lets that completion report a
    // timeout instead. The raw `this` is valid because arm() stores a shared pointer beside the
    // callback.
    arm(timer_, st_->options.handshake_timeout, [this] {
      handshake_timed_out_ = true;
      close_socket();
    });
    parser_.header_limit(16 * 1024);
    ws_.read_message_max(kMaxPageMessageBytes);
    // The request is read as plain HTTP rather than handed straight to the WebSocket layer,
    // because the token in its target has to be checked before the upgrade is accepted.
    http::async_read(ws_.next_layer(), buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_request(ec); });
  }

 private:
  // ---- Upgrade ----

  void on_request(beast::error_code ec) {
    if (ec) return refuse_logged(handshake_timed_out_ ? "tempo esgotado" : ec.message());
    req_ = parser_.release();
    auto admission = check_audio_ws_handshake(std::string_view(req_.target().data(), req_.target().size()), st_->token);
    if (!admission) {
      // Static because the buffer only refers to the string, which must outlive the asynchronous
      // write. The handshake timer keeps running until the reply is out, so a peer that does not
      // read it cannot hold the session open.
      static const std::string k401 = "HTTP/1.1 401 Unauthorized\r\n\r\n";
      asio::async_write(ws_.next_layer(), asio::buffer(k401), [self = shared_from_this()](beast::error_code, size_t) {
        self->timer_.cancel();
        self->refuse_logged("HTTP error: 401 Unauthorized");
      });
      return;
    }
    admission_ = std::move(*admission);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->on_upgraded(ec); });
  }

  void refuse_logged(const std::string& why) {
    log_warn("WebSocket de áudio: handshake recusado: " + why);
    end();
  }

  void on_upgraded(beast::error_code ec) {
    timer_.cancel();
    if (ec || ended_) return refuse_logged(handshake_timed_out_ ? "tempo esgotado" : ec.message());
    buf_.consume(buf_.size());
    if (admission_.mode == Mode::AppAudio) {
      start_app_audio();
    } else {
      await_mic_request();
    }
  }

  // ---- Application audio ----

  void start_app_audio() {
    log_info("WebSocket de áudio conectado (excluir: " + page_text(admission_.app) + ")");
    take_ownership(st_->app_owner);
    // The slot is claimed before the producer starts, so an older session is told to leave first.
    // The receiver is stored and owning_ set before the start as well, so end() finds everything
    // it has to stop.
    auto [tx, rx] = audio_wire::make_queue<audio_wire::CaptureOutput>(audio_wire::kCaptureQueueCapacity);
    app_rx_ = std::move(rx);
    owning_ = true;
    if (st_->sources.capture) {
      capture_ = st_->sources.capture->start_capture_thread(admission_.app, std::move(tx));
    } else {
      // Dropping the last sender closes the queue, so the pump() below pops Closed and ends the
      // connection at once.
      tx.reset();
    }
    do_read();
    pump();
  }

  // Texts that do not parse are ignored and the connection stays up. A target changes which app is
  // excluded, while window and screen choose what is captured.
  void on_control(std::string_view text) {
    auto control = audio_wire::parse_control_text(text);
    if (!control) return;
    if (auto* t = std::get_if<audio_wire::ControlTarget>(&*control)) {
      log_info("WebSocket de áudio: novo app a excluir: " + page_text(t->app));
      capture_.set_excluded_app(t->app);
    } else if (auto* w = std::get_if<audio_wire::ControlWindow>(&*control)) {
      // A window that cannot be resolved yields nullopt, the same value the whole-screen case
      // passes, so capture falls back to system audio.
      capture_.set_capture_target(resolve_window_process(st_->sources.windows, w->hwnd));
    } else {
      log_info("Compartilhando a tela inteira: áudio do sistema");
      capture_.set_capture_target(std::nullopt);
    }
  }

  // ---- Microphone ----

  void await_mic_request() {
    arm(timer_, st_->options.mic_request_timeout, [this] { close_socket(); });
    std::weak_ptr<Session> weak = weak_from_this();
    // The callback is stored inside ws_, which the session owns, so a shared pointer here would
    // form a cycle and keep the session alive. It posts instead of closing the socket from inside
    // the read that invoked it.
    ws_.control_callback([weak, ex = ws_.get_executor()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) return;
      // A ping or pong before the request: not a text, so the connection said nothing useful.
      asio::post(ex, [weak] {
        // The posted call may run after the request has already arrived; the flag keeps it from
        // closing a connection that is by then in use.
        if (auto s = weak.lock(); s && s->awaiting_request_) {
          s->first_not_text_ = true;
          s->close_socket();
        }
      });
    });
    awaiting_request_ = true;
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_mic_request(ec); });
  }

  void on_mic_request(beast::error_code ec) {
    awaiting_request_ = false;
    timer_.cancel();
    // Once the first message is in, later pings and pongs are ordinary traffic and must not end
    // the session.
    ws_.control_callback();
    if (ended_) return;
    if (ec || first_not_text_ || !ws_.got_text()) {
      log_warn("Microfone nativo: a conexão não disse o que capturar");
      return end();
    }
    std::string text = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    auto config = voice_mic::parse_mic_config(text);
    if (!config) {
      log_warn("Microfone nativo: pedido inválido: " + page_text(config.error()));
      // Set before the write so that on_write ends the session once the text is out. No slot has
      // been claimed yet, so an invalid request does not displace the microphone connection
      // already running.
      end_after_write_ = true;
      return send_text(audio_wire::failed_text("pedido inválido: " + config.error()));
    }
    log_info("Microfone nativo: conectado (" + page_text(voice_mic::debug_string(*config)) + ")");
    take_ownership(st_->mic_owner);
    auto [tx, rx] = audio_wire::make_queue<audio_wire::MicOutput>(audio_wire::kMicQueueCapacity);
    mic_rx_ = std::move(rx);
    owning_ = true;
    if (st_->sources.mic) {
      mic_stop_ = st_->sources.mic->start_voice_mic(std::move(config).value(), std::move(tx));
    } else {
      tx.reset();
    }
    do_read();
    pump();
  }

  // ---- Ownership ----

  void take_ownership(OwnerSlot& slot) {
    id_ = st_->next_connection_id.fetch_add(1);
    std::weak_ptr<Session> weak = weak_from_this();
    // Watching starts before the claim: a claim by another session that lands right after ours
    // then still counts as a change. The callback runs on the claiming session's thread, hence the
    // post.
    watcher_ = slot.watch([weak, ex = ws_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->on_owner_changed();
      });
    });
    slot.set_owner(id_);
  }

  // A session is also woken by its own claim and ignores it. For example, session 1 owns the slot
  // and session 2 claims it: both wake and read owner 2, session 2 returns, and session 1 closes
  // with code 4000.
  void on_owner_changed() {
    if (ended_ || closing_ || !watcher_) return;
    auto owner = watcher_->changed();
    if (!owner || *owner == id_) return;
    log_info(admission_.mode == Mode::AppAudio ? "WebSocket de áudio: outra conexão assumiu a captura, fechando esta"
                                               : "Microfone nativo: outra conexão assumiu, fechando esta");
    close_with(audio_wire::kCloseReplaced, "replaced");
  }

  // ---- Reading from the page ----

  void do_read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  // Reading continues in microphone mode too, although the messages are discarded, because a
  // pending read is what handles pings and close frames and notices a lost connection.
  void on_read(beast::error_code ec) {
    if (ended_) return;
    if (ec) {
      if (!closing_) end();
      return;  // a close in progress finishes by itself
    }
    if (admission_.mode == Mode::AppAudio && ws_.got_text() && !closing_) {
      on_control(beast::buffers_to_string(rbuf_.data()));
    }
    rbuf_.consume(rbuf_.size());
    if (!closing_) do_read();
  }

  // ---- Writing what the producer queued ----

  void pump() {
    // Called both by queue wake-ups and after each write. The stream allows one write at a time,
    // so a wake-up during a write returns here and on_write calls again.
    if (ended_ || closing_ || writing_) return;
    if (admission_.mode == Mode::AppAudio) {
      pump_from(app_rx_);
    } else {
      pump_from(mic_rx_);
    }
  }

  template <class R>
  void pump_from(R& rx) {
    for (;;) {
      auto p = rx.try_pop();
      if (p.status == R::Status::Empty) {
        std::weak_ptr<Session> weak = weak_from_this();
        // An item can arrive between the empty pop and this call. arm() then refuses, and the loop
        // pops again, so no wake-up is lost.
        bool armed = rx.arm([weak, ex = ws_.get_executor()] {
          asio::post(ex, [weak] {
            if (auto s = weak.lock()) s->pump();
          });
        });
        if (armed) return;
        continue;
      }
      if (p.status == R::Status::Closed) return end();
      // One item per call: the next is popped after this write completes, so a slow page leaves
      // the backlog in the bounded queue, where the producer can see that it is full.
      handle_item(std::move(*p.item));
      return;
    }
  }

  void handle_item(audio_wire::CaptureOutput item) {
    if (auto* f = std::get_if<audio_wire::Frame>(&item)) return send_binary(std::move(f->bytes));
    if (auto* t = std::get_if<audio_wire::Text>(&item)) return send_text(std::move(t->text));
    // What remains is GaveUp. The queue is in order, so frames and texts put before it have
    // already been written.
    close_with(audio_wire::kCloseGaveUp, "gave up");
  }

  void handle_item(audio_wire::MicOutput item) {
    if (auto* f = std::get_if<audio_wire::Frame>(&item)) return send_binary(std::move(f->bytes));
    if (auto* t = std::get_if<audio_wire::Text>(&item)) return send_text(std::move(t->text));
    // Failed ends the connection right after its text, without a close frame.
    end_after_write_ = true;
    send_text(audio_wire::failed_text(std::get<audio_wire::Failed>(item).message));
  }

  void send_binary(std::vector<std::uint8_t> bytes) {
    out_bin_ = std::move(bytes);
    ws_.binary(true);
    start_write(asio::buffer(out_bin_));
  }

  void send_text(std::string text) {
    out_text_ = std::move(text);
    ws_.text(true);
    start_write(asio::buffer(out_text_));
  }

  void start_write(asio::const_buffer buf) {
    writing_ = true;
    arm_write_deadline(st_->options.write_timeout);
    ws_.async_write(buf, [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
  }

  // A close requested during the write was parked in pending_close_ and starts here, ahead of any
  // further queue items. A failed write or a final text ends the session instead.
  void on_write(beast::error_code ec) {
    writing_ = false;
    ++deadline_gen_;
    write_timer_.cancel();
    if (ended_) return;
    if (ec || end_after_write_) return end();
    if (pending_close_) {
      auto [code, reason] = *pending_close_;
      pending_close_.reset();
      return start_close(code, reason);
    }
    pump();
  }

  // Sends a close frame once the write in flight (if any) is done; both are bounded by the close
  // deadline, so a page that stopped reading cannot hold the newer connection back for long.
  void close_with(std::uint16_t code, std::string reason) {
    // The first close wins; later requests do not change its code or reason.
    if (closing_ || ended_) return;
    closing_ = true;
    if (writing_) {
      pending_close_.emplace(code, std::move(reason));
      // Shortens the deadline but does not extend it. With a close timeout of 2 s, a write with 9
      // s left is cut to 2 s, while one with 1 s left keeps its 1 s.
      if (write_timer_.expiry() > std::chrono::steady_clock::now() + st_->options.close_timeout) {
        arm_write_deadline(st_->options.close_timeout);
      }
      return;
    }
    start_close(code, reason);
  }

  void start_close(std::uint16_t code, const std::string& reason) {
    closing_ = true;
    arm_write_deadline(st_->options.close_timeout);
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = shared_from_this()](beast::error_code) { self->end(); });
  }

  // Cancelling cannot recall a timer handler that is already queued, and that handler sees no
  // error. Each new deadline and each finished write therefore raises the generation, and a
  // handler holding an older number does nothing.
  void arm_write_deadline(std::chrono::milliseconds d) {
    std::uint64_t gen = ++deadline_gen_;
    write_timer_.expires_after(d);
    write_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->deadline_gen_) self->close_socket();
    });
  }

  // Setting a new expiry cancels the previous wait on the same timer. Cancelled waits arrive with
  // an error and are skipped, so one timer can serve the handshake and then the microphone
  // request.
  template <class F>
  void arm(asio::steady_timer& t, std::chrono::milliseconds d, F on_expiry) {
    t.expires_after(d);
    t.async_wait([self = shared_from_this(), on_expiry](beast::error_code ec) {
      if (!ec && !self->ended_) on_expiry();
    });
  }

  // ---- The end ----

  void end() {
    if (ended_) return;
    // Set first, so completions that arrive later return early and a second call does nothing.
    // Pending operations hold shared pointers, so the object outlives this call until they have
    // completed.
    ended_ = true;
    timer_.cancel();
    ++deadline_gen_;
    write_timer_.cancel();
    if (owning_) {
      if (admission_.mode == Mode::AppAudio) {
        capture_.stop();
        log_info("WebSocket de áudio desconectado");
      } else {
        if (mic_stop_) mic_stop_->store(true, std::memory_order_release);
        log_info("Microfone nativo: desconectado");
      }
    }
    // Closing the receivers also releases a producer waiting in put_wait, which then returns
    // false.
    app_rx_.close();
    mic_rx_.close();
    watcher_.reset();
    close_socket();
  }

  void close_socket() {
    // Does not mark the session as ended: pending operations fail and their handlers lead to
    // end(). Errors are ignored because the peer may already be gone, and a repeated call finds
    // the socket closed.
    beast::error_code ec;
    auto& sock = ws_.next_layer();
    if (!sock.is_open()) return;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  websocket::stream<tcp::socket> ws_;
  std::shared_ptr<ServerState> st_;
  asio::steady_timer timer_;        // upgrade, then the first /mic message
  asio::steady_timer write_timer_;  // deadline of the write or close in flight
  std::uint64_t deadline_gen_ = 0;

  beast::flat_buffer buf_;
  http::request_parser<http::empty_body> parser_;
  http::request<http::empty_body> req_;
  beast::flat_buffer rbuf_;

  Admission admission_;
  std::uint64_t id_ = 0;
  // Refers to a slot inside ServerState. Being declared after st_, it is destroyed before the
  // state can be released.
  std::unique_ptr<OwnerSlot::Watcher> watcher_;
  audio_wire::CaptureReceiver app_rx_;
  audio_wire::MicReceiver mic_rx_;
  CaptureHandle capture_;
  StopFlag mic_stop_;

  // Storage for the message being written. Asio keeps only a reference to it, so neither buffer
  // may change until on_write, which the writing_ flag ensures.
  std::vector<std::uint8_t> out_bin_;
  std::string out_text_;
  std::optional<std::pair<std::uint16_t, std::string>> pending_close_;

  bool handshake_timed_out_ = false;
  bool awaiting_request_ = false;
  bool first_not_text_ = false;
  // True once a slot is claimed; refused connections leave it false, so end() has no producer to
  // stop for them.
  bool owning_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool end_after_write_ = false;
  bool ended_ = false;
};

// ---- Accept loop ----

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<ServerState> st)
      : io_(io), acceptor_(std::move(acceptor)), st_(std::move(st)), backoff_timer_(io) {}

  void start() { do_accept(); }

 private:
  void do_accept() {
    // The strand keeps one session's handlers from running at the same time even when several
    // threads run the io_context.
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      self->on_accept(ec, std::move(s));
    });
  }

  void on_accept(beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      backoff_ = std::chrono::milliseconds(0);
      set_cloexec(socket.native_handle());
      if (st_->options.send_buffer_bytes > 0) {
        beast::error_code ignored;
        socket.set_option(asio::socket_base::send_buffer_size(st_->options.send_buffer_bytes), ignored);
      }
      std::make_shared<Session>(std::move(socket), st_)->run();
      return do_accept();
    }
    // A closed acceptor ends the loop: no new handler is started, so the last reference to this
    // object goes away.
    if (!acceptor_.is_open()) return;
    auto now = std::chrono::steady_clock::now();
    // The separate flag lets the first failure through; a default last_warn_ is the clock's epoch,
    // which could lie within the interval soon after boot.
    if (!warned_ || now - last_warn_ >= st_->options.accept_warn_interval) {
      warned_ = true;
      last_warn_ = now;
      log_warn("WebSocket de áudio: accept falhou: " + ec.message());
    }
    // Errors such as running out of descriptors repeat at once: wait a little before retrying.
    backoff_ = backoff_.count() == 0 ? st_->options.accept_backoff_min
                                     : std::min(backoff_ * 2, st_->options.accept_backoff_max);
    // The delay doubles up to the maximum, and a successful accept resets it. With a minimum of 10
    // ms and a maximum of 50 ms, repeated failures wait 10, 20, 40, 50, 50 ms.
    backoff_timer_.expires_after(backoff_);
    backoff_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->do_accept(); });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<ServerState> st_;
  asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  bool warned_ = false;
  std::chrono::steady_clock::time_point last_warn_{};
};

}  // namespace

// ---- Public helpers ----

nlohmann::ordered_json to_json(const AudioWsInfo& info) {
  // The ordered type keeps insertion order, so port is written before token.
  nlohmann::ordered_json j;
  j["port"] = info.port;
  j["token"] = info.token;
  return j;
}

// High half first, two lowercase digits per byte: 0x0A becomes "0a", and the server's 32 random
// bytes give a 64-character token.
std::string encode_token_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Works on bytes and converts to UTF-8 at the end, so a character spread over several escapes is
// rebuilt whole: %C3%A3 becomes one letter. "a%20b+c" gives "a b c", while an incomplete or
// non-hex escape such as "%4" stays as written.
std::string decode_query_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

// Splits before decoding, so an escaped & or = inside a value does not separate anything.
// "a=b=c&&d" gives ("a", "b=c") and ("d", ""): the first = divides, empty segments are skipped and
// a missing = means an empty value.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view seg = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!seg.empty()) {
      size_t eq = seg.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode_query_component(seg), std::string());
      } else {
        pairs.emplace_back(decode_query_component(seg.substr(0, eq)), decode_query_component(seg.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// Combines the differences of all bytes before deciding, so the time taken does not show where the
// first mismatch lies. Different lengths return at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<Admission> check_audio_ws_handshake(std::string_view target, std::string_view token) {
  std::string_view path = target, query;
  size_t q = target.find('?');
  bool has_query = q != std::string_view::npos;
  if (has_query) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  auto pairs = has_query ? parse_query_pairs(query) : std::vector<std::pair<std::string, std::string>>{};
  const std::string* given = nullptr;
  const std::string* app = nullptr;
  for (const auto& [k, v] : pairs) {
    // The first occurrence of a key wins. These pointers refer into `pairs`, which must stay
    // unchanged while they are used.
    if (!given && k == "token") given = &v;
    if (!app && k == "app") app = &v;
  }
  if (!given || !constant_time_equal(*given, token)) return std::nullopt;
  Admission a;
  // Only the exact path "/mic" selects the microphone; another path, even "/mic/", means
  // application audio. A missing app becomes an empty string.
  a.mode = path == "/mic" ? Mode::Mic : Mode::AppAudio;
  a.app = app ? *app : std::string();
  return a;
}

// Turns a window into the process whose audio should be captured. Nothing means system audio, and
// a query function that is not set counts as finding nothing.
std::optional<SharedWindowProcess> resolve_window_process(const WindowQueries& q, std::int64_t hwnd) {
  std::optional<std::uint32_t> pid = q.window_process_id ? q.window_process_id(hwnd) : std::nullopt;
  std::optional<std::string> name;
  if (pid && *pid != 0 && q.process_exe_name) name = q.process_exe_name(*pid);
  if (!pid || *pid == 0 || !name) {
    log_warn("Janela compartilhada não encontrada; áudio do sistema");
    return std::nullopt;
  }
  if (ascii_iequal(*name, "ApplicationFrameHost.exe")) {
    log_info("Janela de app da Microsoft Store: o som sai de outro processo; áudio do sistema");
    return std::nullopt;
  }
  std::vector<ProcessEntry> snapshot = q.snapshot_processes ? q.snapshot_processes() : std::vector<ProcessEntry>{};
  auto find = [&](std::uint32_t p) -> const ProcessEntry* {
    for (const auto& e : snapshot) {
      if (e.pid == p) return &e;
    }
    return nullptr;
  };
  std::uint32_t root = *pid;
  // Climbs while the parent has the same executable name. If 30 is app.exe, its parent 20 is
  // app.exe and 20's parent 10 is explorer.exe, the root is 20. The limit stops a loop of parent
  // ids, possible because Windows reuses process ids; a process absent from the snapshot ends the
  // climb.
  for (int moves = 0; moves < 64; ++moves) {
    const ProcessEntry* cur = find(root);
    if (!cur) break;
    std::uint32_t parent = cur->parent_pid;
    if (parent == root) break;
    const ProcessEntry* up = find(parent);
    if (!up || !ascii_iequal(up->exe_name, *name)) break;
    root = parent;
  }
  log_info("Compartilhando a janela de " + *name + " (PID " + std::to_string(*pid) + ", raiz " + std::to_string(root) +
           "): só o áudio dele");
  return SharedWindowProcess{*name, root};
}

// ---- OwnerSlot ----

void OwnerSlot::set_owner(std::uint64_t id) {
  {
    // The new owner is stored before callbacks run, so they read the current value. Setting the
    // same id again still counts as a change.
    std::unique_lock lk(mu_);
    owner_id_ = id;
    ++version_;
  }
  std::vector<std::shared_ptr<Callback>> cbs;
  {
    std::lock_guard lk(cb_mu_);
    // Copied so that the callbacks run with no lock held and may use the slot themselves. A
    // watcher destroyed meanwhile can still have its callback run once; the shared pointer keeps
    // that callback alive.
    for (const auto& [k, cb] : callbacks_) cbs.push_back(cb);
  }
  for (const auto& cb : cbs) (*cb)();
}

std::unique_ptr<OwnerSlot::Watcher> OwnerSlot::watch(Callback cb) {
  std::uint64_t id;
  {
    std::lock_guard lk(cb_mu_);
    id = next_watcher_++;
    callbacks_.emplace_back(id, std::make_shared<Callback>(std::move(cb)));
  }
  // The current version is the starting point, so changed() does not report owners set before the
  // watch.
  return std::make_unique<Watcher>(*this, id, version());
}

OwnerSlot::Watcher::~Watcher() {
  std::lock_guard lk(slot_.cb_mu_);
  auto& v = slot_.callbacks_;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->first == id_) {
      v.erase(it);
      break;
    }
  }
}

// Reports the latest owner once, however many changes were missed: going from version 3 to 5 gives
// one result, and the next call gives nothing.
std::optional<std::uint64_t> OwnerSlot::Watcher::changed() {
  std::shared_lock lk(slot_.mu_);
  if (slot_.version_ == seen_) return std::nullopt;
  seen_ = slot_.version_;
  return slot_.owner_id_;
}

// ---- Server ----

Result<AudioWsInfo> Server::start(asio::io_context& io, Sources sources, Options options) {
  beast::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, which local_endpoint reads back below. Each step
  // runs only if the previous one succeeded, so ec keeps the first error.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(ec.message());
  set_cloexec(acceptor.native_handle());
  acceptor.non_blocking(true, ec);
  if (ec) return err(ec.message());
  auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return err(ec.message());

  std::uint8_t raw[32];
  // The token exists before accepting begins. On failure the local acceptor is destroyed, which
  // closes the port.
  if (auto r = platform::random_bytes(raw); !r) return err(r.error());

  auto st = std::make_shared<ServerState>();
  st->token = encode_token_hex(raw);
  st->sources = std::move(sources);
  st->options = options;
  AudioWsInfo info{endpoint.port(), st->token};
  // The pending accept handler holds the Acceptor, so nothing else needs to store it. Connections
  // are handled only while `io` is being run.
  std::make_shared<Acceptor>(io, std::move(acceptor), st)->start();
  log_info("WebSocket de áudio escutando em 127.0.0.1:" + std::to_string(info.port));
  return info;
}

}  // namespace tv::audio_ws

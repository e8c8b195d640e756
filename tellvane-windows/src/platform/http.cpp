/*
 * Runs one HTTP exchange at a time per calling thread by driving a libcurl easy handle inside a
 * multi handle of its own, which makes the blocking wait interruptible. perform sets the options,
 * then loops over curl_multi_perform, which calls on_header and on_write on the same thread; these
 * fill a Transfer and pass the head and the body chunks to the caller's handlers. The one state
 * shared between threads is the registry of live multi handles with its quit flag. Each call
 * enlists there before it starts and leaves before its handle is freed, so cancel_all can wake it
 * from another thread.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <set>

namespace tv::http {
namespace {

// Transfers in flight, so that cancel_all can wake each one's wait at once.
struct Registry {
  // Guards active, and makes setting quit and enlisting exclude each other. quit is atomic as well
  // because the transfer loop reads it without the lock.
  std::mutex mu;
  std::set<CURLM*> active;
  std::atomic<bool> quit{false};
};
Registry& registry() {
  static Registry r;
  return r;
}

// State of one perform call, reached by the callbacks through libcurl's user pointer. It borrows
// the request and handlers, which outlive the blocking call, and needs no lock because the
// callbacks run inside curl_multi_perform on the calling thread.
struct Transfer {
  const Request* req;
  const Handlers* h;
  Response head;
  bool head_sent = false;
  uint64_t received = 0;
  // A callback can only tell libcurl that it failed, so the reason is kept here for perform to
  // return.
  std::optional<std::string> abort_text;
};

// Line ends are stripped only at the back, since libcurl passes a header line with its CRLF: "
// 42\r\n" becomes "42".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Gets one header line per call. The return value must equal the bytes given, or libcurl aborts
// the transfer, so a line that is not understood is skipped rather than refused.
size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // Each response (redirects, 100 Continue) starts a new head; the last one counts.
    t->head = Response{};
    // "HTTP/1.1 204 No Content" has its first space at 8, and the three characters after it give
    // 204. Without a space or digits the status stays 0.
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      std::from_chars(code.data(), code.data() + code.size(), v);
      t->head.status = v;
    }
  } else if (iequals_prefix(line, "content-length:")) {
    t->head.content_length = parse_content_length(trim(line.substr(15)));
  }
  return size * n;
}

// Reached from the first body chunk and again at the end of perform. The flag is set before the
// handler runs, so on_response is called at most once, even when it fails.
Result<void> deliver_head(Transfer& t) {
  if (t.head_sent) return {};
  t.head_sent = true;
  if (t.h->on_response) return t.h->on_response(t.head);
  return {};
}

size_t on_write_checked(char* data, size_t size, size_t n, Transfer* t) {
  size_t len = size * n;
  if (auto r = deliver_head(*t); !r) {
    t->abort_text = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  // Counted before the chunk is handed on, so the chunk that crosses the cap never reaches the
  // handler: with a cap of 1000 and 900 received, a chunk of 200 makes 1100 and aborts. Exactly
  // 1000 passes.
  t->received += len;
  if (t->received > t->req->limits.max_bytes) {
    t->abort_text = "response exceeds the maximum size of " + std::to_string(t->req->limits.max_bytes) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->h->on_chunk) {
    if (auto r = t->h->on_chunk(std::string_view(data, len)); !r) {
      t->abort_text = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// No exception may cross libcurl's C frames.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return on_write_checked(data, size, n, t);
  } catch (const std::exception& e) {
    t->abort_text = e.what();
  } catch (...) {
    t->abort_text = "unexpected failure";
  }
  return CURL_WRITEFUNC_ERROR;
}

void global_init() {
  // Concurrent first callers wait here until libcurl's global setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* c = curl_easy_init();
  ~Easy() {
    if (c) curl_easy_cleanup(c);
  }
};
struct Slist {
  curl_slist* s = nullptr;
  ~Slist() { curl_slist_free_all(s); }
};
// A multi handle of one transfer, known to cancel_all while it lives.
struct Multi {
  CURLM* m = curl_multi_init();
  CURL* easy = nullptr;
  bool registered = false;
  // Tests quit and inserts under one lock: either cancel_all finds this handle in the set, or this
  // call sees quit and refuses. Nothing resets quit, so the refusal lasts for the rest of the
  // process.
  bool enlist() {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    if (r.quit) return false;
    r.active.insert(m);
    registered = true;
    return true;
  }
  // Leaves the registry first, so cancel_all cannot wake a handle that is being freed. The easy
  // handle is then detached before the multi handle is cleaned up.
  ~Multi() {
    if (registered) {
      Registry& r = registry();
      std::lock_guard lk(r.mu);
      r.active.erase(m);
    }
    if (easy) curl_multi_remove_handle(m, easy);
    if (m) curl_multi_cleanup(m);
  }
};

// A flag function that throws counts as a cancellation; a missing one never cancels.
bool flag_set(const Request& req) {
  try {
    return req.cancelled && req.cancelled();
  } catch (...) {
    return true;
  }
}

}  // namespace

// Accepts "42" and "+42". An empty value, a second sign, inner spaces or a number beyond 64 bits
// gives nullopt, so a length that cannot be read counts as absent.
std::optional<uint64_t> parse_content_length(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint64_t out = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

std::string status_text(long code) {
  static const std::pair<long, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, p] : phrases)
    if (c == code) return std::to_string(code) + " " + p;
  return std::to_string(code) + " <unknown status code>";
}

std::optional<Origin> origin_of(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    // Start as null so that all three can be freed below even when an earlier part could not be
    // read.
    char *s = nullptr, *h = nullptr, *p = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string scheme = s, host = h;
      for (char& ch : host) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (scheme == "http" || scheme == "https") out = Origin{scheme, host, p};
    }
    curl_free(s);
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

void cancel_all() {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  r.quit = true;
  // A wakeup sent before the transfer reaches its poll is not lost: libcurl makes the next poll
  // return at once. The lock keeps every handle in the set alive during the loop.
  for (CURLM* m : r.active) curl_multi_wakeup(m);
}

std::variant<Response, Failure> perform(const Request& req, const Handlers& h) {
  global_init();
  // Declared before multi and therefore destroyed after it, so the easy handle is still valid when
  // Multi's destructor detaches it.
  Easy easy;
  Multi multi;
  if (!easy.c || !multi.m) return Failure{"could not create an HTTP client"};
  if (!multi.enlist()) return Failure{"cancelled", false, true};
  CURL* c = easy.c;
  Transfer t;
  t.req = &req;
  t.h = &h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Slist headers;
  for (const auto& hd : req.headers) {
    // A failed append returns null and leaves the old list intact; the separate variable keeps
    // that list reachable for Slist to free.
    curl_slist* n = curl_slist_append(headers.s, hd.c_str());
    if (!n) return Failure{"out of memory"};
    headers.s = n;
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, req.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so the body must stay unchanged until perform returns.
    // The explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }
  if (headers.s) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.s);
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.limits.connect_timeout.count()));
  if (req.limits.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.limits.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.limits.low_speed_time.count()));
  }
  // Refuses early when the server announces too large a body; on_write_checked counts what arrives
  // when no length was announced. The clamp is needed because curl_off_t is signed.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<uint64_t>(req.limits.max_bytes, uint64_t(INT64_MAX))));
  std::optional<std::chrono::milliseconds> timeout = req.total_limit;
  if (req.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - std::chrono::steady_clock::now());
    // curl's own timer rounds down; a small margin makes its timeout fall past the deadline.
    auto d = std::chrono::milliseconds(std::max<long>(1, static_cast<long>(left.count())) + 50);
    timeout = timeout ? std::min(*timeout, d) : d;
  }
  if (timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  if (curl_multi_add_handle(multi.m, c) != CURLM_OK) return Failure{"could not start the HTTP transfer"};
  // Set only once the handle was added, so the destructor detaches nothing that was never
  // attached.
  multi.easy = c;
  const auto started = std::chrono::steady_clock::now();
  auto past_deadline = [&] {
    auto now = std::chrono::steady_clock::now();
    return (req.deadline && now >= *req.deadline) || (req.total_limit && now - started >= *req.total_limit);
  };
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.m, &running); mc != CURLM_OK)
      return Failure{curl_multi_strerror(mc), false, false, t.head.status};
    // Completion is tested before cancellation, so a transfer that has just finished keeps its own
    // result.
    if (running == 0) {
      int left = 0;
      CURLMsg* msg = curl_multi_info_read(multi.m, &left);
      rc = msg && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
      break;
    }
    if (registry().quit || flag_set(req)) return Failure{"cancelled", false, true, t.head.status};
    // Short waits: the request's own flag is polled; cancel_all wakes the wait at once.
    curl_multi_poll(multi.m, nullptr, 0, 100, nullptr);
  }
  // Comes before rc, which after a callback's abort would only report a generic write error.
  if (t.abort_text) return Failure{*t.abort_text, false, false, t.head.status};
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    // Gives the early refusal the same text as the count in on_write_checked.
    if (rc == CURLE_FILESIZE_EXCEEDED)
      text = "response exceeds the maximum size of " + std::to_string(req.limits.max_bytes) + " bytes";
    // libcurl reports connect and low-speed timeouts with the same code, so the clock decides
    // whether the caller's own limit ran out.
    return Failure{text, rc == CURLE_OPERATION_TIMEDOUT && past_deadline(), false, t.head.status};
  }
  // A response without a body never reached on_write, so its head is delivered here; after a body
  // this does nothing.
  if (auto r = deliver_head(t); !r) return Failure{r.error(), false, false, t.head.status};
  return t.head;
}

}  // namespace tv::http

/*
 * Runs a blocking GET through libcurl and turns its callbacks into Handlers calls. A Transfer on
 * get's stack ties them together: on_header keeps the latest response head, on_write hands that
 * head over before the first body bytes and then passes on the chunks, and on_progress polls for
 * cancellation and the deadline. A callback stops the transfer by storing abort_text and returning
 * a failure value, and get reports that text in preference to curl's own. An HTTP error status
 * such as 404 is an ordinary Response here, left to the handlers or the caller to judge.
 */
#include "update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <variant>

namespace tv::update::http {
namespace {

// State of one transfer, reached by the callbacks through curl's user pointer. It only borrows the
// request and the handlers, so both must outlive curl_easy_perform.
struct Transfer {
  const Request* req;
  const Handlers* h;
  Response head;
  bool in_headers = false;
  bool head_sent = false;
  uint64_t received = 0;
  std::optional<std::string> abort_text;
  bool deadline_hit = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header names are case-insensitive in HTTP, so "Content-Length:" and "content-length:" must both
// match.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // Each response (redirects, 100 Continue) starts a new head; the last one counts.
    t->head = Response{};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // In "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters after
      // it give 404. Without digits there, v stays 0.
      std::string_view code = line.substr(sp + 1, 3);
      long v = 0;
      std::from_chars(code.data(), code.data() + code.size(), v);
      t->head.status = v;
    }
  } else if (iequals_prefix(line, "content-length:")) {
    // The value starts at 15, the length of "content-length:". trim also drops the line ending,
    // which would otherwise fail the digits-only check.
    t->head.content_length = parse_content_length(trim(line.substr(15)));
  }
  return size * n;
}

// Passes the head on at most once: on_write_checked calls this for every chunk and get calls it
// again at the end. The flag is set before the handler runs, so a handler that fails is not called
// a second time.
Result<void> deliver_head(Transfer& t) {
  if (t.head_sent) return {};
  t.head_sent = true;
  if (t.h->on_response) return t.h->on_response(t.head);
  return {};
}

size_t on_write_checked(char* data, size_t size, size_t n, void* user);

// No exception may cross libcurl's C frames.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  try {
    return on_write_checked(data, size, n, user);
  } catch (const std::exception& e) {
    static_cast<Transfer*>(user)->abort_text = e.what();
  } catch (...) {
    static_cast<Transfer*>(user)->abort_text = "unexpected failure";
  }
  return CURL_WRITEFUNC_ERROR;
}

size_t on_write_checked(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (auto r = deliver_head(*t); !r) {
    t->abort_text = r.error();
    return CURL_WRITEFUNC_ERROR;
  }
  // Counted before the chunk is passed on, so the chunk that crosses the cap never reaches
  // on_chunk. With max_bytes 10, chunks of 6 and 5 bytes stop at 11 on the second.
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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  bool cancelled = false;
  // The function is noexcept because curl's C code calls it, so an exception from the caller's
  // poll is caught and taken as a cancellation.
  try {
    cancelled = t->req->cancelled && t->req->cancelled();
  } catch (...) {
    cancelled = true;
  }
  if (cancelled) {
    t->abort_text = "cancelled";
    return 1;
  }
  if (t->req->deadline && std::chrono::steady_clock::now() >= *t->req->deadline) {
    t->deadline_hit = true;
    t->abort_text = "time limit reached";
    return 1;
  }
  return 0;
}

void global_init() {
  // curl's global setup is run once per process, whichever thread makes the first request.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  // Signs, spaces and lists such as "12, 12" are refused here. A number beyond 64 bits passes this
  // test but fails in from_chars, so it also gives nullopt.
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
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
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
  return std::to_string(code);
}

std::variant<Response, Failure> get(const Request& req, const Handlers& h) {
  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return Failure{"could not create an HTTP client"};
  CURL* c = curl.get();
  Transfer t;
  t.req = &req;
  t.h = &h;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistFree> headers;
  // curl_slist_append returns the head of the list, which stays the same once the list has an
  // entry. Ownership is released first because reset(n) on the same pointer would free the list
  // still in use.
  for (const auto& hd : req.headers) {
    curl_slist* n = curl_slist_append(headers.get(), hd.c_str());
    if (!n) return Failure{"out of memory"};
    headers.release();
    headers.reset(n);
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Redirects are followed, up to 10, and both protocol lists keep the first address and each
  // redirect target to HTTP or HTTPS, so a redirect cannot lead to a local file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which matters since transfers also run on the
  // checker's thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (!req.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.limits.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.limits.low_speed_time.count()));
  // Lets curl refuse a response whose stated length is too large before the body arrives;
  // on_write_checked still counts the bytes for responses that state no length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.limits.max_bytes));
  if (req.deadline) {
    // A deadline already past gives 1 + 50 = 51 ms. Without the lower bound of 1, a value of -50
    // would add up to 0, which curl takes as no timeout at all.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*req.deadline - std::chrono::steady_clock::now());
    // curl's own timer rounds down; a small margin makes its timeout fall past the deadline.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())) + 50);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl calls on_progress only when this is 0; otherwise neither cancellation nor the deadline
  // would be polled.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  bool past_deadline = req.deadline && std::chrono::steady_clock::now() >= *req.deadline;
  if (t.abort_text) return Failure{*t.abort_text, t.deadline_hit || past_deadline};
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    if (rc == CURLE_FILESIZE_EXCEEDED)
      text = "response exceeds the maximum size of " + std::to_string(req.limits.max_bytes) + " bytes";
    // Connect and low-speed timeouts return the same curl code as the overall one, so the clock
    // decides whether the deadline was the cause.
    return Failure{text, rc == CURLE_OPERATION_TIMEDOUT && past_deadline};
  }
  // A response without a body never reaches on_write, so its head is delivered here and the
  // handler can still reject it.
  if (auto r = deliver_head(t); !r) return Failure{r.error()};
  return t.head;
}

}  // namespace tv::update::http

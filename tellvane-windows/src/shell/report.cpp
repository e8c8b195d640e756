#include "shell/report.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "shell/channel.h"
#include "shell/config.h"
#include "shell/log.h"

namespace tv::report {

std::string sanitize_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) need = 1;
    else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    if (!need) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    // Maximal subpart: stop at the first byte that does not continue the sequence.
    size_t k = 1;
    bool ok = true;
    for (; k <= need; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s, i, need + 1);
      i += need + 1;
    } else {
      out += "\xef\xbf\xbd";
      i += k;
    }
  }
  return out;
}

std::string cut_bundle(std::string text) {
  if (text.size() <= kMaxBundle) return text;
  size_t start = text.size() - kMaxBundle;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
  size_t lf = text.find('\n', start);
  if (lf != std::string::npos) return text.substr(lf + 1);
  return text.substr(start);
}

Result<std::string> collect_log_bundle(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(ec.message());
  struct Item {
    fs::file_time_type time;
    fs::path path;
  };
  std::vector<Item> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& e = *it;
    if (e.path().extension() != ".log") continue;
    // Regular files only: a folder that happens to be named *.log is not a log.
    std::error_code fe;
    if (!e.is_regular_file(fe)) continue;
    auto t = e.last_write_time(fe);
    if (fe) continue;
    items.push_back({t, e.path()});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.path.native() < b.path.native();
  });
  std::string bundle;
  for (const auto& i : items) {
    std::ifstream in(i.path, std::ios::binary);
    if (!in) return err(i.path.string() + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err(i.path.string() + ": erro de leitura");
    bundle += sanitize_utf8(bytes);
  }
  return cut_bundle(std::move(bundle));
}

Result<std::string> pack_log_bundle(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return err("gzip: init");
  std::string gz;
  gz.resize(deflateBound(&z, uLong(text.size())) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = uInt(gz.size());
  int rc = deflate(&z, Z_FINISH);
  size_t out = gz.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return err("gzip: " + std::to_string(rc));
  gz.resize(out);
  std::string b64(4 * ((gz.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(gz.data()), int(gz.size()));
  b64.resize(size_t(n));
  return b64;
}

std::string status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {{100, "Continue"},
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
                                                          {511, "Network Authentication Required"}};
  std::string c = std::to_string(code);
  for (auto& [k, v] : kPhrases)
    if (k == code) return c + " " + v;
  return c + " <unknown status code>";
}

namespace {

void curl_once() {
  static std::once_flag f;
  std::call_once(f, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
};
std::optional<UrlParts> parts(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *s = nullptr, *h = nullptr, *p = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string host = h;
      for (char& ch : host)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
      out = UrlParts{s, host, p};
    }
    curl_free(s);
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

}  // namespace

std::optional<std::string> check_url(const std::string& url, const Options& o) {
  curl_once();
  auto u = parts(url);
  if (!u) return "endereço de relatório inválido";
  if (o.allow_loopback_http && u->scheme == "http" &&
      (u->host == "127.0.0.1" || u->host == "localhost" || u->host == "[::1]"))
    return std::nullopt;
  if (u->scheme != "https") return "endereço de relatório recusado: só https";
  for (const auto& origin : o.origins) {
    auto want = parts(origin);
    if (want && want->scheme == "https" && want->host == u->host && want->port == u->port) return std::nullopt;
  }
  return "endereço de relatório recusado: origem não permitida";
}

nlohmann::ordered_json report_body(const Request& r, const Context& c, const std::string& log) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (r.description) j["description"] = *r.description;
  j["platform"] = "windows";
  j["version"] = c.version;
  j["channel"] = c.channel;
  j["room"] = c.room;
  j["name"] = c.name;
  j["log"] = log;
  if (r.turnstile_token) j["turnstileToken"] = *r.turnstile_token;
  if (r.reporter_token) j["reporterToken"] = *r.reporter_token;
  return j;
}

Result<nlohmann::ordered_json> post_report(const std::string& url, const std::string& body, const Options& o) {
  curl_once();
  if (auto refused = check_url(url, o)) return err(*refused);
  CURL* c = curl_easy_init();
  if (!c) return err("falha ao criar o cliente HTTP");
  std::string reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(o.limit.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, o.allow_loopback_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK && status == 0) return err(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  if (status >= 200 && status <= 299) {
    if (rc != CURLE_OK) return err(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    auto j = nlohmann::ordered_json::parse(reply, nullptr, false);
    if (j.is_discarded())
      return err("resposta do servidor não é JSON: " + std::string(reply.empty() ? "corpo vazio" : "corpo inválido"));
    return j;
  }
  // A body cut short by the limit counts as empty.
  std::string text = rc == CURLE_OK ? sanitize_utf8(reply) : std::string();
  return err("HTTP " + status_text(status) + ": " + text);
}

Result<nlohmann::ordered_json> report_problem(shell::App& app, const std::string& url,
                                              const std::optional<std::string>& description,
                                              const std::optional<std::string>& turnstile,
                                              const std::optional<std::string>& reporter) {
  Options o;
  std::string origins = TV_REPORT_ORIGINS_INIT;
  for (size_t at = 0; at <= origins.size();) {
    size_t semi = origins.find(',', at);
    std::string one = origins.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    if (!one.empty()) o.origins.push_back(one);
    if (semi == std::string::npos) break;
    at = semi + 1;
  }
  o.allow_loopback_http = TV_TEST_HOOKS;
  if (auto refused = check_url(url, o)) return err(*refused);
  auto dir = tv::config::logs_dir();
  if (!dir) return err(dir.error());
  auto bundle = collect_log_bundle(dir.value());
  if (!bundle) return err("falha ao ler o log: " + bundle.error());
  auto packed = pack_log_bundle(bundle.value());
  if (!packed) return err("falha ao ler o log: " + packed.error());
  tv::log::LogContext ctx = tv::log::context_snapshot();
  auto ch = app.state<tv::Channel>();
  Context c{tv::config::version_text(), ch && *ch == tv::Channel::Beta ? "beta" : "stable", ctx.room, ctx.name};
  auto body = report_body({url, description, turnstile, reporter}, c, packed.value());
  auto r = post_report(url, body.dump(), o);
  if (!r) return err(r.error());
  return r.value();
}

}  // namespace tv::report

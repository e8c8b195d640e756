/*
 * Sends a problem report: joins the log files into one text, cuts it to its newest part, packs it
 * as gzip in base64, and posts it inside a JSON body to an admitted address. report_problem()
 * drives the steps in that order and stops at the first failure, which travels back as a text in
 * the Result. The address is checked before any log is read and again right before sending, both
 * times against the same Options.
 */
#include "shell/report.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "platform/http.h"
#include "shell/channel.h"
#include "shell/config.h"
#include "shell/log.h"

namespace tv::report {

// Well-formed text passes unchanged and each ill-formed piece becomes one U+FFFD. That mark is
// three bytes long, so the output can be longer than the input.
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
    // Bounds for the first continuation byte only; later ones use 0x80 to 0xbf. The lead bytes
    // below narrow them: e0 and f0 to reject overlong forms, ed to reject surrogates, f4 to reject
    // values above U+10FFFF.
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
    // No valid sequence starts with this byte: a stray continuation byte, c0, c1, or f5 and above.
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
      // Skips only the bytes that fitted, so the offending byte is examined again as a new start:
      // e2 82 41 gives one U+FFFD followed by "A".
      i += k;
    }
  }
  return out;
}

// Keeps the end of the text, where collect_log_bundle() puts the newest logs. The cut first moves
// past continuation bytes so that it does not split a character.
std::string cut_bundle(std::string text) {
  if (text.size() <= kMaxBundle) return text;
  size_t start = text.size() - kMaxBundle;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
  // Drops the line the cut fell into: with a limit of 4, "ab\ncd\nef" is cut at "d" and leaves
  // "ef". Without a later line feed the partial line is kept.
  size_t lf = text.find('\n', start);
  if (lf != std::string::npos) return text.substr(lf + 1);
  return text.substr(start);
}

// A folder that cannot be opened is an error, while one without logs gives an empty bundle.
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
  // Oldest first, so that cut_bundle() discards old entries. The path breaks ties between equal
  // times and keeps the order stable.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.path.native() < b.path.native();
  });
  std::string bundle;
  for (const auto& i : items) {
    std::ifstream in(i.path, std::ios::binary);
    // One log that cannot be opened fails the whole bundle, unlike a file whose time cannot be
    // read, which is skipped above.
    if (!in) return err(i.path.string() + ": " + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err(i.path.string() + ": erro de leitura");
    // Cleaned file by file, so a sequence cut short at the end of one log cannot join with the
    // first bytes of the next.
    bundle += sanitize_utf8(bytes);
  }
  return cut_bundle(std::move(bundle));
}

Result<std::string> pack_log_bundle(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own
  // format.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return err("gzip: init");
  std::string gz;
  // deflateBound() gives the worst-case size, which lets a single deflate() call with Z_FINISH
  // complete; any result but Z_STREAM_END is reported as a failure.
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
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock() adds a NUL: 10 bytes
  // need 16 + 1. The returned length leaves out the NUL, so the resize below drops it.
  std::string b64(4 * ((gz.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(gz.data()), int(gz.size()));
  b64.resize(size_t(n));
  return b64;
}

namespace {

bool loopback(const std::string& host) { return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0; }

}  // namespace

// Returns nullopt when the address is admitted, otherwise the refusal text.
std::optional<std::string> check_url(const std::string& url, const Options& o) {
  auto u = http::origin_of(url);
  if (!u) return "endereço de relatório inválido";
  if (o.allow_loopback_http && u->scheme == "http" && loopback(u->host)) return std::nullopt;
  // Compares origins, so the path of the address plays no part. A listed origin that does not
  // parse is passed over.
  for (const auto& origin : o.origins)
    if (auto want = http::origin_of(origin); want && *want == *u) return std::nullopt;
  // Nothing is admitted from here on; the scheme only selects which refusal is returned.
  if (u->scheme != "https") return "endereço de relatório recusado: só https";
  return "endereço de relatório recusado: origem não permitida";
}

Options configured_options() {
  Options o;
  const std::string origins(tv::config::kReportOrigins);
  // Empty items are skipped, so "a,,b" gives two origins. The loop ends at the item with no comma
  // after it.
  for (size_t at = 0; at <= origins.size();) {
    size_t comma = origins.find(',', at);
    std::string one = origins.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!one.empty()) o.origins.push_back(one);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  o.allow_loopback_http = TV_TEST_HOOKS;
  return o;
}

// Keys keep the order of insertion. Optional values that are not set are left out instead of being
// sent as null.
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
  if (auto refused = check_url(url, o)) return err(*refused);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/json", "Expect:"};  // no 100-continue round trip
  req.body = body;
  // The dereference relies on check_url() having just parsed the same address.
  req.protocols = http::origin_of(url)->scheme;  // the admitted scheme only, and no redirects
  req.follow_redirects = false;
  req.total_limit = o.limit;
  req.limits.connect_timeout = o.limit;
  req.limits.low_speed_time = std::chrono::seconds(0);
  req.limits.max_bytes = UINT64_MAX;
  std::string reply;
  http::Handlers h;
  h.on_chunk = [&reply](std::string_view chunk) -> Result<void> {
    reply.append(chunk);
    return {};
  };
  auto res = http::perform(req, h);
  if (auto* f = std::get_if<http::Failure>(&res)) {
    // Without a status, or with a 2xx one, the failure's own text says what went wrong; otherwise
    // the status is the useful part.
    if (f->status == 0 || (f->status >= 200 && f->status <= 299)) return err(f->text);
    return err("HTTP " + http::status_text(f->status) + ": ");  // a body cut short counts as empty
  }
  long status = std::get<http::Response>(res).status;
  if (status >= 200 && status <= 299) {
    // Parsing with exceptions off yields a discarded value for bad JSON, which becomes an error
    // text here.
    auto j = nlohmann::ordered_json::parse(reply, nullptr, false);
    if (j.is_discarded())
      return err("resposta do servidor não é JSON: " + std::string(reply.empty() ? "corpo vazio" : "corpo inválido"));
    return j;
  }
  // The reply is raw bytes from the server, so it is cleaned before it joins the error text.
  return err("HTTP " + http::status_text(status) + ": " + sanitize_utf8(reply));
}

Result<nlohmann::ordered_json> report_problem(shell::App& app, const std::string& url,
                                              const std::optional<std::string>& description,
                                              const std::optional<std::string>& turnstile,
                                              const std::optional<std::string>& reporter) {
  Options o = configured_options();
  // Refuses early, before the logs are read and compressed for an address that would be turned
  // down anyway.
  if (auto refused = check_url(url, o)) return err(*refused);
  auto dir = tv::config::logs_dir();
  if (!dir) return err(dir.error());
  auto bundle = collect_log_bundle(dir.value());
  if (!bundle) return err("falha ao ler o log: " + bundle.error());
  auto packed = pack_log_bundle(bundle.value());
  if (!packed) return err("falha ao ler o log: " + packed.error());
  tv::log::LogContext ctx = tv::log::context_snapshot();
  auto ch = app.state<tv::Channel>();
  // A channel that is not set in the app state is reported as "stable".
  Context c{tv::config::version_text(), ch && *ch == tv::Channel::Beta ? "beta" : "stable", ctx.room, ctx.name};
  auto body = report_body({url, description, turnstile, reporter}, c, packed.value());
  auto r = post_report(url, body.dump(), o);
  if (!r) return err(r.error());
  return r.value();
}

}  // namespace tv::report

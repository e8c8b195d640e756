// Problem reports: the cut, the bundle of a real folder, packing, the address check, and posts
// to a local server that captures the body.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "platform/http.h"
#include "shell/report.h"
#include "support/temp_dir.h"

namespace {

using namespace tv;
using namespace std::chrono_literals;

// Window bits of 15 + 16 make zlib accept only the gzip wrapper, so a raw stream fails here. The
// loop empties the buffer after each call and goes on while inflate returns Z_OK; input that stops
// short ends it with another code, which the Z_STREAM_END check reports.
std::string gunzip(const std::string& gz) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = uInt(gz.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so its result is a multiple of three and
// the padding is taken off by hand. For "YQ==" it returns 3, pad is 2, and the single byte "a" is
// left.
std::string unbase64(const std::string& b64) {
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), int(b64.size()));
  EXPECT_GE(n, 0);
  size_t pad = 0;
  if (!b64.empty() && b64.back() == '=') pad = b64.size() >= 2 && b64[b64.size() - 2] == '=' ? 2 : 1;
  out.resize(size_t(n) - pad);
  return out;
}

TEST(ReportBundle, CutAtALineStart) {
  std::string exact(report::kMaxBundle, 'a');
  // The limit is inclusive: a bundle of exactly this size comes back whole.
  EXPECT_EQ(report::cut_bundle(exact).size(), report::kMaxBundle);

  // 5,000,001 bytes: everything up to the first line feed at or after the second byte goes.
  std::string over = "x" + std::string(10, 'b') + "\n" + std::string(report::kMaxBundle - 11, 'c');
  // The kept window is the last kMaxBundle bytes, here from index 1. Its first line feed is at
  // index 11, after one x and ten b, so text is kept from index 12: kMaxBundle + 1 - 12 =
  // kMaxBundle - 11 bytes.
  ASSERT_EQ(over.size(), report::kMaxBundle + 1);
  EXPECT_EQ(report::cut_bundle(over), std::string(report::kMaxBundle - 11, 'c'));
  // The window again starts at index 1. A search that began one byte later would find no line feed
  // and keep the second one as text.
  std::string lf_first = "\n\n" + std::string(report::kMaxBundle - 1, 'c');  // the LF at byte 1 counts
  EXPECT_EQ(report::cut_bundle(lf_first), std::string(report::kMaxBundle - 1, 'c'));

  // No line feed in the last 5,000,000 bytes: from the first character boundary.
  std::string wide = "\n" + std::string("\xc3\xa9") + std::string(report::kMaxBundle - 1, 'd');
  // The window opens at index 2, on \xa9, the second byte of é. Keeping it would leave half a
  // character, so the cut moves on to index 3 and kMaxBundle - 1 bytes remain.
  ASSERT_EQ(wide.size(), report::kMaxBundle + 2);
  EXPECT_EQ(report::cut_bundle(wide), std::string(report::kMaxBundle - 1, 'd'));
  // The only line feed is the very last byte: nothing is kept.
  EXPECT_EQ(report::cut_bundle(std::string(report::kMaxBundle + 5, 'e') + "\n"), "");

  // A broken sequence becomes one U+FFFD whatever its length: e2 82, the start of an unfinished
  // three-byte character, gives one mark, not two, and the letter after it survives. The literals
  // are split because a hex escape would otherwise take the letters b, c and d as further digits.
  EXPECT_EQ(report::sanitize_utf8("a\xff"
                                  "b\xc3"
                                  "c\xe2\x82"
                                  "d\xf0\x9f\x98\x80"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd"
            "d\xf0\x9f\x98\x80");
}

TEST(ReportBundle, FolderInTimeOrderRegularFilesOnly) {
  test::TempDir dir("tv-report");
  auto put = [&](const char* name, const char* text, int age_s) {
    test::write_file(dir / name, text);
    auto t = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s);
    std::filesystem::last_write_time(dir / name, t);
  };
  // Larger ages are older files. Neither the order of these calls nor that of the names gives the
  // expected text: by name Tellvane.1.log precedes Tellvane.2.log, yet the bundle must open with
  // the older "one".
  put("Tellvane.log", "three\n", 0);
  put("Tellvane.1.log", "two\xff\n", 10);
  put("Tellvane.2.log", "one\n", 20);
  put("old.log.bak", "no\n", 30);
  put("notes.txt", "no\n", 30);
  std::filesystem::create_directory(dir / "folder.log");  // not a log: skipped
  auto b = report::collect_log_bundle(dir.path());
  ASSERT_TRUE(b) << b.error();
  // The two non-log files are the oldest, so they would come first if names were not filtered. The
  // \xff of the second log shows that the bundle is already sanitized when it is returned.
  EXPECT_EQ(b.value(), "one\ntwo\xef\xbf\xbd\nthree\n");
  auto packed = report::pack_log_bundle(b.value());
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed.value().size() % 4, 0u);
  EXPECT_EQ(gunzip(unbase64(packed.value())), b.value());

  // No logs: the Base64 of an empty gzip stream.
  test::TempDir empty("tv-report-empty");
  auto none = report::collect_log_bundle(empty.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value(), "");
  EXPECT_EQ(gunzip(unbase64(report::pack_log_bundle("").value())), "");
  // A folder without logs is a success with empty text, whereas a folder that does not exist is a
  // failure.
  EXPECT_FALSE(report::collect_log_bundle(empty / "missing"));
}

TEST(ReportUrl, OnlyTheReportOriginsOverHttps) {
  report::Options o;
  o.origins = {"https://api.tellvane.app", "https://api.staging.tellvane.app"};
  // check_url gives a true result for a refusal, so EXPECT_FALSE means that the address is
  // admitted.
  EXPECT_FALSE(report::check_url("https://api.tellvane.app/reports", o));
  EXPECT_FALSE(report::check_url("https://api.staging.tellvane.app/reports/9/logs", o));
  // The host is compared without regard to case, and a written-out 443 is the same origin as https
  // without a port.
  EXPECT_FALSE(report::check_url("https://API.tellvane.app:443/reports", o));
  EXPECT_TRUE(report::check_url("https://api.tellvane.app:8443/reports", o));
  EXPECT_TRUE(report::check_url("http://api.tellvane.app/reports", o));
  EXPECT_TRUE(report::check_url("https://evil.example/reports", o));
  EXPECT_TRUE(report::check_url("https://api.tellvane.app.evil.example/x", o));
  // What stands before the @ is user information, so the host is evil.example; the allowed origin
  // occurs only in the query.
  EXPECT_TRUE(report::check_url("https://user@evil.example/?https://api.tellvane.app", o));
  EXPECT_TRUE(report::check_url("http://127.0.0.1:9/x", o));
  EXPECT_TRUE(report::check_url("file:///etc/passwd", o));
  EXPECT_TRUE(report::check_url("not a url", o));
  o.allow_loopback_http = true;
  EXPECT_FALSE(report::check_url("http://127.0.0.1:9/x", o));
  EXPECT_TRUE(report::check_url("http://10.0.0.1/x", o));

  // A local stand-in named as the endpoint: that origin exactly, plain http, in any build.
  report::Options local;
  local.origins = {"http://127.0.0.1:47800"};
  EXPECT_FALSE(report::check_url("http://127.0.0.1:47800/report", local));
  EXPECT_FALSE(report::check_url("http://127.0.0.1:47800/report/0b5c7e0e-1d1f-4c55-9a55-2f4f1b6c9e01/logs", local));
  // Port, scheme and host are changed one at a time in these three lines, and each change alone is
  // enough for a refusal.
  EXPECT_TRUE(report::check_url("http://127.0.0.1:47801/report", local));
  EXPECT_TRUE(report::check_url("https://127.0.0.1:47800/report", local));
  EXPECT_TRUE(report::check_url("http://127.0.0.2:47800/report", local));
}

// The page posts to the endpoint of the build (the front end's setting, or its built-in one);
// the host's list is made from the same setting, without the test builds' loopback allowance.
TEST(ReportUrl, TheBuildsEndpointIsAdmitted) {
  report::Options o = report::configured_options();
  // With the allowance off, a loopback endpoint can pass only by being among the configured
  // origins.
  o.allow_loopback_http = false;
  const std::string endpoint = TV_REPORT_ENDPOINT_IN_FORCE;
  EXPECT_FALSE(report::check_url(endpoint, o)) << endpoint;
  EXPECT_FALSE(report::check_url(endpoint + "/0b5c7e0e-1d1f-4c55-9a55-2f4f1b6c9e01/logs", o)) << endpoint;
  EXPECT_TRUE(report::check_url("https://evil.example/report", o));
}

// A one-connection-at-a-time HTTP server on 127.0.0.1 with a fixed answer.
class Capture {
 public:
  enum class Mode { Json, Oops, Empty, Stall, Redirect };
  explicit Capture(Mode m) : mode_(m) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. Listening starts before the thread does, so a client can connect as soon as
    // the constructor returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set first because the stall loop and the accept loop both test it. Shutting down the
  // listening socket then wakes a blocked accept4 with an error, which ends serve(); otherwise the
  // join could wait forever.
  ~Capture() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/reports"; }
  // The server thread fills these before it answers, so read them only after post_report has
  // returned with the reply. A later request replaces them.
  std::string head, body;
  std::atomic<int> requests{0};

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[65536];
      size_t want = std::string::npos;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::string h = in.substr(0, end);
          size_t cl = h.find("Content-Length: ");
          // Total bytes to wait for: with the headers ending at 100 and a Content-Length of 5,
          // that is 100 + 4 + 5 = 109. Without the length header the request ends at the blank
          // line.
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(h.substr(cl + 16)));
        }
        if (want != std::string::npos && in.size() >= want) break;
      }
      size_t end = in.find("\r\n\r\n");
      head = in.substr(0, end);
      body = end == std::string::npos ? "" : in.substr(end + 4);
      ++requests;
      std::string resp;
      if (mode_ == Mode::Json) resp = "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"reportId\":\"r1\"}";
      if (mode_ == Mode::Oops) resp = "HTTP/1.1 500 Whatever\r\nContent-Length: 4\r\n\r\noops";
      if (mode_ == Mode::Empty) resp = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (mode_ == Mode::Redirect)
        resp = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + url() + "2\r\nContent-Length: 5\r\n\r\nmoved";
      // The client gets valid headers and one of the promised 100 bytes. The connection then stays
      // open until the destructor sets stop_, so it is the client's own time limit that has to end
      // the request.
      if (mode_ == Mode::Stall) {
        resp = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{";
        (void)!::write(c, resp.data(), resp.size());
        while (!stop_) std::this_thread::sleep_for(20ms);
        ::close(c);
        continue;
      }
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

report::Options loopback(std::chrono::milliseconds limit = 60s) {
  report::Options o;
  o.allow_loopback_http = true;
  o.limit = limit;
  return o;
}

TEST(ReportPost, BodyLogAndReply) {
  Capture server(Capture::Mode::Json);
  std::string bundle = "line one\nline two \xc3\xa9\n";
  // The empty description is still sent, as "", while the nullopt leaves no key in the list below.
  report::Request req{server.url(), std::string(""), std::nullopt, std::string("rep")};
  auto body = report::report_body(req, {"0.27.0", "beta", "", ""}, report::pack_log_bundle(bundle).value());
  auto r = report::post_report(server.url(), body.dump(), loopback());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), nlohmann::ordered_json({{"reportId", "r1"}}));
  auto sent = nlohmann::ordered_json::parse(server.body);
  // ordered_json keeps the order of the received text, so this comparison checks the order of the
  // keys as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "platform", "version", "channel", "room", "name", "log",
                                            "reporterToken"}));
  EXPECT_EQ(sent["description"], "");
  EXPECT_EQ(sent["platform"], "windows");
  EXPECT_EQ(sent["channel"], "beta");
  EXPECT_EQ(gunzip(unbase64(sent["log"].get<std::string>())), bundle);
  EXPECT_NE(server.head.find("POST /reports HTTP/1.1"), std::string::npos);
  EXPECT_NE(server.head.find("Content-Type: application/json"), std::string::npos);
  // An Expect header would ask for an interim answer before the body, which this server never
  // sends.
  EXPECT_EQ(server.head.find("Expect:"), std::string::npos);
}

TEST(ReportPost, FailuresAsTexts) {
  {
    Capture server(Capture::Mode::Oops);
    auto r = report::post_report(server.url(), "{}", loopback());
    ASSERT_FALSE(r);
    // The reason phrase is derived from the status code, not taken from the server, which said
    // "Whatever"; the reply body follows the colon.
    EXPECT_EQ(r.error(), "HTTP 500 Internal Server Error: oops");
  }
  {
    Capture server(Capture::Mode::Empty);
    auto r = report::post_report(server.url(), "{}", loopback());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error(), "");
  }
  {
    Capture server(Capture::Mode::Redirect);  // not followed
    auto r = report::post_report(server.url(), "{}", loopback());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "HTTP 307 Temporary Redirect: moved");
    // The Location leads back to this same server, so following it would make the count 2.
    EXPECT_EQ(server.requests.load(), 1);
  }
  {
    Capture server(Capture::Mode::Stall);
    auto t0 = std::chrono::steady_clock::now();
    auto r = report::post_report(server.url(), "{}", loopback(1s));
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_NE(r.error().find("imed"), std::string::npos) << r.error();  // "Operation timed out ..."
  }
  EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  // The address check comes first: nothing is sent elsewhere.
  EXPECT_FALSE(report::post_report("https://evil.example/x", "{}", report::Options{}));
}

TEST(ReportPost, FiveMillionBytesCut) {
  Capture server(Capture::Mode::Json);
  test::TempDir dir("tv-report-big");
  // 5,000,010 bytes whose cut falls on the line feed that ends the first line.
  std::string big = std::string(10, 'a') + "\n" + std::string(report::kMaxBundle - 1, 'z');
  // The file is kMaxBundle + 10 bytes long, so the window opens at index 10, on the line feed
  // itself, and the text is kept from index 11.
  test::write_file(dir / "Tellvane.log", big);
  auto b = report::collect_log_bundle(dir.path());
  ASSERT_TRUE(b);
  // Comparing inside EXPECT_TRUE makes a failure print the size instead of two texts of five
  // million bytes.
  EXPECT_TRUE(b.value() == std::string(report::kMaxBundle - 1, 'z')) << b.value().size();
  auto body = report::report_body({server.url(), {}, {}, {}}, {"v", "stable", "r", "n"},
                                  report::pack_log_bundle(b.value()).value());
  ASSERT_TRUE(report::post_report(server.url(), body.dump(), loopback()));
  auto sent = nlohmann::ordered_json::parse(server.body);
  EXPECT_TRUE(gunzip(unbase64(sent["log"].get<std::string>())) == b.value());
  EXPECT_FALSE(sent.contains("description"));
  EXPECT_FALSE(sent.contains("turnstileToken"));
  EXPECT_EQ(sent["room"], "r");
}

}  // namespace

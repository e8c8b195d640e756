/*
 * Checks the asset layer from the stored table up to the finished response. Some tests read the
 * table built into the program; others build small tables from text compressed here, so that
 * damaged data or a missing page can be set up on purpose. Requests go through serve, which picks
 * an entry by URL, falls back to the index page and adds a content type and an origin header. The
 * remaining tests call the helper functions directly.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.h"

using namespace tv::assets;

namespace {

constexpr std::string_view kOrigin = "http://tellvane.localhost";

// Takes the first header whose name matches exactly, case included. The marker text for a missing
// one lets absence be tested with the same EXPECT_EQ as a value.
std::string header(const Response& r, std::string_view name) {
  for (auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

std::string brotli(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t n = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(n);
  return out;
}

}  // namespace

TEST(Assets, EmbeddedFixtureIsSortedAndComplete) {
  const auto& t = AssetTable::embedded();
  ASSERT_GE(t.size(), 10u);
  // Strictly less, so a duplicate key fails as well as one out of order.
  for (size_t i = 1; i < t.size(); ++i) EXPECT_LT(t.entries()[i - 1].key, t.entries()[i].key);
  EXPECT_TRUE(t.contains("/index.html"));
  EXPECT_TRUE(t.contains("/assets/transport-5e1f.js"));
  EXPECT_FALSE(t.contains("/Index.html"));
  auto js = t.get("/assets/transport-5e1f.js");
  ASSERT_TRUE(js);
  EXPECT_NE(js->find("__tvDeliver"), std::string::npos);
  // One content hash per script, in the 'sha256-<base64>' form.
  ASSERT_EQ(script_hashes().size(), 2u);
  // 53 characters: the opening quote, 7 for sha256-, 44 for the base64 of a 32-byte digest, and
  // the closing quote.
  EXPECT_EQ(script_hashes()[0].size(), 53u);
  EXPECT_EQ(script_hashes()[0].substr(0, 8), "'sha256-");
}

TEST(Assets, ServesPathsWithTheirContentTypes) {
  // A path with no entry gets the index page; a query, fragment or trailing slash is dropped; %2D
  // is decoded before the lookup; /frame finds /frame.html. Case counts, so /FAVICON.png is not
  // /favicon.png. A longer host that merely begins with the origin counts as outside it.
  struct Case {
    std::string url;
    std::string served_key;  // which file's bytes come back
    std::string type;
  } cases[] = {
      {"http://tellvane.localhost/", "/index.html", "text/html"},
      {"http://tellvane.localhost", "/index.html", "text/html"},
      {"http://tellvane.localhost/sala/ABC123", "/index.html", "text/html"},
      {"http://tellvane.localhost/comunidade/42/", "/index.html", "text/html"},
      {"http://tellvane.localhost/assets/transport-5e1f.js?v=3#top", "/assets/transport-5e1f.js", "text/javascript"},
      {"http://tellvane.localhost/assets/transport%2D5e1f.js", "/assets/transport-5e1f.js", "text/javascript"},
      {"http://tellvane.localhost/favicon.png/", "/favicon.png", "image/png"},
      {"http://tellvane.localhost/FAVICON.png", "/index.html", "text/html"},
      {"http://tellvane.localhost/frame", "/frame.html", "text/html"},
      {"http://tellvane.localhost/assets/font-3f2a.woff2", "/assets/font-3f2a.woff2", "application/font-woff"},
      {"http://tellvane.localhost/assets/worklet-9c1d.wasm", "/assets/worklet-9c1d.wasm", "application/wasm"},
      {"http://tellvane.localhost/assets/cue-77aa.wav", "/assets/cue-77aa.wav", "audio/x-wav"},
      {"http://tellvane.localhost/assets/model-1b2c.gz", "/assets/model-1b2c.gz", "application/gzip"},
      {"http://tellvane.localhost/robots.txt", "/robots.txt", "text/plain"},
      // Outside the origin the path is empty: the page.
      {"http://elsewhere.localhost/robots.txt", "/index.html", "text/html"},
      {"http://tellvane.localhost.evil/robots.txt", "/index.html", "text/html"},
  };
  const auto& t = AssetTable::embedded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Response r = serve(t, c.url, kOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "Content-Type"), c.type);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(header(r, "Content-Security-Policy"), "<none>");
    // The expected bytes come from the table itself and are dereferenced unchecked, so a new case
    // needs a served_key that the embedded table holds.
    EXPECT_EQ(r.body, *t.get(c.served_key));
  }
}

TEST(Assets, CorruptEntryFallsThroughAndMissingPageIs500) {
  std::string page = brotli("<!doctype html><title>page</title>");
  std::string app = brotli("console.log(1)");
  // Half a stream followed by bytes that do not continue it. The next string is a whole stream
  // with one byte left over. Both must be refused, not partly decoded.
  std::string corrupt = app.substr(0, app.size() / 2) + "\xff\xff\xff";
  std::string trailing = app + "x";
  // Entries hold pointers into the strings above, so those strings must outlive the table and stay
  // unmodified.
  std::vector<Entry> entries = {
      {"/app.js", reinterpret_cast<const uint8_t*>(corrupt.data()), corrupt.size()},
      {"/good.js", reinterpret_cast<const uint8_t*>(app.data()), app.size()},
      {"/index.html", reinterpret_cast<const uint8_t*>(page.data()), page.size()},
      {"/trail.js", reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size()},
  };
  AssetTable t(entries);
  EXPECT_EQ(t.get("/good.js"), "console.log(1)");
  EXPECT_FALSE(t.get("/app.js"));
  EXPECT_FALSE(t.get("/trail.js"));
  for (const char* url : {"http://tellvane.localhost/app.js", "http://tellvane.localhost/trail.js"}) {
    Response r = serve(t, url, kOrigin);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<!doctype html><title>page</title>");
    // Typed by the requested path, not by the page that answered.
    EXPECT_EQ(header(r, "Content-Type"), "text/javascript");
  }

  // Only /good.js, so there is no index page to fall back on: the 500 has no body and no content
  // type, yet still carries the origin header.
  std::vector<Entry> no_page = {entries[1]};
  Response r = serve(AssetTable(no_page), "http://tellvane.localhost/nothing", kOrigin);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(header(r, "Content-Type"), "<none>");
}

TEST(Assets, HtmlIsServedAsValidUtf8) {
  // The byte e1 opens a three-byte sequence but a space follows, so it alone becomes U+FFFD (ef bf
  // bd), while the valid pair c3 a9 passes unchanged.
  std::string page = brotli("<p>ol\xe1 \xc3\xa9</p>");
  std::vector<Entry> entries = {{"/index.html", reinterpret_cast<const uint8_t*>(page.data()), page.size()}};
  Response r = serve(AssetTable(entries), "http://tellvane.localhost/", kOrigin);
  EXPECT_EQ(r.body, "<p>ol\xef\xbf\xbd \xc3\xa9</p>");
}

TEST(Assets, ContentTypeTable) {
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  // The wasm sample gives its length of 8 explicitly, since it starts with a NUL byte that would
  // otherwise end the string at once.
  struct Case {
    std::string path, bytes, type;
  } cases[] = {
      {"a.css", "body{}", "text/css"},
      {"a.less", "x", "text/css"},
      {"a.sass", "x", "text/css"},
      {"a.styl", "x", "text/css"},
      {"a.csv", "1,2", "text/csv"},
      {"a.html", "<p>", "text/html"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.js", "let a", "text/javascript"},
      {"a.mjs", "x", "text/javascript"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.mp4", "x", "video/mp4"},
      {"a.bin", "x", "application/octet-stream"},
      {"a.rtf", "x", "application/rtf"},
      {"a.svg", "<svg/>", "image/svg+xml"},
      {"a.txt", "hi", "text/plain"},
      {"a.unknown", "x", "text/html"},
      {"noext", "x", "text/html"},
      {"dir.v2/file", "x", "text/html"},
      // The signature wins over the ending, except for .svg.
      {"a.js", png, "image/png"},
      {"a.svg", png, "image/svg+xml"},
      {"a.txt", std::string("\0asm\1\0\0\0", 8), "application/wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type(c.path, c.bytes), c.type);
  }
}

TEST(Assets, PercentDecodingAndLossyUtf8) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xc3\xa9");
  EXPECT_EQ(percent_decode("%FF"), "\xef\xbf\xbd");
  // Neither escape is complete: zz is not hex and %4 lacks its second digit, so both stay as
  // written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  // After ed only 80 to 9f may follow, so a0 breaks the sequence and the three bytes are replaced
  // one by one. In the next case e2 82 is a valid beginning cut short and gets one replacement for
  // both bytes.
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(utf8_lossy("\xe2\x82"), "\xef\xbf\xbd");                              // truncated
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(Assets, DefaultIconIsRgba) {
  auto icon = load_default_icon();
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(icon->rgba[3], 0);  // corner transparent
  // Row 16, column 16, four bytes per pixel: (16 * 32 + 16) * 4 = 2112, which puts the alpha byte
  // at 2115.
  size_t centre = (16 * 32 + 16) * 4;
  EXPECT_EQ(icon->rgba[centre + 3], 255);
  EXPECT_FALSE(decode_png(std::span<const uint8_t>()));
}

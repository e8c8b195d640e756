/*
 * Serves the page's files out of a compressed in-memory table and decodes the program's PNG icons.
 * serve turns a URL into a path and tries a few keys through AssetTable::get, which unpacks the
 * entry anew on each call; content_type then labels the bytes, by the signature sniff finds or
 * else by the path's extension. The icon functions stand apart from this and go through
 * decode_png.
 */
#include "assets/assets.h"

#include <brotli/decode.h>
#include <png.h>

#include <algorithm>
#include <cstring>

#include "shell/log.h"

namespace tv::assets {

namespace {

constexpr std::string_view kTarget = "tellvane_windows::assets";

// Binary search, so entries out of byte order can be missed even though they are in the table.
// lower_bound gives the first key not below the wanted one, hence the equality check after it.
const Entry* find(std::span<const Entry> entries, std::string_view key) {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const Entry* e = find(entries_, key);
  if (!e) return std::nullopt;
  std::string out;
  // This is the compressed size, only a first guess; append grows the string as needed.
  out.reserve(e->size);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  size_t avail_in = e->size;
  const uint8_t* next_in = e->data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t chunk[65536];
  // Each turn unpacks up to 64 KiB and appends what was written, sizeof chunk less the space left.
  // The whole input is offered at once, so a request for more input means a cut-off stream; it
  // ends the loop and fails the check below, as a decoding error does.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = sizeof chunk;
    uint8_t* next_out = chunk;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early or carries trailing bytes is as good as missing.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

bool AssetTable::contains(std::string_view key) const { return find(entries_, key) != nullptr; }

std::string percent_decode(std::string_view s) {
  std::string raw;
  raw.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the percent sign: "%41" becomes 4 * 16 + 1 = 65, "A",
    // while "%4" and "%zz" stay as they are. Decoding runs once, so "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(char(h * 16 + l));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  return utf8_lossy(raw);
}

std::string sniff(std::string_view b) {
  // substr shortens itself at the end of the data, so a short input compares unequal. The sv
  // literals matter for signatures with zero bytes, which a plain C string would cut off.
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return "image/gif";
  if (b.size() >= 12 && starts("RIFF"sv)) {
    std::string_view kind = b.substr(8, 4);
    if (kind == "WAVE") return "audio/x-wav";
    if (kind == "WEBP") return "image/webp";
    if (kind == "AVI ") return "video/x-msvideo";
  }
  if (starts("\0asm"sv)) return "application/wasm";
  if (starts("wOF2"sv) || starts("wOFF"sv)) return "application/font-woff";
  if (starts("\x1F\x8B"sv)) return "application/gzip";
  if (starts("PK\x03\x04"sv)) return "application/zip";
  if (starts("%PDF-"sv)) return "application/pdf";
  if (starts("OggS"sv)) return "audio/ogg";
  if (starts("ID3"sv)) return "audio/mpeg";
  if (starts("fLaC"sv)) return "audio/x-flac";
  if (starts("BM"sv) && b.size() >= 14) return "image/bmp";
  if (starts("\0\0\1\0"sv)) return "image/vnd.microsoft.icon";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return "video/mp4";
  if (starts("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  return "";
}

std::string content_type(std::string_view path, std::string_view bytes) {
  // SVG is text without a signature in sniff, so its extension decides.
  if (!ends_with(path, ".svg")) {
    std::string t = sniff(bytes);
    if (!t.empty() && t != "text/plain") return t;
  }
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  if (dot != std::string_view::npos) {
    // The comparison is case-sensitive: "css" matches and "CSS" falls through to text/html, as
    // does a path without a dot.
    for (auto& [e, t] : table)
      if (e == ext) return std::string(t);
  }
  return "text/html";
}

Response serve(const AssetTable& table, std::string_view url, std::string_view origin) {
  std::string_view u = url;
  if (auto cut = u.find_first_of("?#"); cut != std::string_view::npos) u = u.substr(0, cut);
  std::string_view raw;
  // The origin must be followed by a slash or the end, so a longer host that merely begins with it
  // does not match. A URL under another origin leaves raw empty and gets index.html.
  if (u.substr(0, origin.size()) == origin && (u.size() == origin.size() || u[origin.size()] == '/'))
    raw = u.substr(origin.size());
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path[0] == '/') path.erase(0, 1);

  // The first key that unpacks wins. For "/room/42?x=1" under the origin the keys are /room/42,
  // /room/42.html, /room/42/index.html and /index.html; the last lets page routes without a file
  // of their own load the front end.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  std::optional<std::string> bytes;
  std::string_view hit;
  for (const auto& key : candidates) {
    bytes = table.get(key);
    if (bytes) {
      hit = key;
      break;
    }
  }
  Response r;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  if (!bytes) {
    tv::log::error(kTarget, "asset not found: " + path);
    r.status = 500;
    return r;
  }
  if (ends_with(hit, ".html")) *bytes = utf8_lossy(*bytes);
  r.headers.emplace_back("Content-Type", content_type(path, *bytes));
  r.body = std::move(*bytes);
  return r;
}

Result<Icon> decode_png(std::span<const uint8_t> png) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size()))
    return err(std::string("invalid PNG: ") + img.message);
  // Set after the header is read, which fills in the file's own format, and before PNG_IMAGE_SIZE,
  // which depends on it. At 4 bytes per pixel a 32 by 32 icon needs 4096 bytes.
  img.format = PNG_FORMAT_RGBA;
  Icon icon;
  icon.width = img.width;
  icon.height = img.height;
  icon.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, icon.rgba.data(), 0, nullptr)) {
    std::string m = img.message;
    png_image_free(&img);
    return err("invalid PNG: " + m);
  }
  return icon;
}

Result<Icon> load_default_icon() { return decode_png(embedded_icon_png()); }

std::vector<Icon> load_window_icons() {
  std::vector<Icon> out;
  for (auto png : embedded_icon_pngs())
    if (auto icon = decode_png(png)) out.push_back(std::move(icon.value()));
  return out;
}

}  // namespace tv::assets

#pragma once
// The web front end compiled into the host: a read-only table of Brotli-compressed files,
// served from memory under the page's origin, and the default window icon.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/utf8.h"

namespace tv::assets {

// One stored file: its key ("/" + path relative to the dist folder) and its Brotli stream.
struct Entry {
  std::string_view key;
  const uint8_t* data;
  size_t size;
};

class AssetTable {
 public:
  // `entries` must be sorted by key (byte order); the spans must outlive the table.
  explicit AssetTable(std::span<const Entry> entries) : entries_(entries) {}
  // The table built into this program.
  static const AssetTable& embedded();

  // The decompressed bytes of `key` (exact, case-sensitive), or nothing. An entry that does
  // not decompress counts as missing.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  std::span<const Entry> entries() const { return entries_; }

 private:
  std::span<const Entry> entries_;
};

// Content-security hashes of the scripts ('sha256-...'), sorted; kept for a policy that is
// not configured.
std::span<const std::string_view> script_hashes();

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves one request of the web view for `url` under `origin` (e.g. "http://tellvane.localhost").
Response serve(const AssetTable& table, std::string_view url, std::string_view origin);

// Content type from the served bytes and the requested path (after the lookup's normalising).
std::string content_type(std::string_view path, std::string_view bytes);
// Recognised signature of `bytes`, or empty.
std::string sniff(std::string_view bytes);
// Decodes %XX escapes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view s);
using tv::utf8_lossy;  // util/utf8.h

// An RGBA image, 8 bits per channel, rows from the top, alpha not premultiplied.
struct Icon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};
// Decodes a PNG into RGBA.
Result<Icon> decode_png(std::span<const uint8_t> png);
// The default window icon from the PNG embedded in the program.
Result<Icon> load_default_icon();
std::span<const uint8_t> embedded_icon_png();
// Every size of the program's icon group, the default icon first (the window's icon for docks
// and window lists); the sizes that do not decode are left out.
std::vector<Icon> load_window_icons();
std::vector<std::span<const uint8_t>> embedded_icon_pngs();

}  // namespace tv::assets

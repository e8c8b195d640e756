/*
 * Turns a gzip-compressed tar held in memory into a model: its parsed configuration plus the raw
 * bytes of three networks. The archive is first inflated whole under a size cap, then walked
 * header by header, copying out the wanted members, and only when all of them are present is the
 * configuration parsed and checked. Each stage returns its first failure as an error text, so a
 * caller gets a complete model or none.
 */
#include "voice/dfn_model.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>

namespace tv::voice_mic {

namespace {

// Removing '\r' lets files with CRLF line ends parse, since the caller splits on '\n' alone.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> positive_whole(std::string_view v) {
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end-pointer test rejects trailing text: "480.0" stops at the dot and fails. Signs fail as
  // well, because from_chars takes none for an unsigned type.
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return std::nullopt;
  return n;
}

// Octal number field of a tar header (NUL- or space-terminated).
std::optional<std::uint64_t> tar_octal(std::string_view field) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Checked before multiplying: at exactly UINT64_MAX >> 3, times 8 plus 7 still fits, so the
    // next step cannot wrap. "17" goes 1, then 1 * 8 + 7 = 15.
    if (n > (UINT64_MAX >> 3)) return std::nullopt;
    n = n * 8 + static_cast<std::uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
  }
  // A field of only padding is an error, not zero.
  if (!any) return std::nullopt;
  return n;
}

// A name that fills its field has no NUL; find then gives npos and min keeps the whole field.
std::string_view cstr(std::string_view field) { return field.substr(0, std::min(field.find('\0'), field.size())); }

}  // namespace

Result<std::string> gunzip(std::span<const std::uint8_t> data, std::size_t limit) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper. The cleanup guard is
  // declared after this check, so inflateEnd runs only for a stream that was initialised.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return err("o descompactador gzip não iniciou");
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    int r = inflate(&z, Z_NO_FLUSH);
    std::size_t got = buf.size() - z.avail_out;
    // Tested before each append, so the output never grows past the limit, however far the input
    // would expand.
    if (out.size() + got > limit)
      return err("o arquivo do modelo passa de " + std::to_string(limit) + " bytes descompactado");
    out.append(buf.data(), got);
    if (r == Z_STREAM_END) break;
    // With a fresh output buffer each round, no progress and no input left means the stream
    // stopped before its end marker.
    if (r == Z_BUF_ERROR && z.avail_in == 0) return err("o arquivo do modelo está truncado");
    if (r != Z_OK) return err(std::string("o arquivo do modelo não é gzip válido (") + (z.msg ? z.msg : "erro") + ")");
  }
  return out;
}

Result<DfnParams> parse_dfn_config(std::string_view ini) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string section;
  std::size_t line_no = 0;
  while (!ini.empty()) {
    auto nl = ini.find('\n');
    std::string_view line = trim(ini.substr(0, nl));
    ini.remove_prefix(nl == std::string_view::npos ? ini.size() : nl + 1);
    ++line_no;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A lone "[" fails here too, so the size() - 2 below cannot underflow.
      if (line.back() != ']') return err("config.ini: seção malformada na linha " + std::to_string(line_no));
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return err("config.ini: linha " + std::to_string(line_no) + " sem '='");
    // A repeated key keeps its last value, and a section that appears twice is merged. Only the
    // first '=' splits, so a value may contain more.
    sections[section][std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
  }
  auto df = sections.find("df");
  if (df == sections.end()) return err("config.ini: falta a seção [df]");
  auto need = [&](const char* key) -> Result<std::size_t> {
    auto it = df->second.find(key);
    if (it == df->second.end()) return err(std::string("config.ini: falta [df] ") + key);
    auto n = positive_whole(it->second);
    if (!n) return err(std::string("config.ini: [df] ") + key + " não é um número inteiro positivo: " + it->second);
    return *n;
  };
  DfnParams p;
  auto sr = need("sr");
  if (!sr) return err(sr.error());
  // Must come before the narrowing cast, which would silently drop the high bits.
  if (*sr > UINT32_MAX) return err("config.ini: [df] sr fora do intervalo");
  p.sample_rate = static_cast<std::uint32_t>(*sr);
  for (auto [key, field] :
       {std::pair{"fft_size", &p.fft_size}, std::pair{"hop_size", &p.hop_size}, std::pair{"nb_erb", &p.nb_erb},
        std::pair{"nb_df", &p.nb_df}, std::pair{"df_order", &p.df_order}}) {
    auto v = need(key);
    if (!v) return err(v.error());
    *field = *v;
  }
  bool any_lookahead = false;
  // Unlike need, an absent section or key is no error here, and zero is valid. any_lookahead tells
  // a given 0 from nothing given; with 2 and 0 the result is 2.
  auto lookahead = [&](const std::string& sec, const char* key) -> Result<void> {
    auto s = sections.find(sec);
    if (s == sections.end()) return {};
    auto it = s->second.find(key);
    if (it == s->second.end()) return {};
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
    if (ec != std::errc() || ptr != it->second.data() + it->second.size()) {
      return err("config.ini: [" + sec + "] " + key + " não é um número inteiro: " + it->second);
    }
    p.lookahead = std::max(p.lookahead, n);
    any_lookahead = true;
    return {};
  };
  if (auto r = lookahead("df", "df_lookahead"); !r) return err(r.error());
  if (auto r = lookahead("deepfilternet", "conv_lookahead"); !r) return err(r.error());
  if (!any_lookahead) return err("config.ini: falta o lookahead ([df] df_lookahead ou [deepfilternet] conv_lookahead)");

  // A real FFT of even size n has n / 2 + 1 bins: 960 gives 481, so a band count of 481 passes and
  // 482 is refused.
  std::size_t bins = p.fft_size / 2 + 1;
  if (p.fft_size % 2 != 0) return err("config.ini: fft_size ímpar (" + std::to_string(p.fft_size) + ")");
  if (p.hop_size > p.fft_size) {
    return err("config.ini: hop_size " + std::to_string(p.hop_size) + " maior que fft_size " +
               std::to_string(p.fft_size));
  }
  if (p.nb_erb > bins)
    return err("config.ini: nb_erb " + std::to_string(p.nb_erb) + " maior que as " + std::to_string(bins) +
               " faixas da FFT");
  if (p.nb_df > bins)
    return err("config.ini: nb_df " + std::to_string(p.nb_df) + " maior que as " + std::to_string(bins) +
               " faixas da FFT");
  return p;
}

Result<DfnModel> load_dfn_model(std::span<const std::uint8_t> archive) {
  auto tar = gunzip(archive, kDfnMaxUnpackedBytes);
  if (!tar) return err(tar.error());
  // t, h and body are views into the unpacked string, so wanted members are copied out before it
  // goes away.
  std::string_view t = *tar;

  std::map<std::string, std::string> members;  // by file name
  static const std::array<std::string_view, 4> kWanted{"enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini"};
  std::string long_name;
  std::size_t at = 0;
  for (;;) {
    if (at + 512 > t.size()) return err("o arquivo do modelo termina no meio de um cabeçalho tar");
    std::string_view h = t.substr(at, 512);
    // Has to precede the checksum test: a zero block has no octal digits there and would be
    // reported as corrupt.
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) break;  // end of archive
    unsigned sum = 0;
    // The checksum's own eight bytes count as spaces, as they did when the sum was written.
    for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    auto stored = tar_octal(h.substr(148, 8));
    if (!stored || *stored != sum) return err("cabeçalho tar com soma de verificação errada");
    auto size = tar_octal(h.substr(124, 12));
    if (!size) return err("cabeçalho tar com tamanho inválido");
    char type = h[156];
    std::size_t data_at = at + 512;
    // The header check above guarantees data_at <= t.size(). Comparing with the remainder avoids a
    // sum that a huge size could overflow.
    if (*size > t.size() - data_at) return err("o arquivo do modelo termina no meio de um membro");
    std::string_view body = t.substr(data_at, static_cast<std::size_t>(*size));
    std::string name;
    if (!long_name.empty()) {
      name = std::move(long_name);
      long_name.clear();
    } else {
      name = std::string(cstr(h.substr(0, 100)));
      if (h.substr(257, 5) == "ustar") {
        std::string prefix(cstr(h.substr(345, 155)));
        if (!prefix.empty()) name = prefix + "/" + name;
      }
    }
    if (type == 'L') {  // GNU long name for the next member
      long_name = std::string(cstr(body));
    } else if (type == '0' || type == '\0') {
      auto slash = name.rfind('/');
      std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
      if (std::find(kWanted.begin(), kWanted.end(), base) != kWanted.end()) {
        // Folders are ignored in matching, so a/enc.onnx and b/enc.onnx collide; failing avoids
        // picking one by archive order.
        if (members.count(base)) return err("o arquivo do modelo tem " + base + " mais de uma vez");
        if (body.empty()) return err("o arquivo do modelo tem " + base + " vazio");
        members[base] = std::string(body);
      }
    }
    // Data is padded to whole 512-byte blocks: 700 bytes advance by (700 + 511) / 512 = 2 blocks,
    // 1024 bytes. Skipped members advance the same way.
    at = data_at + ((static_cast<std::size_t>(*size) + 511) / 512) * 512;
  }
  for (auto w : kWanted) {
    if (!members.count(std::string(w))) return err("o arquivo do modelo não tem " + std::string(w));
  }
  auto params = parse_dfn_config(members["config.ini"]);
  if (!params) return err(params.error());
  DfnModel m;
  m.params = *params;
  m.encoder = std::move(members["enc.onnx"]);
  m.erb_decoder = std::move(members["erb_dec.onnx"]);
  m.df_decoder = std::move(members["df_dec.onnx"]);
  return m;
}

}  // namespace tv::voice_mic

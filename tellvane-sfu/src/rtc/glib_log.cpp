/*
 * Installs a GLib log writer that passes each record on to sfu::Log, one call per line of text.
 * write_log picks domain and message out of the record's fields and drops what GLib's default
 * writer would drop.
 */
#include "rtc/glib_log.h"

#include <glib.h>

#include <string>
#include <string_view>

#include "control/log.h"

namespace tv::rtc {
namespace {

const char* level_name(GLogLevelFlags level) {
  // The flags can hold more than one bit, such as the fatal flag, so the bits are tested one by
  // one from the most severe down.
  if (level & G_LOG_LEVEL_ERROR) return "error";
  if (level & G_LOG_LEVEL_CRITICAL) return "critical";
  if (level & G_LOG_LEVEL_WARNING) return "warning";
  if (level & G_LOG_LEVEL_MESSAGE) return "message";
  if (level & G_LOG_LEVEL_INFO) return "info";
  return "debug";
}

std::string_view field(const GLogField* fields, gsize n, const char* key) {
  for (gsize i = 0; i < n; ++i) {
    if (g_strcmp0(fields[i].key, key) != 0 || !fields[i].value) continue;
    const char* v = static_cast<const char*>(fields[i].value);
    // A negative length marks a NUL-terminated value; otherwise the value may lack a NUL. The view
    // points into the record and holds only during the writer call.
    return fields[i].length < 0 ? std::string_view(v) : std::string_view(v, size_t(fields[i].length));
  }
  return {};
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  std::string domain(field(fields, n, "GLIB_DOMAIN"));
  if (g_log_writer_default_would_drop(level, domain.empty() ? nullptr : domain.c_str())) return G_LOG_WRITER_HANDLED;
  const std::string prefix = (domain.empty() ? "glib" : domain) + ": " + level_name(level) + ": ";
  // One log line per line of the message.
  std::string_view message = field(fields, n, "MESSAGE");
  // "a\n\nb" gives two lines, as blank ones are skipped; an empty message still gives one line
  // with just the prefix.
  do {
    const size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty() || end == std::string_view::npos) sfu::Log(prefix + std::string(line));
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
  } while (!message.empty());
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() { g_log_set_writer_func(write_log, nullptr, nullptr); }

}  // namespace tv::rtc

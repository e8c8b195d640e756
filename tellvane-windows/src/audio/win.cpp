/*
 * Answers questions about running processes: what they are called, which ones are ancestors, which
 * is an application's root and which belong to the web view. snapshot_processes copies the
 * system's list with names made valid UTF-8, and process_map indexes such a list by pid. Functions
 * that take a list or map work on that copy alone, so several questions about one snapshot agree
 * with each other; the forms without one look at the system anew. The recorded browser pid is the
 * state shared between calls, and it is checked against the map before it is used.
 */
#include "audio/win.h"

#include <glib.h>

#include <algorithm>
#include <unordered_set>

#include "platform/process.h"
#include "platform/window_owner.h"
#include "shell/log.h"

namespace tv::win {

namespace {
// Maps ASCII letters alone and ignores the locale, so the bytes of multi-byte UTF-8 characters
// stay untouched and É does not equal é.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string lossy_utf8(std::string s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* v = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(v);
  // The repaired text is a new GLib allocation, so it is copied into the string first and then
  // released with g_free.
  g_free(v);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool exe_name_matches(std::string_view running, std::string_view wanted) {
  if (ascii_iequal(running, wanted)) return true;
  constexpr std::string_view exe = ".exe";
  // The name must be longer than the ending, so a bare ".exe" can match nothing but itself. The
  // rule works one way: wanted "Game.exe" finds running "Game", but wanted "Game" does not find
  // running "Game.exe".
  if (wanted.size() <= exe.size() || !ascii_iequal(wanted.substr(wanted.size() - exe.size()), exe)) return false;
  return ascii_iequal(running, wanted.substr(0, wanted.size() - exe.size()));
}

std::vector<ProcessEntry> snapshot_processes() {
  std::vector<ProcessEntry> out;
  for (auto& p : platform::list_processes()) out.push_back({p.pid, p.parent_pid, lossy_utf8(std::move(p.exe_name))});
  return out;
}

ProcessMap process_map(const std::vector<ProcessEntry>& entries) {
  ProcessMap m;
  m.reserve(entries.size());
  // If a pid is listed twice, the later entry wins.
  for (const auto& e : entries) m[e.pid] = ProcessNode{e.parent_pid, e.exe_name};
  return m;
}

ProcessMap process_map() { return process_map(snapshot_processes()); }

std::optional<std::string> map_exe_name(const ProcessMap& map, std::uint32_t pid) {
  auto it = map.find(pid);
  if (it == map.end()) return std::nullopt;
  return it->second.exe_name;
}

std::vector<std::uint32_t> process_ancestors(const ProcessMap& map, std::uint32_t pid) {
  // The chain starts with pid itself, even when the map does not know it, so the result is never
  // empty.
  std::vector<std::uint32_t> chain{pid};
  std::uint32_t cur = pid;
  for (int appended = 0; appended < 64; ++appended) {
    auto it = map.find(cur);
    if (it == map.end()) break;
    std::uint32_t p = it->second.parent_pid;
    // Ends at a parent of 0, at one that has left the snapshot, or at one already in the chain.
    // The last test breaks loops, which stale parent ids could otherwise form.
    if (p == 0 || std::find(chain.begin(), chain.end(), p) != chain.end() || !map.count(p)) break;
    chain.push_back(p);
    cur = p;
  }
  return chain;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  auto n = platform::process_exe_name(pid);
  if (!n) return std::nullopt;
  return lossy_utf8(std::move(*n));
}

bool pid_has_exe_name(std::uint32_t pid, std::string_view name) {
  auto n = process_exe_name(pid);
  return n && exe_name_matches(*n, name);
}

std::optional<std::uint32_t> find_root_process(const std::vector<ProcessEntry>& entries, std::string_view name) {
  std::unordered_set<std::uint32_t> s;
  for (const auto& e : entries)
    if (exe_name_matches(e.exe_name, name)) s.insert(e.pid);
  std::optional<std::uint32_t> best;
  for (const auto& e : entries) {
    // A root is a matching process whose direct parent does not match. With matches 200 and 150
    // under pid 1 and 210 under 200, the roots are 200 and 150, and 150 is returned.
    if (!s.count(e.pid) || s.count(e.parent_pid)) continue;
    if (!best || e.pid < *best) best = e.pid;
  }
  return best;
}

std::optional<std::uint32_t> find_root_process(std::string_view name) {
  return find_root_process(snapshot_processes(), name);
}

// One slot for the whole program, created on first use. Zero stands for no browser, and
// webview2_browser_pids does not look it up.
std::atomic<std::uint32_t>& recorded_browser_pid() {
  static std::atomic<std::uint32_t> slot{0};
  return slot;
}

std::vector<std::uint32_t> webview2_browser_pids(const ProcessMap& map, std::uint32_t own_pid, std::uint32_t recorded) {
  std::vector<std::uint32_t> out;
  auto it = recorded != 0 ? map.find(recorded) : map.end();
  // An id that is no longer the host's child is no longer its browser (it ended, or the id went
  // to another program).
  if (it != map.end() && it->second.parent_pid == own_pid && recorded != own_pid) {
    out.push_back(recorded);
    // The siblings are found by the name the recorded browser has in this snapshot. An empty name
    // matches none, so unnamed children are not taken for browsers.
    const std::string& browser = it->second.exe_name;
    std::vector<std::uint32_t> more;
    for (const auto& [pid, node] : map)
      if (pid != recorded && node.parent_pid == own_pid && !browser.empty() && node.exe_name == browser)
        more.push_back(pid);
    // The map has no fixed order, so sorting makes the result repeatable: host 50, recorded 70 and
    // like-named children 90 and 80 give 70, 80, 90, 50.
    std::sort(more.begin(), more.end());
    out.insert(out.end(), more.begin(), more.end());
  }
  // Added in every case and always last; in_web_view relies on that place to leave the host out.
  out.push_back(own_pid);
  return out;
}

bool in_web_view(const ProcessMap& map, const std::vector<std::uint32_t>& browser_pids, std::uint32_t pid) {
  if (browser_pids.size() < 2) return false;
  auto chain = process_ancestors(map, pid);
  // Stops before the last entry, the host's own pid; otherwise every child of the host would count
  // as web view. The chain includes pid itself, so a browser process matches too.
  for (std::size_t i = 0; i + 1 < browser_pids.size(); ++i)
    if (std::find(chain.begin(), chain.end(), browser_pids[i]) != chain.end()) return true;
  return false;
}

std::vector<std::uint32_t> webview2_browser_pids(const ProcessMap& map) {
  // The acquire load pairs with the release store in record_webview2_browser_pid.
  return webview2_browser_pids(map, platform::current_pid(), recorded_browser_pid().load(std::memory_order_acquire));
}

bool is_valid_exe_name(std::string_view text) {
  if (text.empty() || text.size() > 260) return false;
  // Must come before the loop, because g_utf8_get_char and g_utf8_next_char need valid UTF-8.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    gunichar c = g_utf8_get_char(p);
    p = g_utf8_next_char(p);
    if (c == ' ' || c == '.' || c == '_' || c == '-' || c == '(' || c == ')' || c == '+') continue;
    if (g_unichar_isalpha(c)) continue;
    // Accepts number characters beyond plain digits, such as ². Everything else is refused,
    // including slashes, control characters and combining accents.
    switch (g_unichar_type(c)) {
      case G_UNICODE_DECIMAL_NUMBER:
      case G_UNICODE_LETTER_NUMBER:
      case G_UNICODE_OTHER_NUMBER:
        continue;
      default:
        return false;
    }
  }
  return true;
}

void record_webview2_browser_pid(std::optional<std::uint32_t> pid, std::string_view why) {
  if (!pid) {
    // The slot is left as it was, so a failed look-up does not erase a pid recorded earlier.
    tv::log::warn("tellvane_windows", "PID do navegador do WebView2 indisponível: " + std::string(why));
    return;
  }
  tv::log::info(kLogTarget, "Navegador do WebView2: PID " + std::to_string(*pid));
  recorded_browser_pid().store(*pid, std::memory_order_release);
}

tv::audio_ws::WindowQueries process_queries() {
  // The callbacks capture nothing, so they can outlive this call, and each one asks the system at
  // the moment it is run.
  tv::audio_ws::WindowQueries q;
  q.window_process_id = [](std::int64_t hwnd) { return platform::window_process_id(hwnd); };
  q.process_exe_name = [](std::uint32_t pid) { return process_exe_name(pid); };
  q.snapshot_processes = [] { return snapshot_processes(); };
  return q;
}

}  // namespace tv::win

#pragma once
// Process helpers on which every choice of what to capture rests: a process snapshot and a map by
// process id, ancestor chains, executable names, the root process of an application, the
// processes of the host's own web view, and the check that a name is safe to follow.
//
// The web view is Chromium here: its browser process and every process under it are the
// "web view" whose sound captures keep out.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/audio_ws.h"

namespace tv::win {

inline constexpr std::string_view kLogTarget = "tellvane_windows::win";
// Executable name of the web view's browser processes.
inline constexpr std::string_view kBrowserExeName = "chromium";

using ProcessEntry = tv::audio_ws::ProcessEntry;

struct ProcessNode {
  std::uint32_t parent_pid = 0;
  std::string exe_name;
};
using ProcessMap = std::unordered_map<std::uint32_t, ProcessNode>;

// File names are bytes here; as text every invalid UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string s);

// Same byte length and equal after mapping A-Z to a-z.
bool ascii_iequal(std::string_view a, std::string_view b);

std::vector<ProcessEntry> snapshot_processes();
ProcessMap process_map();
ProcessMap process_map(const std::vector<ProcessEntry>& entries);
std::optional<std::string> map_exe_name(const ProcessMap& map, std::uint32_t pid);
// pid first, then its parent, grandparent...; at most 64 parents, no id twice.
std::vector<std::uint32_t> process_ancestors(const ProcessMap& map, std::uint32_t pid);

std::optional<std::string> process_exe_name(std::uint32_t pid);
bool pid_has_exe_name(std::uint32_t pid, std::string_view name);

// The oldest running process of that name (lowest id among several roots); nothing when none runs.
std::optional<std::uint32_t> find_root_process(std::string_view name);
std::optional<std::uint32_t> find_root_process(const std::vector<ProcessEntry>& entries, std::string_view name);

// The recorded browser process id (0 until recorded).
std::atomic<std::uint32_t>& recorded_browser_pid();
// The browser processes of the host's web view, the host's own pid last; never empty.
std::vector<std::uint32_t> webview2_browser_pids(const ProcessMap& map);
std::vector<std::uint32_t> webview2_browser_pids(const ProcessMap& map, std::uint32_t own_pid, std::uint32_t recorded);

// Non-empty, at most 260 bytes, only letters, digits (Unicode), space and . _ - ( ) +.
bool is_valid_exe_name(std::string_view text);

// Start-up: logs and stores the browser's process id; `pid` nothing logs the failure `why`.
void record_webview2_browser_pid(std::optional<std::uint32_t> pid, std::string_view why);

// The queries the audio server's window resolution needs (window lookup left empty).
tv::audio_ws::WindowQueries process_queries();

}  // namespace tv::win

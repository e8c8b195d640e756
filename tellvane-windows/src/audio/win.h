#pragma once
// Process helpers on which every choice of what to capture rests: a process snapshot and a map by
// process id, ancestor chains, executable names, the root process of an application, the
// processes of the host's own web view, and the check that a name is safe to follow.
//
// The web view is Chromium here: its browser process and every process under it are the
// "web view" whose sound captures keep out. They are known by the process tree (the browser the
// host started is its child), not by the browser's file name.
//
// Application names may be given as Windows names: "Discord.exe" follows the executable
// "Discord" (or "discord") as well as one called "Discord.exe".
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

// Whether a running executable's name is the application `wanted` names: equal ignoring ASCII
// case, or, for a wanted name ending in ".exe" (any case), equal to it without that ending.
bool exe_name_matches(std::string_view running, std::string_view wanted);

std::vector<ProcessEntry> snapshot_processes();
ProcessMap process_map();
ProcessMap process_map(const std::vector<ProcessEntry>& entries);
std::optional<std::string> map_exe_name(const ProcessMap& map, std::uint32_t pid);
// pid first, then its parent, grandparent...; at most 64 parents, no id twice.
std::vector<std::uint32_t> process_ancestors(const ProcessMap& map, std::uint32_t pid);

std::optional<std::string> process_exe_name(std::uint32_t pid);
// Whether pid runs the application `name` (exe_name_matches).
bool pid_has_exe_name(std::uint32_t pid, std::string_view name);
// Whether pid is one of the web view's processes: a browser of `browser_pids` (the host's own
// pid, last, is not one) or a process under one.
bool in_web_view(const ProcessMap& map, const std::vector<std::uint32_t>& browser_pids, std::uint32_t pid);

// The oldest running process of that name (lowest id among several roots); nothing when none runs.
std::optional<std::uint32_t> find_root_process(std::string_view name);
std::optional<std::uint32_t> find_root_process(const std::vector<ProcessEntry>& entries, std::string_view name);

// The recorded browser process id (0 until recorded).
std::atomic<std::uint32_t>& recorded_browser_pid();
// The browser processes of the host's web view, the host's own pid last; never empty: the
// recorded browser while it is still the host's child, then every other child of the host that
// runs the same executable.
std::vector<std::uint32_t> webview2_browser_pids(const ProcessMap& map);
std::vector<std::uint32_t> webview2_browser_pids(const ProcessMap& map, std::uint32_t own_pid, std::uint32_t recorded);

// Non-empty, at most 260 bytes, only letters, digits (Unicode), space and . _ - ( ) +.
bool is_valid_exe_name(std::string_view text);

// Start-up: logs and stores the browser's process id; `pid` nothing logs the failure `why`.
void record_webview2_browser_pid(std::optional<std::uint32_t> pid, std::string_view why);

// The queries the audio server's window resolution needs: the window's owner on the display, and
// the process helpers.
tv::audio_ws::WindowQueries process_queries();

}  // namespace tv::win

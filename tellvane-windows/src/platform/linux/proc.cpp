// /proc backing of the process snapshot and process names.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/process.h"

namespace tv::platform {

namespace {

// Gives nothing when the link can't be read, as with kernel threads or processes this user may not
// inspect. readlink adds no terminator, so the string is built from the returned length.
std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Linux adds the suffix once a running program's file is removed or replaced: "/usr/bin/app
// (deleted)" gives "app", the same name as before the removal.
std::optional<std::string> exe_file_name(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() >= kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

// The parent pid from /proc/<pid>/stat: the field after the command, which is in parentheses
// and may itself hold spaces and parentheses.
std::optional<std::uint32_t> stat_parent(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return std::nullopt;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  std::string_view s(buf, n);
  // The last parenthesis ends the command even if it holds some itself: in "42 (a) b) S 7 ..." it
  // is at index 8, the rest starts at 10 with "S 7", and the parent is 7.
  auto close = s.rfind(')');
  if (close == std::string_view::npos || close + 4 >= s.size()) return std::nullopt;
  // ") S 1234 ..."
  std::string rest(s.substr(close + 2));
  auto sp = rest.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  char* end = nullptr;
  unsigned long ppid = std::strtoul(rest.c_str() + sp + 1, &end, 10);
  if (end == rest.c_str() + sp + 1) return std::nullopt;
  return static_cast<std::uint32_t>(ppid);
}

// Accepts digits only, which sorts process folders from entries such as "self" or "meminfo". An
// empty name or a value above 32 bits is refused, and pid is then left unchanged.
bool parse_pid(const char* name, std::uint32_t& pid) {
  if (!*name) return false;
  unsigned long v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 0xFFFFFFFFul) return false;
  }
  pid = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

// Not an atomic snapshot: processes may start or end while the folder is read. An unreadable /proc
// gives an empty list.
std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::uint32_t pid = 0;
    if (!parse_pid(e->d_name, pid)) continue;
    auto parent = stat_parent(pid);
    if (!parent) continue;  // gone meanwhile
    ProcessInfo info;
    info.pid = pid;
    info.parent_pid = *parent;
    // A process with an unreadable link stays in the list with an empty name, so parent chains
    // through it remain whole.
    info.exe_name = process_exe_name(pid).value_or("");
    out.push_back(std::move(info));
  }
  ::closedir(d);
  return out;
}

std::optional<std::string> process_exe_name(std::uint32_t pid) {
  auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!link) return std::nullopt;
  return exe_file_name(std::move(*link));
}

std::optional<std::uint32_t> process_parent(std::uint32_t pid) { return stat_parent(pid); }

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Keeps the whole path, unlike exe_file_name. After the suffix is cut, the path may name a newer
// file or none.
std::optional<std::string> own_exe_path() {
  auto link = read_link("/proc/self/exe");
  if (!link) return std::nullopt;
  constexpr std::string_view kDeleted = " (deleted)";
  if (link->size() >= kDeleted.size() && link->compare(link->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    link->resize(link->size() - kDeleted.size());
  return link;
}

}  // namespace tv::platform

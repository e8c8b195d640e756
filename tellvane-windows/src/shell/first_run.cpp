/*
 * Decides whether this start is the first one in a data folder, from a marker file and from traces
 * of earlier runs. detect_first_run() does so once per process and stores the answer in one atomic
 * flag, which take_first_run() reads and clears, so detection has to run before the flag is taken.
 */
#include "shell/first_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/paths.h"
#include "shell/config.h"
#include "shell/log.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

constexpr std::string_view kTarget = "tellvane_windows::first_run";
constexpr const char* kTraces[] = {"EBWebView", "update-attempt.json", "channel.json", "last-panic.json"};

bool exists_any(const fs::path& p) {
  // symlink_status() does not follow links, so a dangling link still counts as present.
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));  // a failed query counts as absent
}

void warn_marker(const std::string& error_text) {
  log::warn(kTarget, "Não foi possível marcar a primeira abertura do app: " + error_text);
}

}  // namespace

bool detect_first_run_in(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return false;
  const fs::path marker = *data_dir / "first-run";
  if (exists_any(marker)) return false;

  // A trace does not stop the marker from being written below, so the next start returns at the
  // marker check.
  bool trace = false;
  for (const char* name : kTraces) {
    if (exists_any(*data_dir / name)) {
      trace = true;
      break;
    }
  }

  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) {
    warn_marker(paths::os_error_text(ec));
    return false;
  }
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    warn_marker(paths::os_error_text(errno));
    return false;
  }
  ::close(fd);

  if (trace) {
    log::info(kTarget,
              "Primeira abertura com o marcador, mas a pasta já tinha dados do app: não é uma "
              "instalação nova");
    return false;
  }
  log::info(kTarget, "Primeira abertura do app nesta pasta de dados");
  return true;
}

FirstRun& first_run_flag() {
  // Starts false, so a take before detection yields false.
  static FirstRun flag(false);
  return flag;
}

void detect_first_run() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto d = config::data_dir();
    bool first = detect_first_run_in(d ? std::optional<fs::path>(*d) : std::nullopt);
    first_run_flag().set(first);
  });
}

bool take_first_run() { return first_run_flag().take(); }

}  // namespace tv

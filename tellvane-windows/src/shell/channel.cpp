/*
 * Loads and saves a two-valued setting kept in a small JSON file. Loading runs from path to
 * bounded read to strict parse, and a failure at any of these steps ends as Stable. The first load
 * also publishes its result in a process-wide atomic, which get_channel reads. Saving leaves that
 * atomic alone, so a new value reaches later loads at once but get_channel only in a process whose
 * first load follows the save.
 */
#include "shell/channel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/panic.h"
#include "platform/paths.h"
#include "shell/config.h"
#include "util/json_strict.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

std::once_flag g_loaded;
std::atomic<Channel> g_channel{Channel::Stable};

// The file's bytes, at most `limit` + 1 of them (enough to tell it is too long).
std::optional<std::string> read_start(const fs::path& p, size_t limit) {
  std::error_code ec;
  // Directories and pipes are refused before the open, since opening a pipe with no writer would
  // block. The error_code overload keeps a failed lookup from throwing.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(limit + 1, '\0');
  in.read(s.data(), std::streamsize(s.size()));
  // A file shorter than the buffer sets the eof and fail bits, not the bad bit, so only bad()
  // means a read error; gcount() then gives the real length.
  if (in.bad()) return std::nullopt;
  s.resize(size_t(in.gcount()));
  return s;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than asked: if 12 of 20 go out, the next pass sends the other
    // 8.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(paths::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view to_string(Channel channel) { return channel == Channel::Beta ? "beta" : "stable"; }

std::optional<Channel> parse_channel(std::string_view text) {
  if (text == "stable") return Channel::Stable;
  if (text == "beta") return Channel::Beta;
  return std::nullopt;
}

std::string_view channel_file_bytes(Channel channel) {
  return channel == Channel::Beta ? R"({"channel":"beta"})" : R"({"channel":"stable"})";
}

std::optional<Channel> parse_channel_file(std::string_view bytes) {
  // The size test is what turns the extra byte from read_start into a refusal: 65537 bytes fail,
  // 65536 pass.
  if (bytes.size() > kMaxChannelFileBytes || !panic::is_utf8(bytes)) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is not JSON
  // The strict reader refuses duplicate keys and anything but white space after the document.
  nlohmann::json doc;
  // Here a true result means failure, the reverse of the Result values in this file.
  if (json::parse_strict(bytes, doc)) return std::nullopt;
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("channel");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return parse_channel(it->get_ref<const std::string&>());
}

std::optional<fs::path> channel_file_path(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return std::nullopt;
  return *data_dir / "channel.json";
}

Channel load_channel(const std::optional<fs::path>& data_dir) {
  Channel result = Channel::Stable;
  if (auto path = channel_file_path(data_dir)) {
    if (auto text = read_start(*path, kMaxChannelFileBytes))
      result = parse_channel_file(*text).value_or(Channel::Stable);
  }
  // Later calls skip the store but still return what they read. If the first load finds beta and
  // stable is saved afterwards, load_channel gives Stable while get_channel stays at Beta.
  std::call_once(g_loaded, [&] { g_channel.store(result); });
  return result;
}

Channel load_channel() {
  auto d = config::data_dir();
  return load_channel(d ? std::optional<fs::path>(*d) : std::nullopt);
}

Channel get_channel() { return g_channel.load(); }

Result<void> save_channel(const fs::path& data_dir, Channel channel) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return err(paths::os_error_text(ec));
  const fs::path target = data_dir / "channel.json";

  // A read-only file stays as it is (its platform refuses to replace it).
  struct stat st {};
  // Mode 0444 is refused and 0644 passes. The test is needed because rename asks for write
  // permission on the folder, not on the file it replaces. A missing target passes, as stat fails.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0)
    return err(paths::os_error_text(EACCES));

  std::string tmpl = (data_dir / ".channel.json.XXXXXX").native();
  // mkostemp overwrites the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return err(paths::os_error_text(errno));
  const fs::path tmp(name.data());
  // Takes the error code by value, because close and unlink may change errno; callers copy errno
  // before closing.
  auto fail = [&](int e) -> Result<void> {
    ::unlink(tmp.c_str());
    return err(paths::os_error_text(e));
  };
  // mkostemp creates the file with mode 0600, and fchmod is not subject to the umask.
  if (::fchmod(fd, 0644) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (auto r = write_all(fd, channel_file_bytes(channel)); !r) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return r;
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  int dfd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a folder that cannot be opened does not turn the save
  // into an error.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> save_channel(Channel channel) {
  auto d = config::data_dir();
  if (!d) return err("pasta de dados do app indisponível");
  return save_channel(*d, channel);
}

}  // namespace tv

/*
 * Checks a feed for a newer version, downloads the installer it names and starts that installer
 * before ending the running program. Updater::make validates the settings first, so later calls
 * work with a parsed key. The AvailableUpdate from check carries the address and signature that
 * download uses, and the bytes that download returns are meant for install. Both verify the
 * signature over the complete buffer, which stays in memory until install writes it into a new
 * folder.
 */
#include "update/facility.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "update/feed.h"
#include "update/version_order.h"
#include "shell/version.h"

extern char** environ;

namespace tv::update {
namespace {

std::string errno_text(int e) { return std::system_category().message(e) + " (" + std::to_string(e) + ")"; }

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Writes all of `bytes` to a new file; the file is closed before it returns.
Result<void> write_new_file(const std::filesystem::path& p, const std::string& bytes, mode_t mode) {
  // O_EXCL makes an existing file an error, so the bytes never land in something already there.
  // O_CLOEXEC keeps the descriptor out of programs that other threads start meanwhile.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return err("could not create " + p.string() + ": " + errno_text(errno));
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err("could not write " + p.string() + ": " + errno_text(e));
    }
    // write may take fewer bytes than asked, so the loop goes on from the new offset until
    // everything is written.
    off += static_cast<size_t>(n);
  }
  // The mode given to open is reduced by the umask; fchmod sets it in full, so the installer keeps
  // its execute bit. A failing close counts as a failed write, because some write errors surface
  // only there.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0)
    return err("could not write " + p.string() + ": " + errno_text(errno));
  return {};
}

// A posix_spawn attribute object, initialised and destroyed with the object.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  // Remembers whether Init succeeded, because Destroy may only run on an initialised object.
  // Callers must test ok() before using get().
  SpawnObject() { ok_ = Init(&v_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&v_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &v_; }
  bool ok() const { return ok_; }

 private:
  T v_;
  bool ok_;
};
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;

}  // namespace

Result<void> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return err("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return err(curl_url_strerror(rc));
  return {};
}

// Makes the text usable as a single path component: "My App/2" becomes "My_App_2". The names "."
// and ".." are replaced whole, since their characters pass the filter yet would name a folder.
std::string file_name_safe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
    if (!ok) c = '_';
  }
  if (out.empty() || out == "." || out == "..") out = "_";
  return out;
}

Result<Updater> Updater::make(FacilitySettings settings) {
  if (auto r = parse_url(settings.endpoint); !r) return err(r.error());
  auto key = minisign::parse_public_key_setting(settings.pubkey);
  if (!key) return err(key.error());
  if (settings.install_mode != "passive" && settings.install_mode != "quiet" && settings.install_mode != "basicUi")
    return err("unknown install mode: " + settings.install_mode);
  return Updater(std::move(settings), *key);
}

std::string Updater::user_agent() const { return s_.product_name + "-updater/" + s_.current_version; }

CheckResult Updater::check(std::optional<std::chrono::steady_clock::time_point> deadline,
                           std::function<bool()> cancelled) const {
  http::Request req;
  req.url = s_.endpoint;
  req.headers = {"Accept: application/json"};
  req.user_agent = user_agent();
  req.limits = s_.feed_limits;
  req.deadline = deadline;
  req.cancelled = std::move(cancelled);
  std::string body;
  http::Handlers h;
  // A refusal here comes back from http::perform as a Failure. Its text starts with "Feed
  // request", which the code below uses to avoid adding a second prefix.
  h.on_response = [](const http::Response& r) -> Result<void> {
    if (r.status == 204 || (r.status >= 200 && r.status <= 299)) return {};
    return err("Feed request failed with status: " + http::status_text(r.status));
  };
  h.on_chunk = [&](std::string_view c) -> Result<void> {
    body.append(c);
    return {};
  };
  auto res = http::perform(req, h);
  if (auto* f = std::get_if<http::Failure>(&res)) {
    // Running out of time gets its own kind, so the caller can tell it from a broken feed or
    // connection.
    if (f->deadline_reached) return {CheckResult::Kind::time_limit, std::nullopt, f->text};
    return {CheckResult::Kind::error, std::nullopt,
            f->text.rfind("Feed request", 0) == 0 ? f->text : "feed request failed: " + f->text};
  }
  const auto& head = std::get<http::Response>(res);
  // Status 204 carries no body, so it must return before parse_feed; the result is the same as for
  // a version that is not newer.
  if (head.status == 204) return {};
  auto rel = parse_feed(body);
  if (!rel) return {CheckResult::Kind::error, std::nullopt, rel.error()};
  if (!is_newer_version(s_.current_version, rel->version)) return {};
  if (auto r = parse_url(rel->url); !r)
    return {CheckResult::Kind::error, std::nullopt, "invalid installer address: " + r.error()};
  AvailableUpdate u{rel->version, rel->notes, rel->url, rel->signature, s_.current_version};
  return {CheckResult::Kind::update, std::move(u), {}};
}

Result<void> Updater::verify(const AvailableUpdate& u, std::string_view bytes) const {
  return minisign::verify_base64(key_, bytes, u.signature);
}

Result<std::string> Updater::download(const AvailableUpdate& u,
                                      const std::function<void(std::optional<uint64_t>)>& on_total,
                                      const std::function<void(size_t)>& on_chunk,
                                      std::function<bool()> cancelled) const {
  http::Request req;
  req.url = u.url;
  req.headers = {"Accept: application/octet-stream"};
  req.user_agent = user_agent();
  req.limits = s_.download_limits;
  req.cancelled = std::move(cancelled);
  std::string buf;
  http::Handlers h;
  h.on_response = [&](const http::Response& r) -> Result<void> {
    if (r.status < 200 || r.status > 299)
      return err("Download request failed with status: " + http::status_text(r.status));
    // Reserves only when the announced length is within the download limit, so a huge
    // Content-Length alone cannot cause a huge allocation.
    if (r.content_length && *r.content_length <= s_.download_limits.max_bytes) buf.reserve(*r.content_length);
    if (on_total) on_total(r.content_length);
    return {};
  };
  h.on_chunk = [&](std::string_view c) -> Result<void> {
    // Progress is reported while the bytes are still unverified; only the returned buffer has
    // passed the signature check.
    if (on_chunk) on_chunk(c.size());
    buf.append(c);
    return {};
  };
  auto res = http::perform(req, h);
  if (auto* f = std::get_if<http::Failure>(&res)) {
    if (f->text.rfind("Download request", 0) == 0) return err(f->text);
    return err("download failed: " + f->text);
  }
  if (auto r = verify(u, buf); !r) return err(r.error());
  return buf;
}

// For mode "quiet" and process 4242 this gives --quiet --wait-pid 4242. Anything but "quiet" and
// "basicUi" becomes --passive, which is exact because make admits only three modes.
std::vector<std::string> Updater::installer_args(long host_pid) const {
  std::string mode = s_.install_mode == "quiet" ? "--quiet" : s_.install_mode == "basicUi" ? "--basic-ui" : "--passive";
  return {mode, "--wait-pid", std::to_string(host_pid)};
}

Result<void> Updater::install(const AvailableUpdate& u, const std::string& bytes) const {
  // The bytes came verified from download(); check again so nothing unverified is ever run.
  if (auto r = verify(u, bytes); !r) return err(r.error());

  std::filesystem::path base = s_.temp_dir.empty() ? std::filesystem::temp_directory_path() : s_.temp_dir;
  // Product "Tellvane" and version "1.2.0" give "Tellvane-1.2.0-updater-XXXXXX", a name that
  // remove_installer_leftovers recognises. mkdtemp replaces the X's in place, hence the writable,
  // null-terminated copy.
  std::string templ =
      (base / (file_name_safe(s_.product_name) + "-" + file_name_safe(u.version) + "-updater-XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return err("could not create the installer folder: " + errno_text(errno));
  std::filesystem::path dir(buf.data());
  // Runs on the failure paths only. After a successful start the folder has to stay, as the
  // installer runs from it.
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  std::filesystem::path exe = dir / "installer";
  if (auto r = write_new_file(exe, bytes, 0700); !r) {
    cleanup();
    return r;
  }

  auto args = installer_args(static_cast<long>(::getpid()));
  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_s, which must stay unchanged until the spawn is
  // done.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnAttr attr;
  FileActions fa;
  if (!attr.ok() || !fa.ok()) {
    cleanup();
    return err("could not start the installer: out of memory");
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the signal mask, and ignored signals stay ignored across exec, so both are
  // reset. The new session detaches the installer from this program's terminal and process group.
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // File actions run in the order added: the standard streams go to /dev/null first, then every
  // descriptor from 3 up is closed, so the installer holds none of this program's files or
  // sockets.
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  pid_t pid = -1;
  int rc = ETXTBSY;
  // A fork in another thread can briefly hold the just-written file open: retry ETXTBSY.
  for (int i = 0; i < 20 && rc == ETXTBSY; ++i) {
    rc = posix_spawn(&pid, exe.c_str(), fa.get(), attr.get(), argv.data(), environ);
    if (rc == ETXTBSY) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (rc != 0) {
    cleanup();
    return err("could not start the installer: " + errno_text(rc));
  }
  // Flushing comes before the exit because _exit writes out no stdio buffers. The final return is
  // reached only when the exit callback comes back.
  if (s_.flush_log) s_.flush_log();
  std::fflush(nullptr);
  if (s_.exit) s_.exit(0);
  else ::_exit(0);
  return {};
}

}  // namespace tv::update

/*
 * Turns log records into single lines and writes them to a size-limited file and to standard
 * output. write() first builds the line from the version, context and clock read under ctx_mu,
 * then emits it under out_mu; the two locks are taken one after the other, not nested. RollingFile
 * does the file work and, once init() has installed it, relies on out_mu for serialisation. The
 * file's descriptor is also kept in an atomic, because a signal handler must not wait on a lock.
 */
#include "shell/log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/config.h"
#include "platform/sigpipe_hold.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace tv::log {
namespace {

struct State {
  // Guards the outputs; held only while one line is written.
  std::mutex out_mu;
  // The thread now writing under out_mu; the default id means none. A thread stores only its own
  // id here, so one that finds its own id knows it is inside a write.
  std::atomic<std::thread::id> out_owner{};
  // Null before init() and after shutdown().
  std::unique_ptr<RollingFile> file;
  bool to_stdout = true;

  // Guards the context and the formatter's settings; held only to copy them.
  std::shared_mutex ctx_mu;
  LogContext ctx;
  std::string version{config::kVersion};
  Clock clock;
};

// Never destroyed: threads that outlive main() may still log.
State& state() {
  // Placement new into static storage registers no destructor, and the function-local static makes
  // concurrent first calls build the object just once.
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* s = ::new (storage) State();
  return *s;
}

// Mirror of the log file's descriptor for signal handlers. It is -1 when no file is open and also
// while a line is being written.
std::atomic<int> g_signal_fd{-1};

// Repeats after short writes and interrupted calls. Any other error drops the rest of the bytes
// silently, since there is nowhere left to report it.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes to standard output without dying of SIGPIPE when nobody reads it any more.
void write_stdout(std::string_view bytes) {
  platform::SigpipeHold hold;
  write_all(STDOUT_FILENO, bytes);
}

// Caller holds out_mu.
void emit_locked(State& s, std::string_view line) {
  if (s.file) {
    // write_line() may rotate, which closes the descriptor and opens another. Hiding it meanwhile
    // keeps a signal handler from writing to a closed or reused number; the store after the call
    // publishes whatever is open then.
    g_signal_fd.store(-1);
    auto r = s.file->write_line(line);
    g_signal_fd.store(s.file->fd());
    // Reported straight to standard error: going through write() here would try to take out_mu a
    // second time.
    if (!r) {
      std::string report = "tellvane: linha de log perdida: " + r.error() + "\n";
      write_all(STDERR_FILENO, report);
    }
  }
  if (s.to_stdout) write_stdout(line);
}

std::string os_text(const std::error_code& ec) { return paths::os_error_text(ec); }
std::string errno_text(int e) { return os_text(std::error_code(e, std::system_category())); }

// Matches <product>_<anything>.log and hands back the middle part, which is not checked to be a
// date. The current file, <product>.log, never matches because of the missing underscore, so
// pruning cannot pick it.
bool is_rotated_name(std::string_view name, std::string_view product, std::string_view* stamp) {
  if (name.substr(0, product.size()) != product) return false;
  std::string_view rest = name.substr(product.size());
  // Five is the length of "_" plus ".log", so the subtraction for the stamp cannot underflow; an
  // empty stamp is accepted.
  if (rest.size() < 5 || rest.front() != '_' || rest.substr(rest.size() - 4) != ".log") return false;
  if (stamp) *stamp = rest.substr(1, rest.size() - 5);
  return true;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view version, std::string_view context, std::string_view message) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  // floor() rounds towards the past, which keeps the milliseconds in 0..999 even before 1970: -1
  // ms becomes second -1 and 999 ms, where truncation would give -1.
  auto secs = floor<seconds>(since);
  int ms = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d.%03dZ]", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string line;
  line.reserve(64 + target.size() + version.size() + context.size() + message.size());
  line += stamp;
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "][v";
  line += version;
  line += ']';
  line += context;
  line += ' ';
  line += message;
  return line;
}

// Fixed-width fields from year down to second make text order equal time order, which prune()
// relies on when it sorts. Two rotations within one second get the same stamp; rotate() handles
// that case.
std::string rotation_stamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string escape_control(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      unsigned char d = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += hex[d >> 4];
      out += hex[d & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {
// Takes no lock itself: the caller must hold ctx_mu, shared or exclusive, when passing the live
// context.
std::string prefix_of(const LogContext& ctx) {
  std::string p;
  if (!ctx.room.empty()) {
    p += "[sala ";
    p += escape_control(ctx.room);
    p += ']';
  }
  if (!ctx.name.empty()) {
    p += '[';
    p += escape_control(ctx.name);
    p += ']';
  }
  return p;
}
}  // namespace

void set_context(std::string_view room, std::string_view name) {
  State& s = state();
  std::unique_lock lock(s.ctx_mu);
  s.ctx.room.assign(room);
  s.ctx.name.assign(name);
}

std::string context_prefix() {
  State& s = state();
  std::shared_lock lock(s.ctx_mu);
  return prefix_of(s.ctx);
}

LogContext context_snapshot() {
  State& s = state();
  std::shared_lock lock(s.ctx_mu);
  return s.ctx;
}

void set_version(std::string v) {
  State& s = state();
  std::unique_lock lock(s.ctx_mu);
  s.version = std::move(v);
}

std::string version() {
  State& s = state();
  std::shared_lock lock(s.ctx_mu);
  return s.version;
}

std::string format_log_line(std::string_view target, Level level, std::string_view message) {
  State& s = state();
  std::chrono::system_clock::time_point now;
  std::string version, prefix;
  {
    std::shared_lock lock(s.ctx_mu);
    // The clock runs while ctx_mu is held, so it must not log or call any function here that takes
    // that lock.
    now = s.clock ? s.clock() : std::chrono::system_clock::now();
    version = s.version;
    prefix = prefix_of(s.ctx);
  }
  return format_line(now, target, level, version, prefix, message);
}

void write(Level level, std::string_view target, std::string_view message) {
  // Levels are declared from most to least severe, so a greater value means less important.
  if (level > Level::Info) return;
  // Formatting comes before the output lock, so lines from several threads may land in the file
  // slightly out of time order.
  std::string line = format_log_line(target, level, message);
  line += '\n';
  State& s = state();
  std::lock_guard lock(s.out_mu);
  s.out_owner.store(std::this_thread::get_id());
  emit_locked(s, line);
  s.out_owner.store(std::thread::id());
}

bool try_write(Level level, std::string_view target, std::string_view message) {
  // A dropped record counts as handled; false is kept for a lock that could not be had.
  if (level > Level::Info) return true;
  State& s = state();
  // A thread that already holds the output lock (a crash inside a write) must not wait on it.
  if (s.out_owner.load() == std::this_thread::get_id()) return false;
  // Bounds each wait to 200 tries with a yield between them, so a crashing thread gives up when
  // the lock's holder never lets go.
  constexpr int kAttempts = 200;
  std::chrono::system_clock::time_point now;
  std::string version, prefix;
  {
    // The context lock gets the same treatment, as the crash may have happened while some thread
    // was changing the context.
    std::shared_lock lock(s.ctx_mu, std::defer_lock);
    for (int i = 0; i < kAttempts && !lock.try_lock(); ++i) std::this_thread::yield();
    if (!lock.owns_lock()) return false;
    now = s.clock ? s.clock() : std::chrono::system_clock::now();
    version = s.version;
    prefix = prefix_of(s.ctx);
  }
  std::string line = format_line(now, target, level, version, prefix, message);
  line += '\n';
  std::unique_lock lock(s.out_mu, std::defer_lock);
  for (int i = 0; i < kAttempts && !lock.try_lock(); ++i) std::this_thread::yield();
  if (!lock.owns_lock()) return false;
  s.out_owner.store(std::this_thread::get_id());
  emit_locked(s, line);
  s.out_owner.store(std::thread::id());
  return true;
}

Level frontend_level(std::string_view level) {
  if (level == "warn") return Level::Warn;
  if (level == "error") return Level::Error;
  return Level::Info;
}

void write_frontend(std::string_view level, std::string_view message) {
  write(frontend_level(level), "frontend", escape_control(message));
}

Result<void> init(Options options) {
  if (options.product_name.empty()) options.product_name = std::string(config::kProductName);
  if (options.version.empty()) options.version = std::string(config::kVersion);
  RollingFile::Settings fs_settings;
  fs_settings.dir = options.logs_dir;
  fs_settings.product_name = options.product_name;
  fs_settings.max_file_bytes = options.max_file_bytes;
  fs_settings.keep_rotated = options.keep_rotated;
  fs_settings.clock = options.clock;
  // The file is opened, rotated and pruned before any shared state changes, so a failure leaves
  // the earlier writer, version and clock in place. The settings above took a copy of the clock,
  // because options.clock is moved away below.
  auto file = RollingFile::open(std::move(fs_settings));
  if (!file) return err(file.error());
  State& s = state();
  {
    std::unique_lock lock(s.ctx_mu);
    s.version = std::move(options.version);
    s.clock = std::move(options.clock);
  }
  // Declared outside the locked block so that the previous file is closed after out_mu is
  // released, and after g_signal_fd already names the new descriptor.
  std::unique_ptr<RollingFile> old;
  {
    std::lock_guard lock(s.out_mu);
    old = std::move(s.file);
    s.file = std::move(file.value());
    s.to_stdout = options.to_stdout;
    g_signal_fd.store(s.file->fd());
  }
  return {};
}

void shutdown() {
  State& s = state();
  std::unique_ptr<RollingFile> old;
  {
    std::lock_guard lock(s.out_mu);
    // Cleared before the file is closed on return, so a signal handler starting later finds no
    // stale descriptor.
    g_signal_fd.store(-1);
    old = std::move(s.file);
    s.to_stdout = true;
  }
  std::unique_lock lock(s.ctx_mu);
  s.clock = nullptr;
}

int signal_safe_log_fd() { return g_signal_fd.load(); }

// ---- RollingFile ----

Result<std::unique_ptr<RollingFile>> RollingFile::open(Settings settings) {
  if (settings.product_name.empty()) settings.product_name = std::string(config::kProductName);
  std::error_code ec;
  fs::create_directories(settings.dir, ec);
  if (ec) return err(os_text(ec));
  auto f = std::make_unique<RollingFile>(Private{}, std::move(settings));
  if (auto r = f->open_current(); !r) return err(r.error());
  // A file left at or over the limit by an earlier run is set aside at once, so the new run starts
  // with an empty one.
  if (f->size_ >= f->s_.max_file_bytes) {
    if (auto r = f->rotate(); !r) return err(r.error());
  }
  // Needed even without a rotation: keep_rotated may be lower than it was in an earlier run.
  if (auto r = f->prune(f->s_.keep_rotated); !r) return err(r.error());
  return f;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RollingFile::current_path() const { return s_.dir / (s_.product_name + ".log"); }

std::chrono::system_clock::time_point RollingFile::now() const {
  return s_.clock ? s_.clock() : std::chrono::system_clock::now();
}

// Leaves fd_ at -1 on every failure, which write_line() takes as the cue to try again. On success
// size_ starts from the existing length, because the file is appended to.
Result<void> RollingFile::open_current() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // O_NONBLOCK: a FIFO in the file's place must not hang start-up (it is refused below).
  int fd = ::open(current_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return err(errno_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // EISDIR stands in for every kind of non-regular file, not just folders.
    return err(errno_text(EISDIR));
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Closes the current file, renames it with a time stamp and opens a fresh one. An early return
// leaves fd_ at -1, so the next write_line() starts by reopening. If the current file has vanished
// there is nothing to rename and only the reopening happens.
Result<void> RollingFile::rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  const fs::path current = current_path();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(current, ec))) {
    // Makes room for the file about to be added: with keep_rotated 3, at most two older ones stay,
    // and the rename brings the total back to three. The zero case is separate because 0 - 1 would
    // wrap to a huge count and prune nothing.
    if (auto r = prune(s_.keep_rotated == 0 ? 0 : s_.keep_rotated - 1); !r) return r;
    fs::path target = s_.dir / (s_.product_name + "_" + rotation_stamp(now()) + ".log");
    // A rotation in the same second already used this name; rename() would replace that file, so
    // it is moved aside first.
    if (fs::exists(fs::symlink_status(target, ec))) {
      fs::path bak = target;
      bak += ".bak";
      fs::rename(target, bak, ec);
      if (ec) return err(os_text(ec));
    }
    fs::rename(current, target, ec);
    if (ec) return err(os_text(ec));
    // With nothing to keep, the file just renamed is removed as well.
    if (s_.keep_rotated == 0) {
      if (auto r = prune(0); !r) return r;
    }
  }
  return open_current();
}

// Deletes the oldest rotated files until `keep` remain. One failed removal does not stop the
// others; the first error is returned at the end.
Result<void> RollingFile::prune(std::size_t keep) {
  std::error_code ec;
  std::vector<std::pair<std::string, fs::path>> rotated;
  for (fs::directory_iterator it(s_.dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string_view stamp;
    if (is_rotated_name(name, s_.product_name, &stamp)) rotated.emplace_back(std::string(stamp), it->path());
  }
  if (ec) return err(os_text(ec));
  if (rotated.size() <= keep) return {};
  std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::optional<std::string> first_error;
  // With five files and keep 2, i runs over 0, 1 and 2, the three oldest after the sort.
  for (size_t i = 0; i + keep < rotated.size(); ++i) {
    fs::remove(rotated[i].second, ec);
    if (ec && !first_error) first_error = os_text(ec);
  }
  if (first_error) return err(*first_error);
  return {};
}

Result<void> RollingFile::write_line(std::string_view line) {
  if (fd_ < 0) {
    // A failed rotation left no file open: try again with whatever is there now.
    if (auto r = open_current(); !r) return r;
    // The reopened file may be the full one that could not be rotated before, so the limit is
    // checked again.
    if (size_ >= s_.max_file_bytes) {
      if (auto r = rotate(); !r) return r;
    }
  }
  // With a limit of 5,000,000 and 4,999,950 bytes present, a 100-byte line rotates first, while a
  // 50-byte line still fits exactly. An empty file is exempt, so a line longer than the limit is
  // written whole instead of rotating without end.
  if (size_ > 0 && size_ + line.size() > s_.max_file_bytes) {
    if (auto r = rotate(); !r) return r;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    // Counted per write() call, so size_ stays right when a later call fails and only part of the
    // line got out.
    size_ += static_cast<std::uint64_t>(n);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace tv::log

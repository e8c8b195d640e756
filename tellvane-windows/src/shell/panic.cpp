/*
 * Records crashes as a log line and a small JSON file, which take_last_panic() later hands back
 * and deletes. Uncaught exceptions arrive through on_terminate(), fatal signals through
 * on_fatal_signal(), and caught failures through record(). The first two share g_fatal, so that
 * one crash is not recorded twice. install() has to run first: it fixes the file's path, prepares
 * the signal texts in advance because a handler must not allocate, and then hooks in the handlers.
 * Without a path, the log line is still attempted but no file is written.
 */
#include "shell/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/paths.h"
#include "shell/config.h"
#include "shell/log.h"
#include "util/json_strict.h"

namespace fs = std::filesystem;

namespace tv::panic {
namespace {

// ---- Process-wide state, written once by install() ----
std::atomic<bool> g_path_claimed{false};
// Set after g_path and g_path_c are complete, so a reader that sees true may use both without a
// lock. The separate claim flag lets just one caller write them.
std::atomic<bool> g_path_ready{false};
fs::path g_path;      // valid once g_path_ready
char g_path_c[4096];  // the same, for the signal handler ("" when too long)

std::atomic<bool> g_installed{false};
std::terminate_handler g_prev_terminate = nullptr;
// Set by the first fatal path (terminate or signal); later ones only chain to the previous
// handler, so abort() from the terminate path does not write a second record.
std::atomic<bool> g_fatal{false};

constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Everything the handler needs for one signal, built ahead of time by prepare_signal_texts(). The
// buffers are not null-terminated; the length fields say how much to write.
struct SignalText {
  int sig = 0;
  // The disposition found at install time, which the handler passes the signal on to.
  struct sigaction prev {};
  char record[256] = {};  // the whole last-panic.json
  size_t record_len = 0;
  char log_tail[512] = {};  // the log line after the time stamp
  size_t log_tail_len = 0;
};
std::array<SignalText, kSignals.size()> g_signal_text;

// A stack overflow raises SIGSEGV with no room left on the normal stack, so the handler needs one
// of its own. This static one serves the thread that calls install(); other threads get theirs
// from ensure_signal_stack().
constexpr size_t kAltStackBytes = 64 * 1024;
alignas(16) unsigned char g_alt_stack[kAltStackBytes];

// One thread's alternate signal stack, switched off before it is freed.
struct ThreadSignalStack {
  std::unique_ptr<unsigned char[]> mem;
  ~ThreadSignalStack() {
    // No memory means this thread never registered a stack here, so one set up by someone else is
    // left alone.
    if (!mem) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
  }
  return "?";
}

std::string signal_message(int sig) { return std::string("sinal fatal ") + signal_name(sig); }

// ---- Async-signal-safe helpers ----
void raw_write(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Collects the digits in reverse, pads with zeros and copies them out backwards: 7 with width 3 is
// stored as '7','0','0' and comes out as "007". `v` must not be negative. A number wider than
// `width` is not cut.
void put_digits(char*& p, long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
}

// "[YYYY-MM-DD][HH:MM:SS.mmmZ]" without locale or allocation (days-to-civil conversion).
size_t format_now(char* out) {
  // Writes 27 bytes for a four-digit year, without a terminating null, and returns the count; the
  // caller's buffer must have room.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  // Division truncates towards zero, so times before 1970 need a correction: second -1 gives day 0
  // and rest -1, which becomes day -1 and rest 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Counts days in years that begin in March, which puts a leap day at the very end of the year.
  // Day 0 gives z 719468, era 4, doe 135080, yoe 369 and y 1969; then doy 306, mp 10, d 1 and m 1.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the year moves up: the example
  // goes from 1969 to 1970-01-01.
  if (m <= 2) ++y;
  char* p = out;
  *p++ = '[';
  put_digits(p, static_cast<long>(y), 4);
  *p++ = '-';
  put_digits(p, static_cast<long>(m), 2);
  *p++ = '-';
  put_digits(p, static_cast<long>(d), 2);
  *p++ = ']';
  *p++ = '[';
  put_digits(p, static_cast<long>(rem / 3600), 2);
  *p++ = ':';
  put_digits(p, static_cast<long>(rem / 60 % 60), 2);
  *p++ = ':';
  put_digits(p, static_cast<long>(rem % 60), 2);
  *p++ = '.';
  put_digits(p, static_cast<long>(ts.tv_nsec / 1000000), 3);
  *p++ = 'Z';
  *p++ = ']';
  return static_cast<size_t>(p - out);
}

// Runs on the crashing thread in signal context, so it sticks to prepared buffers, atomics and
// plain system calls. Only the first fatal event writes anything; each call then goes on to the
// previous handler and the default action.
void on_fatal_signal(int sig, siginfo_t* info, void* uctx) {
  SignalText* st = nullptr;
  for (auto& s : g_signal_text)
    if (s.sig == sig) st = &s;
  if (!st) return;
  int saved_errno = errno;
  if (!g_fatal.exchange(true)) {
    char stamp[64];
    size_t n = format_now(stamp);
    int fd = tv::log::signal_safe_log_fd();
    // The descriptor is -1 when the crash interrupts a log write; the line then goes to standard
    // output only.
    if (fd >= 0) {
      raw_write(fd, stamp, n);
      raw_write(fd, st->log_tail, st->log_tail_len);
    }
    raw_write(STDOUT_FILENO, stamp, n);
    raw_write(STDOUT_FILENO, st->log_tail, st->log_tail_len);
    if (g_path_ready.load() && g_path_c[0] != '\0') {
      // O_NONBLOCK keeps a FIFO in the file's place from hanging the crashing process.
      int rfd = ::open(g_path_c, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
      if (rfd >= 0) {
        raw_write(rfd, st->record, st->record_len);
        ::close(rfd);
      }
    }
  }
  // Hand over to the previous disposition.
  struct sigaction prev = st->prev;
  // sa_flags tells which of the two handler forms is in use. SIG_DFL and SIG_IGN are marker
  // values, not functions, and must not be called.
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, uctx);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
  }
  // Default (or ignored) disposition: restore it; the signal, blocked while this handler runs,
  // is delivered again when the handler returns (or the faulting instruction runs again).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // On Linux a code of zero or below marks a signal sent by a process, as abort() does. No
  // faulting instruction would run again in that case, so the signal is raised once more and stays
  // pending until this handler returns.
  if (info == nullptr || info->si_code <= 0) raise(sig);
  errno = saved_errno;
}

// ---- The shared panic path ----
void log_and_record(std::string_view message, const std::optional<std::string>& location) {
  // Building the line can run out of memory; swallowing that still lets the record file be written
  // below.
  try {
    std::string line = "Panic: ";
    line += message;
    line += " (";
    line += location ? std::string_view(*location) : std::string_view("local desconhecido");
    line += ")";
    // Never wait on the log: the panicking thread may be the one holding its lock.
    tv::log::try_write(tv::log::Level::Error, kTarget, line);
  } catch (...) {
  }
  if (g_path_ready.load()) write_record(g_path, message, location);
}

void on_terminate() {
  // Set before anything else, so the SIGABRT from abort() below passes through on_fatal_signal()
  // without replacing this record.
  g_fatal.store(true);
  std::string message(kNoMessage);
  std::optional<std::string> location;
  try {
    // Null when terminate was called with no exception in flight; the message then stays
    // kNoMessage.
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const Panic& p) {
        message = p.what();
        location = p.location();
      } catch (const std::exception& x) {
        message = x.what();
      } catch (...) {
      }
    }
  } catch (...) {
  }
  log_and_record(message, location);
  // A terminate handler must not return, so abort() covers the case with no previous handler.
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

// Expects a valid scalar and does not check it. U+FFFD takes the three-byte branch and gives EF BF
// BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one scalar at `i`; returns its length, or 0 when the bytes there are not UTF-8.
size_t decode_one(std::string_view s, size_t i, char32_t* out) {
  // `i` must be inside `s`; `out` is written only on success. Lead bytes 0xC0 and 0xC1 could only
  // start overlong forms, and those above 0xF4 would pass U+10FFFF, so they match no branch.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t v;
  if (c < 0x80) {
    *out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Refuses what the lead byte alone cannot: overlong forms (E0 80 80 decodes to 0), surrogates
  // (ED A0 80 gives U+D800) and values past the end (F4 90 80 80 gives 0x110000).
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *out = v;
  return len;
}

// Needed because the JSON library's dump() throws on invalid UTF-8 by default. Each undecodable
// byte becomes one U+FFFD and decoding resumes at the next byte, so a three-byte character cut
// after two bytes yields two replacements.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = decode_one(s, i, &c);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Fixes the version text at install time; a later set_version() does not change the signal lines.
// They also carry no room or name, since the context cannot be read in a handler.
void prepare_signal_texts(const std::string& version) {
  for (size_t i = 0; i < kSignals.size(); ++i) {
    SignalText& st = g_signal_text[i];
    st.sig = kSignals[i];
    std::string rec = encode_record(signal_message(st.sig), std::nullopt);
    std::string tail = "[" + std::string(kTarget) + "][ERROR][v" + version + "] Panic: " + signal_message(st.sig) +
                       " (local desconhecido)\n";
    // The size limits protect the fixed buffers; a text that did not fit would be cut.
    st.record_len = std::min(rec.size(), sizeof st.record);
    std::memcpy(st.record, rec.data(), st.record_len);
    st.log_tail_len = std::min(tail.size(), sizeof st.log_tail);
    std::memcpy(st.log_tail, tail.data(), st.log_tail_len);
  }
}

}  // namespace

// The ordered type keeps "message" ahead of "location", and a missing location is written as null,
// not left out.
nlohmann::ordered_json to_json(const LastPanic& p) {
  nlohmann::ordered_json j;
  j["message"] = p.message;
  j["location"] = p.location ? nlohmann::ordered_json(*p.location) : nlohmann::ordered_json();
  return j;
}

std::string encode_record(std::string_view message, const std::optional<std::string>& location) {
  // Sanitising comes before cutting because cut_scalars() trusts the lead bytes. Only the message
  // is shortened.
  LastPanic p{cut_scalars(sanitize_utf8(message), kMaxMessageChars),
              location ? std::optional<std::string>(sanitize_utf8(*location)) : std::nullopt};
  return to_json(p).dump();
}

std::string location_text(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
}

// When nobody catches the Panic, on_terminate() reads the message and location back out of it.
void fail(std::string message, std::source_location loc) { throw Panic(std::move(message), location_text(loc)); }

bool is_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t n = decode_one(text, i, &c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Steps by the length each lead byte announces, so `text` should be valid UTF-8. For "aéz" and max
// 2 it moves 1 and then 2 bytes and returns "aé". The min() keeps a truncated last character
// inside the text.
std::string cut_scalars(std::string_view text, std::size_t max) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < max) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + len);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Path and handlers are latched separately, so a first call without a folder still installs the
// handlers and a later call can supply the path. The first folder given stays for the whole
// process.
void install(const std::optional<fs::path>& data_dir) {
  if (data_dir && !g_path_claimed.exchange(true)) {
    g_path = *data_dir / "last-panic.json";
    const std::string& s = g_path.native();
    // The strict comparison leaves room for the terminating null. A longer path leaves g_path_c
    // empty, and then only the signal handler goes without the file.
    if (s.size() < sizeof g_path_c) std::memcpy(g_path_c, s.c_str(), s.size() + 1);
    g_path_ready.store(true);
  }
  // A second pass would store on_terminate() as its own predecessor, and it would then call itself
  // without end.
  if (g_installed.exchange(true)) return;
  prepare_signal_texts(tv::log::version());
  g_prev_terminate = std::set_terminate(on_terminate);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);
  for (auto& st : g_signal_text) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // Without SA_NODEFER the signal stays blocked while its handler runs, which the final raise()
    // there depends on.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(st.sig, &sa, &st.prev);
  }
}

void install() {
  auto d = config::data_dir();
  install(d ? std::optional<fs::path>(*d) : std::nullopt);
}

// Alternate signal stacks belong to a single thread, so each thread that wants stack overflows
// recorded calls this itself. Repeated calls do nothing once a stack is in place.
void ensure_signal_stack() {
  thread_local ThreadSignalStack stack;
  if (stack.mem) return;
  stack_t current{};
  // A stack that is already active, such as the one from install(), is kept.
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack.mem = std::make_unique<unsigned char[]>(kAltStackBytes);
  stack_t ss{};
  ss.ss_sp = stack.mem.get();
  ss.ss_size = kAltStackBytes;
  // Dropping the memory on failure lets a later call try again and keeps the destructor from
  // switching off a stack that was never set.
  if (sigaltstack(&ss, nullptr) != 0) stack.mem.reset();
}

std::optional<fs::path> record_path() {
  if (!g_path_ready.load()) return std::nullopt;
  return g_path;
}

// Leaves g_fatal alone, so the program may go on and record again; each call overwrites the file,
// and the last one wins.
void record(std::string_view message, std::optional<std::string> location) noexcept {
  log_and_record(message, location);
  try {
    std::string note = "tellvane: panic: " + std::string(message) + " (" +
                       (location ? *location : std::string("local desconhecido")) + ")\n";
    raw_write(STDERR_FILENO, note.data(), note.size());
  } catch (...) {
  }
}

void record_without_message(std::optional<std::string> location) noexcept { record(kNoMessage, std::move(location)); }

void record_current_exception() noexcept {
  try {
    // Must be called from inside a catch block: rethrowing with no active exception ends in
    // std::terminate().
    throw;
  } catch (const Panic& p) {
    record(p.what(), p.location());
  } catch (const std::exception& e) {
    record(e.what(), std::nullopt);
  } catch (...) {
    record_without_message(std::nullopt);
  }
}

void write_record(const fs::path& path, std::string_view message, const std::optional<std::string>& location) noexcept {
  std::string buf;
  try {
    buf = encode_record(message, location);
  } catch (...) {
    buf.clear();  // written all the same: an empty file
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return;
  raw_write(fd, buf.data(), buf.size());
  ::close(fd);
}

nlohmann::ordered_json parse_record(std::string_view text) {
  // Every refusal returns nullptr, which becomes JSON null, so callers see "no record" and "bad
  // record" alike.
  if (text.size() > kMaxRecordBytes || !is_utf8(text)) return nullptr;
  if (text.starts_with("\xEF\xBB\xBF")) return nullptr;  // a byte-order mark is not JSON
  nlohmann::ordered_json j;
  if (tv::json::parse_strict(text, j)) return nullptr;
  if (!j.is_object()) return nullptr;
  auto m = j.find("message");
  if (m == j.end() || !m->is_string()) return nullptr;
  LastPanic p{m->get<std::string>(), std::nullopt};
  // A missing or null location is accepted; any other type that is not a string refuses the whole
  // record.
  if (auto l = j.find("location"); l != j.end()) {
    if (l->is_string()) p.location = l->get<std::string>();
    else if (!l->is_null()) return nullptr;
  }
  // Rebuilding from the struct drops any extra keys the file held.
  return to_json(p);
}

nlohmann::ordered_json take_record(const fs::path& path) {
  std::string text;
  {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    // One byte past the limit is enough to know the file is no record of ours.
    text.resize(kMaxRecordBytes + 1);
    in.read(text.data(), std::streamsize(text.size()));
    // Reading a file shorter than the buffer sets the fail and end flags, which is the normal case
    // here, so only bad() counts as an error.
    if (in.bad()) return nullptr;
    text.resize(size_t(in.gcount()));
  }
  // The UTF-8 test is skipped for an oversized text, as the read may have stopped in the middle of
  // a character; parse_record() refuses that one by its size.
  if (text.size() <= kMaxRecordBytes && !is_utf8(text)) return nullptr;
  std::error_code ec;
  fs::remove(path, ec);  // consumed before parsing: a damaged record goes on the first call
  return parse_record(text);
}

nlohmann::ordered_json take_last_panic() {
  // Without a path from install() there is nothing to look for; the overload below takes the
  // folder directly and works without install().
  if (!g_path_ready.load()) return nullptr;
  return take_record(g_path);
}

nlohmann::ordered_json take_last_panic(const fs::path& data_dir) { return take_record(data_dir / "last-panic.json"); }

}  // namespace tv::panic

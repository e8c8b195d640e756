/*
 * Elects one process per folder with a file lock and lets later starts pass their arguments to it
 * over a Unix socket. acquire settles the role: the first start then calls serve, whose thread
 * takes one connection at a time through serve_one, while a second start calls send and waits. On
 * the wire a hand-over is a 4-byte big-endian length and a JSON body, answered by a single byte.
 * The module at the end ties these steps to the app's start and exit events.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform/system.h"

namespace tv::instance {

namespace {

// Reads errno, so call it before anything else can change it. Error 24, for example, ends in "(os
// error 24)".
std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno) + " (os error " + std::to_string(errno) + ")";
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an error
// here instead of a SIGPIPE that would end the process.
bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads exactly n bytes before `deadline`.
bool read_all(int fd, char* p, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n) {
    // The time left is worked out anew each round, so a peer sending byte by byte cannot stretch
    // the total wait. Less than 1 ms left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    int r = ::poll(&pf, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

sockaddr_un address(const std::filesystem::path& sock, bool& ok) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string s = sock.string();
  // Strictly smaller, to leave room for the closing NUL: with Linux's 108-byte sun_path, a path
  // may have at most 107 bytes.
  ok = s.size() < sizeof a.sun_path;
  if (ok) std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

}  // namespace

std::filesystem::path default_dir(const std::string& identifier) { return paths::user_runtime_dir(identifier); }

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir) {
  std::unique_ptr<SingleInstance> s(new SingleInstance());
  s->dir_ = dir;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text("mkdir " + dir.string()));
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory
  // check below.
  if (::lstat(dir.c_str(), &st) != 0) return err(errno_text("lstat " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return err("pasta de instância não é nossa: " + dir.string());
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return err(errno_text("chmod " + dir.string()));

  auto lock = dir / "instance.lock";
  // The lock belongs to the open file, so a child program inheriting the descriptor would keep it
  // held; O_CLOEXEC prevents that.
  s->lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->lock_fd_ < 0) return err(errno_text("open " + lock.string()));
  bool ok = false;
  sockaddr_un a = address(dir / "instance.sock", ok);
  if (!ok) return err("caminho do socket longo demais");
  // Does not wait. The kernel drops the lock when its holder dies, so whoever gets it may remove a
  // leftover socket file, which would otherwise make bind fail.
  if (::flock(s->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    s->role_ = Role::First;
    ::unlink(a.sun_path);
    s->sock_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->sock_fd_ < 0) return err(errno_text("socket"));
    if (::bind(s->sock_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return err(errno_text("bind"));
    ::chmod(a.sun_path, 0600);
    if (::listen(s->sock_fd_, 16) != 0) return err(errno_text("listen"));
    return s;
  }
  // Held: a running instance, or one still starting (its socket not up yet).
  ::close(s->lock_fd_);
  s->lock_fd_ = -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    s->sock_fd_ = fd;
    s->role_ = Role::Second;
  } else {
    if (fd >= 0) ::close(fd);
    s->role_ = Role::Standalone;
  }
  return s;
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::send(const HandOver& h, std::chrono::milliseconds limit) {
  if (role_ != Role::Second || sock_fd_ < 0) return false;
  nlohmann::json j = {{"args", h.args}, {"cwd", h.cwd}};
  // Arguments may hold invalid UTF-8; it is replaced, where the default handler would throw.
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > kMaxHandOver) return false;
  uint32_t n = uint32_t(body.size());
  // High byte first: a body of 300 bytes (0x12C) is announced as 00 00 01 2C.
  char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  if (!write_all(sock_fd_, len, 4) || !write_all(sock_fd_, body.data(), body.size())) return false;
  char ack = 0;
  return read_all(sock_fd_, &ack, 1, std::chrono::steady_clock::now() + limit);
}

void SingleInstance::serve(Handler handle) {
  if (role_ != Role::First || thread_.joinable()) return;
  // The serving thread polls without a timeout; a byte in this pipe is how release wakes it.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  handler_ = std::move(handle);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd fds[2] = {{sock_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      int c = ::accept4(sock_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // An exception leaving the thread would end the process; caught here, it costs only this
      // connection.
      try {
        serve_one(c);
      } catch (...) {
      }
      ::close(c);
    }
  });
}

std::optional<HandOver> read_hand_over(std::string_view body) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so is
  // refused below.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto args = j.find("args"), cwd = j.find("cwd");
  if (args == j.end() || !args->is_array() || cwd == j.end() || !cwd->is_string()) return std::nullopt;
  HandOver h;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    h.args.push_back(a.get<std::string>());
  }
  h.cwd = cwd->get<std::string>();
  return h;
}

void SingleInstance::serve_one(int fd) {
  if (!platform::peer_is_same_user(fd)) return;
  // One deadline covers both length and body, so a stalled peer holds up the queue for about 5
  // seconds at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  unsigned char n4[4];
  if (!read_all(fd, reinterpret_cast<char*>(n4), 4, deadline)) return;
  uint32_t n = (uint32_t(n4[0]) << 24) | (uint32_t(n4[1]) << 16) | (uint32_t(n4[2]) << 8) | n4[3];
  if (n > kMaxHandOver) return;
  std::string body(n, '\0');
  if (!read_all(fd, body.data(), n, deadline)) return;
  auto h = read_hand_over(body);
  if (!h) return;
  // Shared with the callback, which may still run after this method has given up on stopping.
  auto handled = std::make_shared<std::promise<void>>();
  auto fut = handled->get_future();
  handler_(std::move(*h), [handled] {
    // A second call of done makes set_value throw; it is swallowed, so only the first counts.
    try {
      handled->set_value();
    } catch (...) {
    }
  });
  // The second start waits while the main thread is busy; we give up only when stopping.
  while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (stop_) return;
  char ack = 1;
  write_all(fd, &ack, 1);
}

// The order matters: flag and pipe byte end the thread, and only after the join are the
// descriptors it uses closed. The lock goes last, so the socket file removed here cannot be that
// of a new first start. Calling it again does nothing more, as the descriptors are then -1.
void SingleInstance::release() {
  stop_ = true;
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (sock_fd_ >= 0) {
    ::close(sock_fd_);
    sock_fd_ = -1;
    if (role_ == Role::First) ::unlink((dir_ / "instance.sock").c_str());
  }
  for (int& fd : stop_pipe_)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // gives up the lock
    lock_fd_ = -1;
  }
}

shell::Module single_instance_module(std::filesystem::path dir, SecondStart on_second) {
  auto holder = std::make_shared<std::unique_ptr<SingleInstance>>();
  shell::Module m;
  m.name = "single-instance";
  m.init = [dir, on_second, holder](shell::App& app) -> Result<void> {
    auto s = SingleInstance::acquire(dir);
    if (!s) return {};  // no private folder: run as a full instance without hand-overs
    if (s.value()->role() == SingleInstance::Role::Second) {
      char buf[4096];
      std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "";
      s.value()->send(HandOver{app.args(), cwd}, std::chrono::seconds(60));
      // _exit runs no destructors and flushes no streams, so the connection, the app and stdout
      // are dealt with by hand first.
      s.value().reset();
      app.cleanup();
      std::fflush(stdout);
      ::_exit(0);
    }
    if (s.value()->role() == SingleInstance::Role::First) {
      shell::App* a = &app;
      s.value()->serve([a, on_second](HandOver h, std::function<void()> done) {
        // The handler runs on the serving thread; post moves the work to the app's loop. done is
        // called even if on_second throws, or the second start would go on waiting.
        a->post([a, on_second, h = std::move(h), done] {
          try {
            on_second(*a, h.args, h.cwd);
          } catch (...) {
          }
          done();
        });
      });
    }
    *holder = std::move(s.value());
    return {};
  };
  m.on_event = [holder](shell::App&, const shell::RunEvent& ev) {
    if (ev.kind == shell::RunEventKind::Exit && *holder) {
      (*holder)->release();
      holder->reset();
    }
  };
  return m;
}

}  // namespace tv::instance

// The single instance with real processes: hand-over of arguments in order, deep link before
// the window, second start ends with 0 and prints nothing; peers of another user and oversized
// hand-overs are refused.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "shell/single_instance.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

tv::test::Process::Options env_for(const tv::test::TempDir& tmp) {
  tv::test::Process::Options o;
  o.env = {{"XDG_RUNTIME_DIR", (tmp / "run").string()}};
  return o;
}

// The next event line of the helper (log lines, which start with '[', are skipped).
std::optional<std::string> next_event(tv::test::Process& p) {
  while (auto l = p.read_stdout_line(10s))
    if (l->empty() || (*l)[0] != '[') return l;
  return std::nullopt;
}

TEST(InstanceProcess, SecondStartHandsOverAndEndsQuietly) {
  tv::test::TempDir tmp("tv-instance");
  fs::create_directories(tmp / "run");
  tv::test::Process first({TV_INSTANCE_HELPER}, env_for(tmp));
  ASSERT_EQ(next_event(first), "ready");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "run" / "com.quorvenhallet.tellvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  {
    tv::test::Process second({TV_INSTANCE_HELPER, "tellvane://convite/AB12CD34EF"}, env_for(tmp));
    second.close_stdin();
    EXPECT_EQ(second.wait(20s), 0);
    EXPECT_EQ(second.drain_stdout(), "");
  }
  EXPECT_EQ(next_event(first), R"(deep-link://new-url ["tellvane://convite/AB12CD34EF"])");
  EXPECT_EQ(next_event(first), "window-shown null");

  // A web address, or a link with a further argument: the window only.
  for (std::vector<std::string> args : {std::vector<std::string>{TV_INSTANCE_HELPER, "https://example.com/convite/X"},
                                        std::vector<std::string>{TV_INSTANCE_HELPER, "tellvane://convite/X", "-v"},
                                        std::vector<std::string>{TV_INSTANCE_HELPER}}) {
    tv::test::Process again(args, env_for(tmp));
    again.close_stdin();
    EXPECT_EQ(again.wait(20s), 0);
    EXPECT_EQ(next_event(first), "window-shown null");
  }

  // Once the first is gone, a start becomes a first instance itself.
  first.signal(SIGKILL);
  first.wait(10s);
  tv::test::Process next({TV_INSTANCE_HELPER, "tellvane://convite/NEXT"}, env_for(tmp));
  EXPECT_EQ(next_event(next), "ready");
}

// A raw client: sends a frame of `len` bytes (claimed) and reports whether an answer came.
// Allocates nothing, so that a forked child of this threaded process may call it.
bool raw_send_c(const char* sock, uint32_t claimed, const char* body, size_t body_len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock, sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  char len[4] = {char(claimed >> 24), char(claimed >> 16), char(claimed >> 8), char(claimed)};
  // The server may close early (a refused frame): no SIGPIPE.
  (void)!::send(fd, len, 4, MSG_NOSIGNAL);
  (void)!::send(fd, body, body_len, MSG_NOSIGNAL);
  timeval tv{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char ack;
  bool got = ::read(fd, &ack, 1) == 1;
  ::close(fd);
  return got;
}

bool raw_send(const fs::path& sock, uint32_t claimed, const std::string& body) {
  return raw_send_c(sock.c_str(), claimed, body.data(), body.size());
}

TEST(InstanceProcess, RefusesOtherUsersAndOversizedHandOvers) {
  tv::test::TempDir tmp("tv-instance-uid");
  auto dir = tmp / "inst";
  auto s = tv::instance::SingleInstance::acquire(dir);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s.value()->role(), tv::instance::SingleInstance::Role::First);
  std::atomic<int> handled{0};
  s.value()->serve([&](tv::instance::HandOver h, std::function<void()> done) {
    if (h.args == std::vector<std::string>{"/x", "a"} && h.cwd == "/w") ++handled;
    done();
  });
  std::string ok = R"({"args":["/x","a"],"cwd":"/w"})";
  EXPECT_TRUE(raw_send(dir / "instance.sock", uint32_t(ok.size()), ok));
  EXPECT_EQ(handled.load(), 1);
  EXPECT_FALSE(raw_send(dir / "instance.sock", uint32_t(tv::instance::kMaxHandOver + 1), ok));
  EXPECT_FALSE(raw_send(dir / "instance.sock", 5, "{}{}x"));  // not a hand-over
  EXPECT_EQ(handled.load(), 1);

  // A second acquire in this process's user: it finds the running one.
  auto second = tv::instance::SingleInstance::acquire(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value()->role(), tv::instance::SingleInstance::Role::Second);
  EXPECT_TRUE(second.value()->send({{"/x", "a"}, "/w"}, 5s));
  EXPECT_EQ(handled.load(), 2);

  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  // Let another user reach the socket (the folder is 0700 in use) to see the uid check.
  ::chmod(dir.c_str(), 0711);
  ::chmod((dir / "instance.sock").c_str(), 0777);
  const std::string sock = (dir / "instance.sock").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(raw_send_c(sock.c_str(), uint32_t(ok.size()), ok.data(), ok.size()) ? 1 : 0);
  }
  int status = 0;
  bool ended = tv::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // no answer
  EXPECT_EQ(handled.load(), 2);
  // A folder of the wrong mode is put right on the next acquire.
  s.value()->release();
  auto again = tv::instance::SingleInstance::acquire(dir);
  ASSERT_TRUE(again);
  struct stat st {};
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

TEST(InstanceHandOver, ReaderTable) {
  using tv::instance::read_hand_over;
  auto h = read_hand_over(R"({"cwd":"/home/u","args":["/opt/tv","tellvane://convite/AB12CD34EF"],"x":1})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->args, (std::vector<std::string>{"/opt/tv", "tellvane://convite/AB12CD34EF"}));
  EXPECT_EQ(h->cwd, "/home/u");
  EXPECT_TRUE(read_hand_over(R"({"args":[],"cwd":""})"));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& body :
       {std::string(), std::string("null"), std::string("[]"), std::string(R"({"args":["a"]})"),
        std::string(R"({"cwd":"/"})"), std::string(R"({"args":"a","cwd":"/"})"),
        std::string(R"({"args":[1],"cwd":"/"})"), std::string(R"({"args":["a"],"cwd":null})"),
        std::string(R"({"args":["a"],"cwd":"/"} x)"), R"({"args":)" + deep + R"(,"cwd":"/"})",
        R"({"args":[)" + deep + R"(],"cwd":"/"})"})
    EXPECT_FALSE(read_hand_over(body)) << body.substr(0, 60);
}

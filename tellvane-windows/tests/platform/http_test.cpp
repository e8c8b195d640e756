// The HTTP client against a local server that never answers: a request's own flag and the
// quit's cancel_all end a transfer at once, and nothing starts after the quit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/http.h"

namespace {

using namespace std::chrono_literals;

// Accepts connections on 127.0.0.1 and reads what comes, never answering.
class Silent {
 public:
  // Nothing here calls accept: the kernel completes connections from the listen queue, so a client
  // connects and then waits for an answer that never comes.
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port was left at 0, which makes bind pick a free one; getsockname reads back which, so
    // tests running side by side do not collide.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

tv::http::Request post(const std::string& url) {
  tv::http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = std::string(100000, 'x');
  // Far above the 2 s the tests wait, so a transfer that ends in time was not ended by its own
  // limit.
  r.total_limit = 60s;
  return r;
}

TEST(Http, OwnFlagEndsAStalledTransfer) {
  Silent server;
  std::atomic<bool> stop{false};
  auto req = post(server.url());
  // The flag is read through a reference from the transfer's thread, hence the atomic.
  req.cancelled = [&] { return stop.load(); };
  auto done = std::async(std::launch::async, [&] { return tv::http::perform(req, {}); });
  // Gives the transfer time to connect and stall, so the flag is raised in the middle of it and
  // not before it starts.
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  stop = true;
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  auto res = done.get();
  auto* f = std::get_if<tv::http::Failure>(&res);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->cancelled);
}

// cancel_all acts on the whole process and stays in force after it returns. A test that needs a
// working transfer cannot follow this one in the same process; the one below only parses addresses
// and codes.
TEST(Http, QuitEndsEveryTransferAndRefusesLaterOnes) {
  Silent server;
  std::vector<std::future<std::variant<tv::http::Response, tv::http::Failure>>> inflight;
  for (int i = 0; i < 3; ++i)
    inflight.push_back(std::async(std::launch::async, [&] { return tv::http::perform(post(server.url()), {}); }));
  std::this_thread::sleep_for(300ms);
  auto t0 = std::chrono::steady_clock::now();
  tv::http::cancel_all();
  for (auto& f : inflight) {
    ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
    auto res = f.get();
    ASSERT_TRUE(std::holds_alternative<tv::http::Failure>(res));
    EXPECT_TRUE(std::get<tv::http::Failure>(res).cancelled);
  }
  // One limit for all three together, measured from before the call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
  // The server is still listening here, so the failure comes from the earlier quit and not from a
  // refused connection.
  auto later = tv::http::perform(post(server.url()), {});
  ASSERT_TRUE(std::holds_alternative<tv::http::Failure>(later));
  EXPECT_TRUE(std::get<tv::http::Failure>(later).cancelled);
}

TEST(Http, OriginsAndStatusTexts) {
  using tv::http::Origin;
  // Scheme and host come back in lower case, and a missing port is filled in from the scheme:
  // https gives 443.
  EXPECT_EQ(tv::http::origin_of("https://Reports.Tellvane.app/report"),
            (Origin{"https", "reports.tellvane.app", "443"}));
  EXPECT_EQ(tv::http::origin_of("http://127.0.0.1:47800/report/x/logs"), (Origin{"http", "127.0.0.1", "47800"}));
  EXPECT_EQ(tv::http::origin_of("http://[::1]:9/"), (Origin{"http", "[::1]", "9"}));
  EXPECT_FALSE(tv::http::origin_of("file:///etc/passwd"));
  EXPECT_FALSE(tv::http::origin_of("no address"));
  EXPECT_EQ(tv::http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(tv::http::status_text(599), "599 <unknown status code>");
}

}  // namespace

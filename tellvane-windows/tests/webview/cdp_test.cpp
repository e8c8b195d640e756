// The DevTools pipe's waiting call against a stand-in browser on the other ends of two pipes:
// the answer comes back to the caller, and what the browser sent meanwhile reaches the event
// handler afterwards, in order, not inside the call.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "webview/cdp.h"

using namespace tv;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Reads NUL-terminated requests and answers each with `before` events first, then its result.
class StandInBrowser {
 public:
  StandInBrowser(int in, int out, int events_before, std::chrono::milliseconds delay)
      : thread_([=, this] {
          std::string buf;
          char c;
          while (::read(in, &c, 1) == 1) {
            if (c != '\0') {
              buf.push_back(c);
              continue;
            }
            json req = json::parse(buf);
            buf.clear();
            if (req["method"] == "Test.silent") continue;
            std::this_thread::sleep_for(delay);
            for (int i = 0; i < events_before; ++i) send(out, {{"method", "Test.event"}, {"params", {{"n", ++sent_}}}});
            send(out, {{"id", req["id"]}, {"result", {{"echo", req["method"]}}}});
          }
          ::close(in);
          ::close(out);
        }) {}
  ~StandInBrowser() { thread_.join(); }

 private:
  static void send(int fd, const json& msg) {
    std::string text = msg.dump();
    text.push_back('\0');
    (void)!::write(fd, text.data(), text.size());
  }
  std::atomic<int> sent_{0};
  std::thread thread_;
};

struct Pipes {
  Pipes() {
    int a[2], b[2];
    EXPECT_EQ(pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(b, O_CLOEXEC), 0);
    to_browser_read = a[0];
    to_browser_write = a[1];
    from_browser_read = b[0];
    from_browser_write = b[1];
  }
  int to_browser_read, to_browser_write, from_browser_read, from_browser_write;
};

void pump(std::chrono::milliseconds ms) {
  auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
}

}  // namespace

TEST(CdpCall, TheAnswerComesBackAndEventsOfMeanwhileFollowInOrder) {
  Pipes p;
  webview::CdpPipe cdp(p.to_browser_write, p.from_browser_read);
  StandInBrowser browser(p.to_browser_read, p.from_browser_write, 3, 20ms);
  std::vector<int> events;
  bool in_call = false;
  bool event_in_call = false;
  cdp.on_event([&](const std::string& method, const json& params, const std::string&) {
    if (method == "Test.event") events.push_back(params["n"].get<int>());
    if (in_call) event_in_call = true;
  });
  in_call = true;
  auto r = cdp.call("Browser.getVersion", json::object(), "", 2s);
  in_call = false;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["echo"], "Browser.getVersion");
  EXPECT_FALSE(event_in_call);
  EXPECT_TRUE(events.empty());
  pump(200ms);
  EXPECT_EQ(events, (std::vector<int>{1, 2, 3}));
  // An answer to an earlier request sent the ordinary way keeps its place too.
  std::vector<std::string> order;
  cdp.send("First.request", json::object(), "", [&](Result<json>) { order.push_back("first"); });
  cdp.on_event([&](const std::string& method, const json& params, const std::string&) {
    if (method == "Test.event") events.push_back(params["n"].get<int>());
    order.push_back("event");
  });
  auto second = cdp.call("Second.request", json::object(), "", 2s);
  ASSERT_TRUE(second);
  order.push_back("call returned");
  pump(300ms);
  EXPECT_EQ(events, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The call returned first; then, in the browser's order, the first request's events and answer,
  // then the events sent before the call's own answer.
  EXPECT_EQ(order,
            (std::vector<std::string>{"call returned", "event", "event", "event", "first", "event", "event", "event"}));
  cdp.close();
}

TEST(CdpCall, NoAnswerInTimeIsAnErrorAndThePipeGoesOn) {
  Pipes p;
  webview::CdpPipe cdp(p.to_browser_write, p.from_browser_read);
  StandInBrowser browser(p.to_browser_read, p.from_browser_write, 0, 0ms);
  auto start = std::chrono::steady_clock::now();
  auto r = cdp.call("Test.silent", json::object(), "", 200ms);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), "o navegador não respondeu a Test.silent");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The pipe still works.
  auto after = cdp.call("Test.after", json::object(), "", 2s);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["echo"], "Test.after");
  cdp.close();
}

TEST(CdpCall, ABrowserThatEndsDuringTheCallFailsIt) {
  Pipes p;
  webview::CdpPipe cdp(p.to_browser_write, p.from_browser_read);
  bool closed = false;
  cdp.on_closed([&] { closed = true; });
  ::close(p.to_browser_read);
  ::close(p.from_browser_write);  // the browser is gone
  auto r = cdp.call("Browser.getVersion", json::object(), "", 2s);
  EXPECT_FALSE(r);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(cdp.open());
}

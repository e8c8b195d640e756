// The web view against real Chromium under a private Xvfb.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app/commands.h"
#include "shell/config.h"
#include "app/services.h"
#include "shell/log.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "webview/webview.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tv;
using nlohmann::json;

namespace {

constexpr const char* kChromium = "/usr/lib/chromium/chromium";

// A one-page HTTP server on 127.0.0.1: "another origin" for the page to navigate to.
class OtherOrigin {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one it was. The
  // thread starts last, when the socket is listening and the port is known, so url() is valid as
  // soon as the constructor returns.
  OtherOrigin() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Counted before anything is read, so a connection that never sends a request shows up in
        // accepted() too. Tests that expect no connection rely on this.
        ++accepted_;
        timeval wait{1, 0};  // a connection that sends nothing must not hold the server
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // The request is read but not looked at: whatever path is asked for gets the same page.
        char buf[4096];
        (void)!read(c, buf, sizeof buf);
        std::string body = "<!doctype html><title>other</title><p>other origin</p>";
        std::string resp =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        (void)!write(c, resp.data(), resp.size());
        close(c);
      }
    });
  }
  // stop_ is set before the shutdown, because the shutdown makes a blocked accept4 fail and the
  // loop then looks at stop_ again. The join comes before the members go away, since the thread
  // uses them through `this`.
  ~OtherOrigin() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Both atomics are shared between the server's thread and the test's thread.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Fixture that builds the application around a real browser: X server first, then the log, the app
// with its command dispatcher, and last the web view added to it as a window. Tests run page
// expressions through eval and wait_for, which pump the app's loop on the test's own thread.
// Nothing the page sends is handled while a test is not pumping, so a plain sleep in a test would
// hold everything up.
class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without Chromium skips these tests instead of failing them. TearDown runs after a
    // skip as well, with app and view still null.
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium missing";
    xvfb = std::make_unique<test::Xvfb>(with_window_manager());
    ASSERT_TRUE(xvfb->ok());
    // Has to be set before the browser is launched. The capture test's XOpenDisplay(nullptr) reads
    // it later in this process too.
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    // Planted switches must not reach the browser.
    setenv("CHROMIUM_FLAGS", "--user-agent=PlantedAgent/1", 1);
    setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--user-agent=PlantedAgent/2", 1);
    tv::log::Options lo;
    lo.logs_dir = tmp / "logs";
    ASSERT_TRUE(tv::log::init(lo));

    // The access list and the command bodies are the application's own, so the refusals and error
    // texts checked below come from its real rules and not from test doubles.
    auto built = shell::Builder()
                     .access_list(shell::build_access_list().value())
                     .invoke_handler(commands::make_dispatcher(services::command_bodies()))
                     .build();
    ASSERT_TRUE(built);
    app = std::move(built.value());
    // Tests see this state through the page: take_first_run answers false.
    app->manage(std::make_shared<commands::FirstRunFlag>(false));

    webview::WebviewOptions o;
    o.data_dir = tmp.path();
    o.init_script = services::init_script(tv::Channel::Beta);
    o.browser_args = webview::split_args(tv::config::kAdditionalBrowserArgs);
    // Extra switches go after the application's own. Calling the virtual here reaches a derived
    // fixture's override, because SetUp runs once the object is fully constructed.
    for (auto& a : extra_browser_args()) o.browser_args.push_back(a);
    // The addresses are recorded and no real browser is opened. The callback holds `this`, so the
    // fixture must outlive the view.
    o.open_external = [this](const std::string& url) { opened.push_back(url); };
    auto wv = webview::Webview::create(*app, o);
    ASSERT_TRUE(wv) << wv.error();
    view = wv.value();
    app->add_window(view);
    // The first document is the launch's empty page (origin "null"): wait for the app's own.
    ASSERT_EQ(wait_for("document.readyState === 'complete' && location.origin === 'http://tellvane.localhost'"), true);
  }

  // Hooks for derived fixtures. SetUp asks them before it starts the X server and the browser, so
  // changing their answer later has no effect.
  virtual bool with_window_manager() const { return false; }
  virtual std::vector<std::string> extra_browser_args() const { return {}; }

  // The app goes before the fixture's own pointer to the view, as it was given a share of it in
  // add_window. Xvfb is a member and is destroyed after TearDown, so the display is still there
  // while the browser closes.
  void TearDown() override {
    app.reset();
    view.reset();
    tv::log::shutdown();
    unsetenv("CHROMIUM_FLAGS");
    unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
  }

  // The answer comes through a callback that the app's loop runs, so the loop is pumped until
  // `out` is filled. A promise is waited for, and its resolved value is the result:
  // `fetch(...).then(r => r.status)` gives 200, not a promise object.
  Result<json> eval(const std::string& expr, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::optional<Result<json>> out;
    view->evaluate(expr, [&](Result<json> r) { out = std::move(r); });
    app->pump_until([&] { return out.has_value(); }, timeout);
    if (!out) return err("timeout");
    return std::move(*out);
  }

  // Evaluates `expr` until it gives something other than null or false (10 s at most).
  json wait_for(const std::string& expr) {
    // Holds the last value that came back without an error, so a failed wait shows in the test's
    // message what the page said instead, for example false. It stays null if no evaluation
    // succeeded.
    json last;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      auto r = eval(expr, std::chrono::seconds(2));
      // An error counts as "not yet", since a page in the middle of a navigation may be unable to
      // answer. Zero and an empty text are neither null nor false, so they end the wait.
      if (r && !r->is_null() && *r != json(false)) return *r;
      if (r) last = *r;
      // The condition is never true, so this is a 50 ms pause that keeps the loop running. Other
      // tests use the same form to give unwanted events time to arrive.
      app->pump_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return last;
  }

  // Declared first and therefore destroyed last: the browser's profile and the logs live in this
  // folder.
  test::TempDir tmp{"tv-webview"};
  std::vector<std::string> opened;  // addresses handed to the system's browser
  std::unique_ptr<test::Xvfb> xvfb;
  std::unique_ptr<shell::App> app;
  std::shared_ptr<webview::Webview> view;
};

}  // namespace

TEST_F(WebviewTest, MainFrameHasGlobalsInASecureContext) {
  auto g = eval("[window.__TELLVANE_CHANNEL__, window.__TELLVANE_CHANNEL_SWITCH__, window.__TELLVANE_OS__]");
  ASSERT_TRUE(g) << g.error();
  // "beta" follows from the channel given to init_script in SetUp. The system reads "windows"
  // although the browser here runs under an X server.
  EXPECT_EQ(*g, json({"beta", false, "windows"}));
  // The same-origin iframe gets neither the script nor its globals.
  EXPECT_EQ(wait_for("(() => { const d = document.getElementById('inner').contentDocument;"
                     " return d && d.readyState === 'complete' && d.getElementById('marker') &&"
                     " [typeof d.defaultView.__TELLVANE_OS__, typeof d.defaultView.__TELLVANE_CHANNEL__,"
                     "  d.getElementById('marker').textContent]; })()"),
            json({"undefined", "undefined", "fixture-frame"}));
  EXPECT_EQ(*eval("isSecureContext && typeof MediaStreamTrackGenerator === 'function' &&"
                  " typeof navigator.mediaDevices.getDisplayMedia === 'function'"),
            json(true));
  // No planted switch reached the browser.
  auto ua = eval("navigator.userAgent");
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->get<std::string>().find("Planted"), std::string::npos) << *ua;
  EXPECT_GT(view->browser_pid(), 0);
}

TEST_F(WebviewTest, RoutesLoadThePageAndReloadsKeepTheScript) {
  // The path names a room, not a file, and still gets the index page. Finding the globals
  // afterwards shows that the script runs again in a new document.
  view->navigate("http://tellvane.localhost/sala/ABC123?x=1");
  EXPECT_EQ(wait_for("location.pathname === '/sala/ABC123' && document.readyState === 'complete' &&"
                     " [document.getElementById('marker').textContent, window.__TELLVANE_OS__]"),
            json({"fixture-index", "windows"}));
  // Both handlers resolve, so a worker that cannot load gives a readable text instead of a
  // timeout.
  auto worker = eval(
      "new Promise((resolve) => { const w = new Worker('/assets/worker-4d2e.js');"
      " w.onmessage = (e) => resolve(e.data); w.onerror = () => resolve('worker error'); })");
  ASSERT_TRUE(worker) << worker.error();
  EXPECT_EQ(*worker, "worker got: User-agent: *");
  auto fav = eval("fetch('/favicon.png').then(r => [r.status, r.headers.get('content-type')])");
  ASSERT_TRUE(fav) << fav.error();
  EXPECT_EQ(*fav, json({200, "image/png"}));
}

TEST_F(WebviewTest, PageCallsReachTheHostAndAreCheckedPerFrameAndOrigin) {
  // A command that succeeds without a result gives null, which the page can tell from a rejection.
  auto r = eval("tv.invoke('frontend_log', {level: 'info', message: 'olá do teste da página'})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(*eval("tv.invoke('frontend_log', {message: 'x'}).catch(e => 'rejected: ' + e)"),
            "rejected: invalid args `level` for command `frontend_log`: command frontend_log missing "
            "required key level");
  EXPECT_EQ(*eval("tv.invoke('made_up').catch(e => e)"), "Command made_up not allowed by ACL");
  EXPECT_EQ(*eval("tv.invoke('take_first_run')"), json(false));
  // Refused with its own text, unlike the unknown command above, which is stopped by the access
  // list.
  EXPECT_EQ(*eval("tv.invoke('plugin:image|from_path', {path: '/etc/passwd'}).catch(e => e)"),
            "operação plugin:image|from_path não disponível");

  // From the same-origin iframe: refused.
  EXPECT_EQ(wait_for("(() => { const w = document.getElementById('inner').contentWindow;"
                     " if (!window.__frameAsked) { window.__frameAsked = true;"
                     "   w.__tvDeliver = (m) => { window.__frameAnswer = m; };"
                     "   w.__tvIpc(JSON.stringify({id: 1, cmd: 'frontend_log',"
                     "     args: {level: 'info', message: 'from frame'}})); }"
                     " return window.__frameAnswer && window.__frameAnswer.error; })()"),
            "Command frontend_log not allowed by ACL");

  // A window the page opens is closed before its page runs: nothing of it reaches the host
  // (a call from such a window would be refused by its label, main-opened-N).
  ASSERT_TRUE(eval("(window.__popup = window.open('/popup.html', 'popup')), true"));
  EXPECT_EQ(wait_for("window.__popup.closed"), true);
  // The popup's page would have left its result here, so undefined shows that its script did not
  // get to run.
  EXPECT_EQ(*eval("window.__popupResult === undefined"), true);

  // The page's line is in the log file under the target `frontend`.
  tv::log::shutdown();
  // The log has been shut down by now, so the file can be read complete. TearDown calls shutdown a
  // second time, which it must therefore tolerate.
  std::string logs = test::read_file(tmp / "logs" / "Tellvane.log");
  EXPECT_NE(logs.find("[frontend][INFO]"), std::string::npos) << logs;
  EXPECT_NE(logs.find("olá do teste da página"), std::string::npos);
  // A refused call must leave no trace in the log: the message of the iframe's call would show up
  // here if the command had run before its check.
  EXPECT_EQ(logs.find("from frame"), std::string::npos);
  EXPECT_EQ(logs.find("from popup"), std::string::npos);
}

TEST_F(WebviewTest, WindowsThePageOpensAreClosedAndTheirWebAddressGoesToTheBrowser) {
  ASSERT_TRUE(
      eval("document.body.insertAdjacentHTML('beforeend', '<a id=\"out\" href=\"https://example.com/blank?x=1\""
           " target=\"_blank\" rel=\"noopener\">out</a>'), true"));
  // One window per user gesture, as the browser allows.
  ASSERT_TRUE(eval("(window.__w = []), true"));
  // With 'noopener' window.open returns null by definition, so 'no handle' takes its place. The
  // list then always gets four entries, and the wait below can count them.
  for (const char* open : {"window.open('https://example.com/opened?q=a%20b#frag')",
                           "window.open('http://127.0.0.1:9/plain', '_blank', 'noopener') || 'no handle'",
                           "window.open()", "window.open('/popup.html')"})
    ASSERT_TRUE(eval(std::string("window.__w.push(") + open + "), true"));
  ASSERT_TRUE(eval("document.getElementById('out').click(), true"));
  EXPECT_EQ(wait_for("window.__w.length === 4 && window.__w.every((w) => w === 'no handle' || w.closed)"), true)
      << *eval("JSON.stringify(window.__w.map((w) => w === 'no handle' ? w : w.closed))");
  // Three of the five windows carry an outside address: two opened by script and the one from the
  // link. They are reported through the loop, possibly after the windows are already closed.
  app->pump_until([&] { return opened.size() >= 3; }, std::chrono::seconds(5));
  // The order of arrival is not part of the check. Sorted, "http:" comes before "https:" because
  // ':' sorts before 's'.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:9/plain", "https://example.com/blank?x=1",
                                              "https://example.com/opened?q=a%20b#frag"}));
  // The window without an address and the one of the app's own content went nowhere.
  app->pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(opened.size(), 3u);
  // The app itself stays where it was.
  EXPECT_EQ(*eval("location.origin"), "http://tellvane.localhost");
}

TEST_F(WebviewTest, AnotherOriginIsRefused) {
  OtherOrigin other;
  view->navigate(other.url());
  const std::string origin = other.url().substr(0, other.url().size() - 1);
  ASSERT_EQ(wait_for("document.readyState === 'complete' && location.origin === '" + origin + "'"), true);
  // The foreign page is given no wrapper to rely on here, so the test speaks to the bridge
  // directly: it puts its own __tvDeliver in place to catch the answer and posts the request by
  // hand.
  auto r = eval(
      "new Promise((resolve) => { window.__tvDeliver = resolve;"
      " window.__tvIpc(JSON.stringify({id: 7, cmd: 'frontend_log', args: {level: 'info', message: 'm'}}));"
      " }).then((m) => JSON.stringify(m))");
  ASSERT_TRUE(r) << r.error();
  // Compared as text, so the keys and their order count, and the id 7 shows that the refusal
  // belongs to this request.
  EXPECT_EQ(*r, R"({"id":7,"ok":false,"error":"Command frontend_log not allowed by ACL"})");
}

TEST(WebviewInterception, PatternsCoverTheAppNameOnly) {
  // Scheme, name and port must match together. After the name may come nothing, a slash or a
  // query, while a dot, a further letter or a port makes it another address.
  struct Case {
    std::string url;
    bool served;
  } cases[] = {
      {"http://tellvane.localhost", true},
      {"http://tellvane.localhost/", true},
      {"http://tellvane.localhost/a/b?c#d", true},
      {"http://tellvane.localhost?x", true},
      {"http://tellvane.localhost:8080/", false},
      {"https://tellvane.localhost/", false},
      {"http://tellvane.localhost./", false},
      {"http://tellvane.localhostx/", false},
      {"http://tellvane.localhost.evil.test/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(webview::served_by_host(c.url), c.served) << c.url;
}

// The name resolves to this machine: whatever form of it the page asks for (another port, https,
// from a frame or a worker), the host answers and no listener on 127.0.0.1 sees a connection.
TEST_F(WebviewTest, NoRequestForTheAppNameLeavesTheHost) {
  // A real listener on the port used below: if a request got out, it would find an open door and
  // be counted.
  OtherOrigin listener;
  const std::string port = std::to_string(listener.port());
  // The port is pasted into the script as a number. A fetch that fails is turned into 'refused',
  // so one failure does not hide the others. The iframe has no verdict of its own: its wait ends
  // on load, on error or after 3 s, which fits in eval's 10 s, and a connection by it shows in the
  // listener's count.
  auto r = eval(R"JS((async () => {
    const p = )JS" +
                port + R"JS(;
    const tryFetch = (u) => fetch(u).then((r) => 'answered ' + r.status, () => 'refused');
    const out = {
      ownMissing: await fetch('/no/such/file.js').then((r) => r.ok, () => 'refused'),
      port: await tryFetch(`http://tellvane.localhost:${p}/x`),
      https: await tryFetch(`https://tellvane.localhost:${p}/x`),
      dot: await tryFetch(`http://tellvane.localhost.:${p}/x`),
    };
    const src = `fetch('http://tellvane.localhost:${p}/w').then(() => postMessage('answered'), () => postMessage('refused'))`;
    const w = new Worker(URL.createObjectURL(new Blob([src])));
    out.worker = await new Promise((res) => (w.onmessage = (e) => res(e.data)));
    const f = document.createElement('iframe');
    f.src = `http://tellvane.localhost:${p}/frame`;
    await new Promise((res) => { f.onload = res; f.onerror = res; document.body.append(f); setTimeout(res, 3000); });
    const img = new Image();
    out.image = await new Promise((res) => { img.onload = () => res('loaded'); img.onerror = () => res('refused');
      img.src = `http://tellvane.localhost:${p}/i.png`; });
    return JSON.stringify(out);
  })())JS");
  ASSERT_TRUE(r) << r.error();
  auto out = json::parse(r->get<std::string>());
  EXPECT_EQ(out["port"], "refused");
  EXPECT_EQ(out["https"], "refused");
  EXPECT_EQ(out["dot"], "refused");
  EXPECT_EQ(out["worker"], "refused");
  EXPECT_EQ(out["image"], "refused");
  // The decisive check. The listener sends no CORS headers, so a fetch that did reach it would
  // also end as 'refused' in the page. The count is what tells the two apart.
  EXPECT_EQ(listener.accepted(), 0);
}

TEST(WebviewProfile, PreparedProfileTurnsOffSpeculativeConnectionsAndBubblesAndKeepsTheRest) {
  struct Case {
    const char* name;
    // nullopt means that no Preferences file is written at all, which differs from the case of a
    // broken file.
    std::optional<std::string> before;
    json kept;  // what must survive besides the setting
  } cases[] = {
      {"no profile yet", std::nullopt, json::object()},
      {"other preferences",
       R"({"browser":{"window":1},"net":{"other":true,"network_prediction_options":0}})",
       {{"browser", {{"window", 1}}}, {"net", {{"other", true}}}}},
      {"broken file", "{not json", json::object()},
      {"net is not an object", R"({"net":3,"x":"y"})", {{"x", "y"}}},
  };
  // Every case has its own folder, so no profile sees the settings of the one before.
  for (const auto& c : cases) {
    test::TempDir dir{"tv-profile"};
    if (c.before) {
      std::filesystem::create_directories(dir / "Default");
      test::write_file(dir / "Default" / "Preferences", *c.before);
    }
    ASSERT_TRUE(webview::prepare_profile(dir.path())) << c.name;
    ASSERT_TRUE(webview::prepare_profile(dir.path())) << c.name;  // a second start changes nothing
    auto prefs = json::parse(test::read_file(dir / "Default" / "Preferences"));
    // In "other preferences" the file starts with 0 here, so this also shows that an existing
    // value is overwritten and not merely filled in when absent.
    EXPECT_EQ(prefs["net"]["network_prediction_options"], 2) << c.name;
    EXPECT_EQ(prefs["credentials_enable_service"], false) << c.name;
    EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false) << c.name;
    EXPECT_EQ(prefs["autofill"]["profile_enabled"], false) << c.name;
    // Objects are compared member by member, because prepare_profile adds to them: `net` goes in
    // with `other` and comes out with `other` plus the new setting, so comparing it whole would
    // fail.
    for (auto& [k, v] : c.kept.items()) {
      if (v.is_object())
        for (auto& [k2, v2] : v.items()) EXPECT_EQ(prefs[k][k2], v2) << c.name << " " << k << "." << k2;
      else EXPECT_EQ(prefs[k], v) << c.name << " " << k;
    }
  }
}

// The host's services for the page listen on loopback: the app's origin reaches them without a
// prompt (which would hold the request until someone answered it).
TEST_F(WebviewTest, TheAppReachesLoopbackWithoutAPrompt) {
  OtherOrigin listener;
  // The listener sends no CORS headers, so 'no-cors' is needed for the fetch to resolve. A request
  // held by a prompt would neither resolve nor fail, and the timer turns that into 'held' after 5
  // s, before eval gives up.
  auto r = eval("Promise.race([fetch('" + listener.url() +
                "x', {mode: 'no-cors'}).then(() => 'reached', (e) => 'failed ' + e),"
                " new Promise((res) => setTimeout(() => res('held'), 5000))])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "reached");
  // Exactly one connection: the request really arrived and was not answered from somewhere else.
  EXPECT_EQ(listener.accepted(), 1);
  EXPECT_EQ(*eval("navigator.permissions.query({name: 'loopback-network'}).then((s) => s.state)"), "granted");
}

// Nothing above the page: the window's inner height is its whole height (an infobar about a
// switch would take a strip at the top).
TEST_F(WebviewTest, WindowShowsNoInfobar) {
  // The array is returned once the window is visible and has a height. Before that the expression
  // is false and the wait goes on.
  json h = wait_for("document.visibilityState === 'visible' && outerHeight > 0 && [outerHeight, innerHeight]");
  ASSERT_TRUE(h.is_array()) << h.dump();
  // A few pixels of difference are allowed: 800 outside and 796 inside passes, 795 does not.
  EXPECT_LE(h[0].get<int>() - h[1].get<int>(), 4) << h.dump();
  // Chromium warns about this switch in an infobar, so the arguments built from default options
  // must not contain it.
  for (const auto& arg : webview::browser_argv(webview::LaunchOptions{}))
    EXPECT_EQ(arg.find("--host-resolver-rules"), std::string::npos) << arg;
}

// A screen capture under a window manager: Chromium's own "… is sharing your screen" bar (a
// top-level of the browser apart from the app's window) is hidden at once, while the capture
// goes on and ends with its track.
class WebviewCaptureTest : public WebviewTest {
 protected:
  // The capture bar is looked for among managed top-levels, so this fixture asks for a window
  // manager.
  bool with_window_manager() const override { return true; }
  std::vector<std::string> extra_browser_args() const override {
    // Chromium picks the source whose title contains this word by itself. Without it the source
    // picker would wait for a click that no one makes.
    return {"--auto-select-desktop-capture-source=Entire"};
  }

  // The names of the browser's shown top-levels other than the app's window (which has a class).
  std::vector<std::string> shown_unclassed_windows() {
    std::vector<std::string> shown;
    Display* d = XOpenDisplay(nullptr);
    // Returns a name and not an empty list, because the caller takes an empty list as success.
    if (!d) return {"no display"};
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    // Visits the root at depth 0 and goes down to depth 2. A window manager may put a window
    // inside a frame of its own, which places the browser's window one level below the root's
    // children.
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
      Atom type;
      int format;
      unsigned long n = 0, after;
      unsigned char* data = nullptr;
      long pid = 0;
      // Xlib hands over 32-bit properties as an array of long, whatever the size of long is, hence
      // the cast below. A window without the property keeps pid 0 and is not taken for the
      // browser's.
      if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
          data && n == 1)
        pid = reinterpret_cast<long*>(data)[0];
      if (data) XFree(data);
      XWindowAttributes attr;
      XClassHint ch{};
      // IsViewable requires the ancestors to be mapped too, so a window inside a hidden frame does
      // not count as shown. Override-redirect windows, such as menus and tooltips, bypass the
      // window manager and are left out.
      if (pid == view->browser_pid() && XGetWindowAttributes(d, w, &attr) && attr.map_state == IsViewable &&
          !attr.override_redirect) {
        // A window with a class is the app's own and is not reported. Both texts are allocated by
        // Xlib and have to be freed here.
        if (XGetClassHint(d, w, &ch)) {
          XFree(ch.res_name);
          XFree(ch.res_class);
        } else {
          char* name = nullptr;
          XFetchName(d, w, &name);
          shown.emplace_back(name ? name : "(no name)");
          if (name) XFree(name);
        }
      }
      Window root, parent, *kids = nullptr;
      unsigned int count = 0;
      if (depth < 2 && XQueryTree(d, w, &root, &parent, &kids, &count))
        for (unsigned int i = 0; i < count; ++i) walk(kids[i], depth + 1);
      // The list of children is freed after the recursion, which still reads from it.
      if (kids) XFree(kids);
    };
    walk(DefaultRootWindow(d), 0);
    XCloseDisplay(d);
    return shown;
  }
};

TEST_F(WebviewCaptureTest, CaptureBarIsHiddenAndTheCaptureGoesOn) {
  // The stream stays in window.__s for the later steps, and the promise gives true because a
  // stream cannot be returned as JSON.
  ASSERT_TRUE(
      eval("navigator.mediaDevices.getDisplayMedia({video: true}).then((s) => { window.__s = s; return true; })",
           std::chrono::seconds(15)))
      << "capture refused";
  // Playing for a second and counting frames shows that pictures really flow, which a live track
  // alone does not prove. The one-second pause has to stay below the 2 s that wait_for gives each
  // evaluation.
  json live = wait_for(
      "window.__s && (async () => { const v = document.createElement('video'); v.muted = true; v.srcObject = "
      "window.__s;"
      " await v.play(); await new Promise((r) => setTimeout(r, 1000));"
      " return window.__s.getVideoTracks()[0].readyState === 'live' && v.getVideoPlaybackQuality().totalVideoFrames > "
      "0;"
      " })()");
  EXPECT_EQ(live, true);
  app->pump_until([&] { return view->capture_bars_hidden() > 0; }, std::chrono::seconds(5));
  EXPECT_GT(view->capture_bars_hidden(), 0);
  std::vector<std::string> shown;
  // The counter may rise before the X server shows the change, so the windows are looked at up to
  // 30 times, 100 ms apart, about 3 s in all.
  for (int i = 0; i < 30; ++i) {
    shown = shown_unclassed_windows();
    if (shown.empty()) break;
    app->pump_until([] { return false; }, std::chrono::milliseconds(100));
  }
  // front() is evaluated only when the expectation fails, and then the list has an entry.
  EXPECT_TRUE(shown.empty()) << shown.front();
  // Asked again after the bar is gone: hiding it must not end the capture as its stop button
  // would.
  EXPECT_EQ(wait_for("window.__s.getVideoTracks()[0].readyState === 'live'"), true);
  ASSERT_TRUE(eval("window.__s.getTracks().forEach((t) => t.stop()), true"));
}

// Slow commands hold the application's blocking pool (reports waiting on the network, an audio
// scan): the page's own loads are answered all the same.
TEST_F(WebviewTest, AssetsAreServedWhileTheBlockingPoolIsBusy) {
  auto release = std::make_shared<std::atomic<bool>>(false);  // outlives the test: some wait in the queue
  for (int i = 0; i < 8; ++i)
    app->spawn_blocking([release] {
      while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  // The limit is below eval's usual 10 s. The pool's tasks spin until `release` is set, so an
  // answer here cannot have waited for them to finish.
  auto loaded = eval("fetch('/favicon.png?busy').then((r) => r.status)", std::chrono::seconds(5));
  *release = true;
  // Checked after the release, because a failing ASSERT leaves the test at once and the tasks
  // would go on spinning.
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded.value(), json(200));
}

TEST_F(WebviewTest, EventsReachListeningPagesOnly) {
  ASSERT_TRUE(
      eval("tv.listen('test-event', (p) => { (window.__got = window.__got || []).push(p); })"
           ".then((un) => { window.__unlisten = un; return true; })"));
  EXPECT_EQ(view->listener_count("test-event"), 1u);
  // The keys are not in alphabetical order, so the exact text expected below also checks that the
  // payload keeps its order.
  app->emit("test-event", shell::ojson{{"b", 1}, {"a", 2}});
  EXPECT_EQ(wait_for("window.__got && JSON.stringify(window.__got)"), R"([{"b":1,"a":2}])");
  ASSERT_TRUE(eval("window.__unlisten().then(() => true)"));
  EXPECT_EQ(view->listener_count("test-event"), 0u);
  app->emit("test-event", shell::ojson(3));
  app->emit("other-event", shell::ojson(4));
  app->pump_until([] { return false; }, std::chrono::milliseconds(300));
  // The numbers 3 and 4 are missing: after unlisten, events are held back on the host's side and
  // do not reach the page just to be ignored there.
  EXPECT_EQ(*eval("JSON.stringify(window.__tvEvents)"), R"([{"event":"test-event","payload":{"b":1,"a":2}}])");

  // A new document starts without listeners.
  ASSERT_TRUE(eval("tv.listen('test-event', () => {}).then(() => true)"));
  EXPECT_EQ(view->listener_count("test-event"), 1u);
  view->navigate("http://tellvane.localhost/comunidade/1");
  ASSERT_EQ(wait_for("location.pathname === '/comunidade/1' && document.readyState === 'complete'"), true);
  // The old document never called its unlisten function, so the host itself has to forget the
  // listeners when the page changes.
  EXPECT_EQ(view->listener_count("test-event"), 0u);
}

TEST_F(WebviewTest, BrowserEndsWithTheWebView) {
  // Taken before close, while the view still has its browser.
  pid_t pid = view->browser_pid();
  ASSERT_GT(pid, 0);
  auto start = std::chrono::steady_clock::now();
  view->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // Signal 0 sends nothing and just asks whether the process exists. A child that has ended but
  // was not waited for still exists in this sense, so close must also have collected it.
  EXPECT_NE(kill(pid, 0), 0);
}

// The session token store against gnome-keyring on a private bus, and without a Secret Service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/credentials.h"
#include "platform/linux/secret_store.h"
#include "shell/session.h"
#include "shell/log.h"
#include "support/dbus_session.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using tv::Channel;
using tv::session::SessionStore;
namespace cred = tv::credentials;

// One keyring bus for the whole process: GLib keeps its session bus connection once opened.
tv::test::DbusSession& keyring_bus() {
  static tv::test::DbusSession bus(true);
  return bus;
}

// Create it before the calls whose log lines are to be counted. The destructor body runs before
// dir is destroyed, so logging is shut down before the folder goes.
struct LogCapture {
  tv::test::TempDir dir{"tv-session-log"};
  LogCapture() {
    tv::log::Options o;
    o.logs_dir = dir.path();
    o.to_stdout = false;
    EXPECT_TRUE(tv::log::init(o).ok());
  }
  ~LogCapture() { tv::log::shutdown(); }
  std::string text() const { return tv::test::read_file(dir / "Tellvane.log"); }
  // The search moves on by one character after each hit; counting "\n" this way gives the number
  // of finished lines.
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
  }
};

// Reads the item with secret-tool, not through SessionStore, so a test sees the stored bytes as
// another program would.
std::string lookup_raw(const std::string& target) {
  tv::test::Process::Options o;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring_bus().address()}};
  tv::test::Process p({tv::test::find_program("secret-tool"), "lookup", "target", target}, o);
  p.close_stdin();
  p.wait(std::chrono::seconds(10));
  return p.drain_stdout();
}

// Plants bytes that need not be valid UTF-16. Closing stdin marks the end of the secret for
// secret-tool. False covers a timeout as well as a non-zero exit.
bool store_raw(const std::string& target, const std::string& bytes) {
  tv::test::Process::Options o;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", keyring_bus().address()}};
  tv::test::Process p({tv::test::find_program("secret-tool"), "store", "--label=raw", "target", target}, o);
  p.write_stdin(bytes);
  p.close_stdin();
  auto rc = p.wait(std::chrono::seconds(10));
  return rc && *rc == 0;
}

// The low byte goes first: U+20AC becomes ac 20. Characters beyond the BMP are already two units
// in a u16string, so they need no case of their own.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += char(c & 0xff);
    out += char(c >> 8);
  }
  return out;
}

class SessionKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring_bus().ok()) << keyring_bus().error();
    keyring_bus().export_env();
  }
  // The fixture is constructed before SetUp exports the bus address, so the store is given a
  // function that opens the service, not an open service.
  SessionStore store{[] { return cred::open_secret_service(); }};
};

TEST(SessionNames, TargetNamesPerChannel) {
  EXPECT_EQ(cred::target_name(tv::session::service_name(Channel::Stable), "session"),
            "session.com.quorvenhallet.tellvane");
  EXPECT_EQ(cred::target_name(tv::session::service_name(Channel::Beta), "session"),
            "session.com.quorvenhallet.tellvane.beta");
}

TEST(SessionEncoding, Utf16RoundTripAndRefusals) {
  std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
  // The text makes five UTF-16 units, ten bytes. U+1F600 is the surrogate pair d83d de00, stored
  // as 3d d8 00 de; the refusals below use the halves of this pair apart.
  cred::SecretBytes b = cred::encode_utf16le(text);
  EXPECT_EQ(std::string(b.bytes().begin(), b.bytes().end()), utf16le(u"a\u00e9\u20ac\U0001F600"));
  EXPECT_EQ(cred::decode_utf16le(b.bytes()), text);
  EXPECT_EQ(cred::decode_utf16le({}), std::string());
  EXPECT_FALSE(cred::decode_utf16le({0x61, 0x00, 0x62}));        // odd length
  EXPECT_FALSE(cred::decode_utf16le({0x3d, 0xd8}));              // lone high surrogate
  EXPECT_FALSE(cred::decode_utf16le({0x00, 0xde, 0x61, 0x00}));  // lone low surrogate
  EXPECT_FALSE(cred::decode_utf16le({0x3d, 0xd8, 0x61, 0x00}));  // high then not low
}

TEST_F(SessionKeyring, SetGetClearPerChannelInOneSetup) {
  LogCapture log;
  // The tests in this process share one keyring, so leftovers of an earlier test have to go first.
  // Clearing an absent item also succeeds.
  EXPECT_TRUE(store.clear(Channel::Stable).ok());
  EXPECT_TRUE(store.clear(Channel::Beta).ok());
  auto none = store.get(Channel::Stable);
  ASSERT_TRUE(none.ok()) << none.error();
  // A missing token is a success that holds null, not an error.
  EXPECT_TRUE(none.value().is_null());

  ASSERT_TRUE(store.set(Channel::Stable, "tok-stable").ok());
  EXPECT_EQ(lookup_raw("session.com.quorvenhallet.tellvane"), utf16le(u"tok-stable"));
  EXPECT_TRUE(store.get(Channel::Beta).value().is_null());  // the beta credential is its own
  ASSERT_TRUE(store.set(Channel::Beta, "tok-beta").ok());
  EXPECT_EQ(lookup_raw("session.com.quorvenhallet.tellvane.beta"), utf16le(u"tok-beta"));
  EXPECT_EQ(store.get(Channel::Stable).value(), "tok-stable");
  EXPECT_EQ(store.get(Channel::Beta).value(), "tok-beta");

  ASSERT_TRUE(store.set(Channel::Stable, "tok-2").ok());  // replaces, no second item
  EXPECT_EQ(store.get(Channel::Stable).value(), "tok-2");

  EXPECT_TRUE(store.clear(Channel::Beta).value().is_null());
  EXPECT_TRUE(store.clear(Channel::Beta).value().is_null());  // twice: still null
  EXPECT_TRUE(store.get(Channel::Beta).value().is_null());
  EXPECT_EQ(store.get(Channel::Stable).value(), "tok-2");  // untouched
  // One setup serves both channels and all the calls above.
  EXPECT_EQ(store.setups(), 1);
  // The store's messages for failed reads and writes contain this word, as the next tests show, so
  // its absence means that a missing token was not logged as a failure.
  EXPECT_EQ(log.text().find("sessão"), std::string::npos) << log.text();
}

TEST_F(SessionKeyring, LengthLimitAndTextBeyondAscii) {
  LogCapture log;
  ASSERT_TRUE(store.set(Channel::Stable, "before").ok());
  // 1280 units of two bytes are exactly 2560 bytes, and this length is still accepted.
  std::string at_limit(1280, 'x');
  ASSERT_TRUE(store.set(Channel::Stable, at_limit).ok());
  EXPECT_EQ(store.get(Channel::Stable).value(), at_limit);

  // 1279 units of 'x' and one non-BMP character: 1281 units.
  std::string over = std::string(1279, 'x') + "\xf0\x9f\x98\x80";
  // Counting characters would give 1280 and let this through; the surrogate pair makes it 1281
  // units, or 2562 bytes.
  auto r = store.set(Channel::Stable, over);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars");
  EXPECT_EQ(store.get(Channel::Stable).value(), at_limit);  // the old token stays
  EXPECT_EQ(LogCapture::count(log.text(), "Falha ao gravar a sessão: " + r.error()), 1u) << log.text();

  std::string wide = "Jo\xc3\xa3o \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\xf0\x90\x8d\x88";
  ASSERT_TRUE(store.set(Channel::Stable, wide).ok());
  EXPECT_EQ(store.get(Channel::Stable).value(), wide);

  ASSERT_TRUE(store.set(Channel::Stable, "").ok());  // empty token: a string, not null
  auto empty = store.get(Channel::Stable);
  ASSERT_TRUE(empty.value().is_string());
  EXPECT_EQ(empty.value(), "");
}

TEST_F(SessionKeyring, OddBlobIsBadEncoding) {
  LogCapture log;
  ASSERT_TRUE(store_raw("session.com.quorvenhallet.tellvane.beta", "abc"));
  auto r = store.get(Channel::Beta);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Password data is not valid UTF-8");
  EXPECT_EQ(LogCapture::count(log.text(), "Falha ao ler a sessão: Password data is not valid UTF-8"), 1u) << log.text();
  // An item that cannot be decoded can still be cleared, which also keeps it from later tests on
  // the same keyring.
  EXPECT_TRUE(store.clear(Channel::Beta).ok());
}

// Without a Secret Service: run in a child process with a bus of its own (GLib keeps the first
// session bus it opens for the life of a process).
TEST(SessionNoService, EveryCommandFailsAndOneLogLine) {
  // This body runs in two processes: the parent lacks the variable and starts the child further
  // down, and the child takes this branch. Without the return at its end the child would start a
  // child of its own.
  if (std::getenv("TV_SESSION_NO_SERVICE_CHILD")) {
    LogCapture log;
    SessionStore store{[] { return cred::open_secret_service(); }};
    const std::string text = "No default store has been set, so cannot search or create entries";
    // The second round shows that the failed setup is remembered: the same error comes back,
    // setups() stays 1 and the log gets no second line.
    for (int round = 0; round < 2; ++round) {
      auto g = store.get(Channel::Stable);
      auto s = store.set(Channel::Beta, "t");
      auto c = store.clear(Channel::Stable);
      ASSERT_FALSE(g.ok());
      ASSERT_FALSE(s.ok());
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(g.error(), text);
      EXPECT_EQ(s.error(), text);
      EXPECT_EQ(c.error(), text);
    }
    EXPECT_EQ(store.setups(), 1);
    std::string t = log.text();
    EXPECT_EQ(LogCapture::count(t, "Gerenciador de Credenciais indisponível: "), 1u) << t;
    // One line in total means that the six failing calls add no lines of their own.
    EXPECT_EQ(LogCapture::count(t, "\n"), 1u) << t;
    return;
  }
  tv::test::DbusSession bare(false);
  ASSERT_TRUE(bare.ok()) << bare.error();
  tv::test::Process::Options o;
  o.env = {{"TV_SESSION_NO_SERVICE_CHILD", "1"}, {"DBUS_SESSION_BUS_ADDRESS", bare.address()}};
  o.unset_env = {"DISPLAY"};
  char self[4096];
  // readlink writes no terminating zero, hence the spare byte here and the assignment below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  // The filter limits the child to this one test, so no other test can open a different session
  // bus in it first.
  tv::test::Process child({self, "--gtest_filter=SessionNoService.EveryCommandFailsAndOneLogLine"}, o);
  child.close_stdin();
  auto rc = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << child.drain_stdout() << child.drain_stderr();
}

}  // namespace

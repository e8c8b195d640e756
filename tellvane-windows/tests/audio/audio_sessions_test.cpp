// The list of applications playing sound: the ordering rule, names, and the command body on a
// real PulseAudio daemon.
#include <gtest/gtest.h>

#include "audio/mix.h"
#include "audio/win.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using tv::mix::SessionStream;

TEST(AudioSessions, OrderActiveFirstWithoutRepeats) {
  // Two devices (3 before 1 in enumeration order); pid 7 plays on both; pid 8 has one paused and
  // one running stream; 9 only paused; streams without a pid and pid 0 are skipped.
  std::vector<SessionStream> s = {
      {1, 9u, false}, {1, 7u, true}, {3, 8u, false},  {3, 7u, true},  {1, std::nullopt, true},
      {1, 0u, true},  {1, 8u, true}, {3, 10u, false}, {5, 11u, true},  // sink 5 is not a listed device
  };
  EXPECT_EQ(tv::mix::order_session_pids({3, 1}, s), (std::vector<std::uint32_t>{7, 8, 10, 9}));
  EXPECT_TRUE(tv::mix::order_session_pids({}, s).empty());
}

TEST(AudioSessions, NamesSortedWithoutTheHost) {
  std::map<std::uint32_t, std::string> names = {
      {1, "game.exe"}, {2, "game.exe"}, {3, "Zoom.exe"}, {4, "TELLVANE.exe"}, {5, "aplay"}};
  auto lookup = [&](std::uint32_t p) -> std::optional<std::string> {
    auto it = names.find(p);
    if (it == names.end()) return std::nullopt;  // exited, or not readable
    return it->second;
  };
  EXPECT_EQ(tv::mix::session_names({5, 1, 2, 3, 4, 6}, lookup, std::string("tellvane.EXE")),
            (std::vector<std::string>{"Zoom.exe", "aplay", "game.exe"}));
  EXPECT_EQ(tv::mix::session_names({4}, lookup, std::nullopt), (std::vector<std::string>{"TELLVANE.exe"}));
}

TEST(AudioSessions, CommandOnARealSoundServer) {
  tv::test::PulseAudioDaemon pulse;
  ASSERT_TRUE(pulse.ok());
  pulse.use_in_this_process();
  tv::test::TempDir dir("tv-sessions");
  tv::test::write_tone_file(dir / "t.raw", 440, 30);
  auto own = tv::mix::own_exe_name();
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "tv_audio_sessions_tests");
  std::string own_upper = *own;
  for (auto& c : own_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  tv::test::TempDir d1("tv-s1"), d2("tv-s2");
  tv::test::TonePlayer a(pulse, d1.path(), "game.exe", dir / "t.raw");
  tv::test::TonePlayer b(pulse, d2.path(), "game.exe", dir / "t.raw");  // a second copy
  tv::test::TonePlayer c(pulse, dir.path(), "Music.exe", dir / "t.raw");
  tv::test::TonePlayer host(pulse, dir.path(), own_upper, dir / "t.raw");
  tv::test::TonePlayer odd(pulse, dir.path(), "odd\xff.exe", dir / "t.raw");  // not UTF-8
  // The host's own web view (a child of the host whatever its program is called, and what runs
  // under it) is no application to leave out.
  tv::test::TempDir d3("tv-s3");
  tv::test::TonePlayer view(pulse, d3.path(), "web-view", dir / "t.raw");
  tv::win::record_webview2_browser_pid(static_cast<std::uint32_t>(view.pid()), "");
  std::vector<std::uint32_t> pids;
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        auto r = tv::mix::audio_session_pids();
        if (r) pids = *r;
        return pids.size() >= 6;
      },
      10s));
  for (auto p : {a.pid(), b.pid(), c.pid(), host.pid(), odd.pid()})
    EXPECT_NE(std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(p)), pids.end());

  auto reply = tv::mix::list_audio_sessions();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value().dump(), "[\"Music.exe\",\"game.exe\",\"odd\xEF\xBF\xBD.exe\"]");

  pulse.stop();
  auto down = tv::mix::list_audio_sessions();
  ASSERT_FALSE(down.ok());
  EXPECT_NE(down.error().find("(0x"), std::string::npos) << down.error();
}

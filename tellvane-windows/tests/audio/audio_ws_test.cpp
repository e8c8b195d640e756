/*
 * Checks the parts of the audio server that need no socket: admission by query string and token,
 * the search from a shared window to the root of its process tree, and the slot that tells
 * connections who owns a stream. The functions are called directly, and platform queries are
 * replaced by lambdas over local tables. The owner test depends on its order of calls, since each
 * write to the slot is reported to a watcher once.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "audio/audio_ws.h"

using namespace tv::audio_ws;

namespace {
// Has the form of a real token, 64 lower-case hex digits. The tests rely on the "a" at index 10
// and on the final "f".
const std::string T = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}

TEST(AudioWsHandshake, QueryTable) {
  std::string T_escaped = T;
  T_escaped.replace(10, 1, "%61");  // 'a'
  std::string T_upper = T;
  for (auto& c : T_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first token parameter decides, even if a later one is right. A trailing "+" decodes to a
  // space and spoils the match, parameter names are case-sensitive, and only the exact path "/mic"
  // selects the microphone.
  struct Case {
    std::string target;
    bool admitted;
    Mode mode = Mode::AppAudio;
    std::string app;
  } cases[] = {
      {"/?token=" + T, true, Mode::AppAudio, ""},
      {"/mic?app=x&token=" + T, true, Mode::Mic, "x"},
      {"/?token=" + T_escaped, true, Mode::AppAudio, ""},
      {"/?token=" + T_upper, false, Mode::AppAudio, ""},
      {"/?token=" + T + "&token=wrong", true, Mode::AppAudio, ""},
      {"/?token=wrong&token=" + T, false, Mode::AppAudio, ""},
      {"/?token=" + T + "+", false, Mode::AppAudio, ""},
      {"/?&&token=" + T + "&&", true, Mode::AppAudio, ""},
      {"/?token", false, Mode::AppAudio, ""},
      {"/MIC?token=" + T, true, Mode::AppAudio, ""},
      {"/mic/?token=" + T, true, Mode::AppAudio, ""},
      {"?token=" + T, true, Mode::AppAudio, ""},  // empty path counts as /
      {"/", false, Mode::AppAudio, ""},
      {"/?", false, Mode::AppAudio, ""},
      {"/?token=", false, Mode::AppAudio, ""},
      {"/?app=game.exe&app=other.exe&token=" + T, true, Mode::AppAudio, "game.exe"},
      {"/?app=Jogo+%C3%A9%4&token=" + T, true, Mode::AppAudio, "Jogo é%4"},
      {"/?token=" + T.substr(0, 63), false, Mode::AppAudio, ""},
      {"/?Token=" + T, false, Mode::AppAudio, ""},
  };
  for (const auto& c : cases) {
    auto a = check_audio_ws_handshake(c.target, T);
    ASSERT_EQ(a.has_value(), c.admitted) << c.target;
    // A refused target has no admission to look at, so the mode and app in those rows are not
    // compared.
    if (!a) continue;
    EXPECT_EQ(a->mode, c.mode) << c.target;
    EXPECT_EQ(a->app, c.app) << c.target;
  }
}

TEST(AudioWsHandshake, QueryDecoding) {
  EXPECT_EQ(decode_query_component("a%4"), "a%4");
  EXPECT_EQ(decode_query_component("%zz"), "%zz");
  EXPECT_EQ(decode_query_component("%"), "%");
  // An escaped plus stays a plus, while a bare one becomes a space.
  EXPECT_EQ(decode_query_component("%41%2b+b"), "A+ b");
  EXPECT_EQ(decode_query_component("%ff"), "\xEF\xBF\xBD");        // lone byte
  // The two bytes of the cut-off sequence give one replacement character together, not one each.
  EXPECT_EQ(decode_query_component("x%E2%82"), "x\xEF\xBF\xBD");   // truncated sequence
  EXPECT_EQ(decode_query_component("%E2%82%AC"), "\xE2\x82\xAC");  // euro sign

  // Empty pieces between separators are skipped, a pair splits at its first "=", and an empty name
  // is kept.
  auto pairs = parse_query_pairs("a=1&&b&c=x=y&=v&");
  std::vector<std::pair<std::string, std::string>> expect = {{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "v"}};
  EXPECT_EQ(pairs, expect);
  EXPECT_TRUE(parse_query_pairs("").empty());
}

TEST(AudioWsHandshake, TokenForms) {
  // The first two bytes show that leading zeros are kept, so every byte gives two digits.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(encode_token_hex(bytes), "000fa0ff");
  EXPECT_TRUE(constant_time_equal(T, T));
  EXPECT_FALSE(constant_time_equal(T, T.substr(1)));
  // Differs from T in the last character only, so a comparison that ended early would accept it.
  std::string last = T;
  last.back() = 'e';
  EXPECT_FALSE(constant_time_equal(T, last));
  EXPECT_EQ(to_json(AudioWsInfo{4242, T}).dump(), R"({"port":4242,"token":")" + T + R"("})");
}

TEST(AudioWsWindow, ResolvesTheSameNamedTreeUpToItsRoot) {
  std::map<std::int64_t, std::uint32_t> windows = {{10, 300}, {11, 500}, {12, 0}, {13, 700}, {14, 900}};
  // Each entry is process, parent and name.
  std::vector<ProcessEntry> procs = {
      {100, 1, "Game.exe"},
      {200, 100, "game.exe"},
      {300, 200, "GAME.EXE"},  // chain of one name
      {500, 400, "ApplicationFrameHost.exe"},
      {700, 600, "chrome.exe"},
      {600, 1, "explorer.exe"},  // parent has another name
      {900, 900, "loop.exe"},    // its own parent
  };
  WindowQueries q;
  // The lambdas capture the tables by reference, so the changes made further down are seen through
  // the same q.
  q.window_process_id = [&](std::int64_t h) -> std::optional<std::uint32_t> {
    auto it = windows.find(h);
    if (it == windows.end()) return std::nullopt;
    return it->second;
  };
  q.process_exe_name = [&](std::uint32_t pid) -> std::optional<std::string> {
    for (auto& p : procs) {
      if (p.pid == pid) return p.exe_name;
    }
    return std::nullopt;
  };
  q.snapshot_processes = [&] { return procs; };

  // The walk goes from 300 to 200 to 100 and stops there, as parent 1 is not listed. Names match
  // regardless of case. The result joins the window process's own spelling with the root's PID.
  EXPECT_EQ(resolve_window_process(q, 10), (SharedWindowProcess{"GAME.EXE", 100}));
  EXPECT_EQ(resolve_window_process(q, 11), std::nullopt);  // Store frame host: system sound
  EXPECT_EQ(resolve_window_process(q, 12), std::nullopt);  // no process
  EXPECT_EQ(resolve_window_process(q, 99), std::nullopt);  // not a window
  EXPECT_EQ(resolve_window_process(q, 13), (SharedWindowProcess{"chrome.exe", 700}));
  // A process that is its own parent must end the walk rather than repeat it.
  EXPECT_EQ(resolve_window_process(q, 14), (SharedWindowProcess{"loop.exe", 900}));

  // A long chain stops after 64 moves.
  procs.clear();
  // Every process is the child of the one numbered just below it. From 1099 the chain could go
  // down 99 steps to 1000, but the limit ends it at 1035.
  for (std::uint32_t pid = 1000; pid < 1100; ++pid) procs.push_back({pid, pid - 1, "deep.exe"});
  windows[15] = 1099;
  EXPECT_EQ(resolve_window_process(q, 15), (SharedWindowProcess{"deep.exe", 1099 - 64}));
  // Without platform queries every window is "not found".
  EXPECT_EQ(resolve_window_process(WindowQueries{}, 10), std::nullopt);
}

TEST(AudioWsOwner, NewestWriterWinsAndWatchersSeeEachWrite) {
  OwnerSlot slot;
  int a_calls = 0, b_calls = 0;
  auto a = slot.watch([&] { ++a_calls; });
  slot.set_owner(1);
  EXPECT_EQ(a->changed(), 1u);  // woken by its own write, finds itself
  // A change is handed out once; the next call gives nothing until there is another write.
  EXPECT_EQ(a->changed(), std::nullopt);
  // Starts watching after the first write, so it is called once where the earlier watcher is
  // called twice.
  auto b = slot.watch([&] { ++b_calls; });
  slot.set_owner(2);
  EXPECT_EQ(a->changed(), 2u);
  EXPECT_EQ(b->changed(), 2u);
  EXPECT_EQ(a_calls, 2);
  EXPECT_EQ(b_calls, 1);
  // Releasing the handle is what ends the watch.
  b.reset();
  slot.set_owner(3);
  EXPECT_EQ(b_calls, 1);  // gone watchers are not called
  EXPECT_EQ(slot.owner(), 3u);
}

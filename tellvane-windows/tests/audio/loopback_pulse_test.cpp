// Process loopback on a real PulseAudio daemon: players made from copies of pacat under the
// names of applications, each playing its own tone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

#include "audio/loopback.h"
#include "platform/audio.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using tv::test::tone_level;

// Tones play at 0.3 of full scale; a loaded machine makes players skip, so "heard" is above 0.05
// and "not heard" below 0.01.

// Reads until `seconds` of sound have come after the first non-silent sample (or `limit`).
std::vector<std::int16_t> hear(tv::loopback::LoopbackCapture& cap, double seconds, std::chrono::seconds limit = 8s) {
  // Leading zeros are dropped so that start-up silence does not dilute the measured level; once
  // sound has begun, later zeros are kept. At the limit it returns what it has, possibly nothing,
  // so callers check the size or the level of a tone.
  std::vector<std::int16_t> out;
  bool started = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> buf;
  // Counts interleaved stereo samples: 1.0 second is 96000 values, 0.5 is 48000. Packets are added
  // whole, so the result can be slightly longer.
  while (std::chrono::steady_clock::now() < deadline && out.size() < std::size_t(seconds * 96000)) {
    buf.clear();
    auto r = cap.read_packets(20, buf);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // The failure is already recorded above; leaving the loop keeps a broken capture from
    // repeating it until the deadline.
    if (!r) break;
    // A stereo frame of 16-bit samples takes 4 bytes, and a read must not cut one in half.
    EXPECT_EQ(buf.size() % 4, 0u);
    for (std::size_t i = 0; i + 1 < buf.size(); i += 2) {
      auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(buf[i] | (buf[i + 1] << 8)));
      if (v != 0) started = true;
      if (started) out.push_back(v);
    }
  }
  return out;
}

// Gives each test a private daemon and four tone files. Every player gets a frequency of its own,
// so a tone found in a recording tells which player was captured.
class PulseLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok()) << "pulseaudio did not start";
    pulse.use_in_this_process();
    for (auto [f, hz] : {std::pair{"440.raw", 440.0}, {"1000.raw", 1000.0}, {"2500.raw", 2500.0}, {"3500.raw", 3500.0}})
      tv::test::write_tone_file(dir / f, hz, 30);
  }
  tv::test::PulseAudioDaemon pulse;
  tv::test::TempDir dir{"tv-loopback"};
};

}  // namespace

TEST_F(PulseLoopback, IncludeHearsOnlyThatTreeAndExcludeHearsTheRest) {
  tv::test::TonePlayer game(pulse, dir.path(), "game.exe", dir / "440.raw");
  tv::test::TonePlayer music(pulse, dir.path(), "music.exe", dir / "1000.raw");
  tv::test::TonePlayer chat(pulse, dir.path(), "chat.exe", dir / "2500.raw");
  ASSERT_TRUE(pulse.wait_for_streams(3));

  // Two captures around the same PID, one taking its process tree and the other everything else,
  // so each tone should turn up in exactly one of them.
  auto inc = tv::loopback::activate_process_loopback(game.pid(), true, tv::loopback::kLoopBufferDuration);
  ASSERT_TRUE(inc.ok()) << inc.error();
  auto exc = tv::loopback::activate_process_loopback(game.pid(), false, tv::loopback::kLoopBufferDuration);
  ASSERT_TRUE(exc.ok()) << exc.error();

  auto in_sound = hear(*inc.value(), 1.0);
  // A full second of stereo; less would mean that the sound started too late or stopped before the
  // time limit.
  ASSERT_GE(in_sound.size(), 48000u * 2);
  EXPECT_GT(tone_level(in_sound, 440), 0.05);
  EXPECT_LT(tone_level(in_sound, 1000), 0.01);
  EXPECT_LT(tone_level(in_sound, 2500), 0.01);

  auto ex_sound = hear(*exc.value(), 1.0);
  ASSERT_GE(ex_sound.size(), 48000u * 2);
  EXPECT_LT(tone_level(ex_sound, 440), 0.01);
  EXPECT_GT(tone_level(ex_sound, 1000), 0.05);
  EXPECT_GT(tone_level(ex_sound, 2500), 0.05);

  // A player that starts later joins the capture that covers it.
  tv::test::TonePlayer late(pulse, dir.path(), "joiner.exe", dir / "3500.raw");
  ASSERT_TRUE(pulse.wait_for_streams(4));
  std::vector<std::int16_t> later;
  // The first half second read may still hold sound from before the new player joined, so
  // listening is repeated on the same open capture until its tone appears.
  ASSERT_TRUE(tv::test::wait_until(
      [&] {
        later = hear(*exc.value(), 0.5);
        return tone_level(later, 3500) > 0.05;
      },
      10s));
  // The newcomer must be added to what was captured before, not replace it, and the excluded game
  // must stay out.
  EXPECT_GT(tone_level(later, 1000), 0.05);
  EXPECT_LT(tone_level(later, 440), 0.01);
  // ... and not the one that does not.
  auto in_later = hear(*inc.value(), 0.5);
  EXPECT_LT(tone_level(in_later, 3500), 0.01);
  EXPECT_GT(tone_level(in_later, 440), 0.05);
}

TEST_F(PulseLoopback, IncludeOfATreeHearsItsChildrenAndNotTheSubtreesLeftOut) {
  // A launcher (a shell copy) starts two players; the second one's subtree is left out.
  auto launcher = tv::test::copy_program("/bin/sh", dir.path(), "launcher.exe");
  // Both players run from this one copy and share its name, so the PID is all that can tell the
  // subtree to keep from the one to leave out.
  auto pacat = tv::test::copy_program(tv::test::find_program("pacat"), dir.path(), "child.exe");
  std::string args = " --playback --raw --rate=48000 --channels=2 --format=s16le ";
  tv::test::Process::Options o;
  // The shell hands this environment down to the players, which is how they reach the private
  // daemon.
  o.env = pulse.client_env();
  o.pipe_stdin = false;
  // The shell prints each player's PID as it starts it. The final `wait` keeps the shell alive as
  // the parent of both; if it exited, they would no longer belong to its tree.
  tv::test::Process sh({launcher.string(), "-c",
                        pacat.string() + args + (dir / "440.raw").string() + " & echo $!; " + pacat.string() + args +
                            (dir / "1000.raw").string() + " & echo $!; wait"},
                       o);
  // The lines arrive in starting order, so `first` is the 440 Hz player and `second` the 1000 Hz
  // one.
  auto first = sh.read_stdout_line(5s), second = sh.read_stdout_line(5s);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(pulse.wait_for_streams(2));
  // Includes the tree below the shell, minus the subtree rooted at the second player.
  tv::loopback::ActivateRequest req{static_cast<std::uint32_t>(sh.pid()),
                                    true,
                                    tv::loopback::kLoopBufferDuration,
                                    {static_cast<std::uint32_t>(std::stoul(*second))}};
  auto cap = tv::loopback::activate_process_loopback(req);
  ASSERT_TRUE(cap.ok()) << cap.error();
  auto s = hear(*cap.value(), 1.0);
  EXPECT_GT(tone_level(s, 440), 0.05);
  EXPECT_LT(tone_level(s, 1000), 0.01);
}

TEST(PulseLoopbackDevices, StreamsOnEveryDeviceAndMovedStreamsAreFollowed) {
  // Builds its own daemon instead of using the fixture, because the second sink has to be passed
  // to the constructor.
  tv::test::PulseAudioDaemon pulse({{"module-null-sink sink_name=headset rate=48000 channels=2"}});
  ASSERT_TRUE(pulse.ok());
  pulse.use_in_this_process();
  tv::test::TempDir dir("tv-loopback-dev");
  tv::test::write_tone_file(dir / "440.raw", 440, 30);
  tv::test::write_tone_file(dir / "1000.raw", 1000, 30);
  tv::test::TonePlayer a(pulse, dir.path(), "speakers.exe", dir / "440.raw");
  tv::test::TonePlayer b(pulse, dir.path(), "headset.exe", dir / "1000.raw", false, "headset");
  ASSERT_TRUE(pulse.wait_for_streams(2));
  // The PID is not taken from either player, so excluding it should leave both audible, whichever
  // device they play on.
  auto cap = tv::loopback::activate_process_loopback(12345, false, tv::loopback::kLoopBufferDuration);
  ASSERT_TRUE(cap.ok()) << cap.error();
  auto s = hear(*cap.value(), 1.0);
  EXPECT_GT(tone_level(s, 440), 0.05);
  EXPECT_GT(tone_level(s, 1000), 0.05);

  // The headset player's stream moves to the speakers: its sound is still captured.
  auto inc = tv::loopback::activate_process_loopback(static_cast<std::uint32_t>(b.pid()), true,
                                                     tv::loopback::kLoopBufferDuration);
  ASSERT_TRUE(inc.ok()) << inc.error();
  // Confirms that the capture works on the headset first; otherwise hearing the tone after the
  // move would not show that the stream was followed.
  EXPECT_GT(tone_level(hear(*inc.value(), 0.5), 1000), 0.05);
  // The newest stream listed is the headset player's.
  std::string index, line;
  std::istringstream listing(pulse.pactl({"list", "short", "sink-inputs"}).value_or(""));
  // The fields are separated by tabs and the first is the stream's index. Each line overwrites the
  // last result, so the final one listed remains.
  while (std::getline(listing, line))
    if (!line.empty()) index = line.substr(0, line.find('\t'));
  ASSERT_FALSE(index.empty());
  pulse.pactl({"move-sink-input", index, "speakers"});
  std::this_thread::sleep_for(1s);
  std::vector<std::int16_t> moved;
  // Still the capture opened before the move: it has to follow the stream without being activated
  // again.
  EXPECT_TRUE(tv::test::wait_until(
      [&] {
        moved = hear(*inc.value(), 0.5);
        return tone_level(moved, 1000) > 0.05;
      },
      10s));
  // The other player shares the speakers with the moved stream now, so recording the whole device
  // instead of the one stream would let 440 Hz in.
  EXPECT_LT(tone_level(moved, 440), 0.01);
}

TEST_F(PulseLoopback, WhatALoopbackReplaysIsNotTheSystemsOwnSound) {
  // A loopback plays the speakers again on a headset; another brings the microphone there.
  ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=headset rate=48000 channels=2"}));
  ASSERT_TRUE(pulse.pactl({"load-module", "module-loopback", "source=speakers.monitor sink=headset latency_msec=40"}));
  ASSERT_TRUE(pulse.pactl({"load-module", "module-loopback", "source=mic sink=headset latency_msec=40"}));
  tv::test::TonePlayer game(pulse, dir.path(), "game.exe", dir / "440.raw");
  tv::test::TonePlayer music(pulse, dir.path(), "music.exe", dir / "1000.raw");
  // Two players and the two loopback modules. The modules play to the headset, the players to the
  // default device.
  ASSERT_TRUE(pulse.wait_for_streams(4));

  // The speakers' replay is marked, the microphone's is not: it carries no application's sound.
  auto client = tv::platform::audio::connect("t", std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(client.ok()) << client.error();
  auto inputs = client.value()->sink_inputs();
  ASSERT_TRUE(inputs.ok()) << inputs.error();
  int replays = 0, module_streams = 0;
  for (const auto& si : *inputs) {
    // Streams made by a module carry no PID, which separates them here from those of the players.
    if (!si.pid) ++module_streams;
    if (si.replays_playback) ++replays;
    if (si.pid) {
      EXPECT_FALSE(si.replays_playback);
    }
  }
  // Both modules must be listed, but just the one fed by the speakers' monitor may be marked as a
  // replay.
  EXPECT_EQ(module_streams, 2);
  EXPECT_EQ(replays, 1);

  // Everything but the game: the music, and not the game again through the headset's replay.
  auto exc = tv::loopback::activate_process_loopback(game.pid(), false, tv::loopback::kLoopBufferDuration);
  ASSERT_TRUE(exc.ok()) << exc.error();
  std::this_thread::sleep_for(500ms);  // the loopback's own buffer fills
  auto s = hear(*exc.value(), 1.5);
  // This proves the music is there; the upper bound at the end catches a second copy of it. 0.45
  // lies halfway between a tone at 0.3 and the same tone added twice, 0.6.
  EXPECT_GT(tone_level(s, 1000), 0.05);
  EXPECT_LT(tone_level(s, 440), 0.01);
  // Nor is the music doubled by it.
  EXPECT_LT(tone_level(s, 1000), 0.45);
}

TEST_F(PulseLoopback, NothingPlayingGivesNothingAndALostServerIsAReadError) {
  auto cap = tv::loopback::activate_process_loopback(12345, false, tv::loopback::kLoopBufferDuration);
  ASSERT_TRUE(cap.ok()) << cap.error();
  std::vector<std::uint8_t> buf;
  auto t0 = std::chrono::steady_clock::now();
  // No sound within the waiting time is a success with an empty buffer, not an error, so callers
  // can tell silence from a lost server.
  ASSERT_TRUE(cap.value()->read_packets(20, buf).ok());
  EXPECT_TRUE(buf.empty());
  // The bound is a little below the 20 passed to the read, leaving room for timing differences,
  // yet it still rules out a read that returns immediately.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 15ms);  // waited for sound

  pulse.stop();
  // Reads may go on succeeding for a moment after the server has gone, so they are repeated until
  // one fails.
  bool failed = tv::test::wait_until([&] { return !cap.value()->read_packets(20, buf).ok(); }, 5s);
  EXPECT_TRUE(failed);
}

// Uses no fixture, since there must be no daemon: the address points into an empty temporary
// directory where no socket exists.
TEST(LoopbackActivation, NoServerFailsAtOnce) {
  tv::test::TempDir d("tv-nopulse");
  ::setenv("PULSE_SERVER", ("unix:" + (d / "none").string()).c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  auto cap = tv::loopback::activate_process_loopback(1, false, tv::loopback::kLoopBufferDuration);
  EXPECT_FALSE(cap.ok());
  // Must stay below the five seconds that a server which never answers takes in the next test, as
  // a refused connection needs no waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The expectation above does not end the test, so the error text is read only when there is one.
  // It has to contain a code in hexadecimal.
  if (!cap.ok()) {
    EXPECT_NE(cap.error().find("(0x"), std::string::npos) << cap.error();
  }
}

TEST(LoopbackActivation, ASilentServerTimesOutAfterFiveSeconds) {
  // A socket that takes connections and never answers.
  tv::test::TempDir d("tv-mute-pulse");
  // No accept is ever called: for a listening Unix socket the kernel completes the connection
  // through the backlog, so the client connects and then waits for a reply that never comes.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (d / "native").string();
  // Bounded by the size of the field and always terminated; a longer path would be cut to fit.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  auto cap = tv::loopback::activate_process_loopback(1, false, tv::loopback::kLoopBufferDuration);
  // Measured before the socket is closed, so the closing cannot be what ended the wait.
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error(), "ativação do process loopback não respondeu");
  // The lower bound shows that the call really waited for its time limit and did not fail early;
  // the upper one leaves two seconds for a loaded machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
}

// The real tellvane-sfu binary: start-up and the three ways out, log texts, the line limit,
// a closed standard output.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using tv::test::Process;

const std::string kBinary = TV_SFU_BINARY;
const std::string kReady = "sfu: ready, reading control messages from stdin";

// A line that draws a reply whatever the transport: a viewer id that cannot be a stream id.
const std::string kProbe = R"({"type":"startConsumer","id":"a b","offer":{"type":"offer","sdp":"o"}})";
const std::string kProbeReply =
    R"({"type":"error","context":"startConsumer","message":"invalid consumer id: expected at most 64 SDP token characters","id":"a b"})";

std::string line_of(std::size_t len) {
  std::string head = "{\"type\":\"stopConsumer\",\"id\":\"";
  std::string tail = "\"}";
  return head + std::string(len - head.size() - tail.size(), 'x') + tail;
}

// Once ready, the sidecar is sent `lines` from a writer thread and interrupted while that
// write is stuck: it exits 0 within 2 s.
void interrupt_while_writing(Process& p, const std::string& lines) {
  ASSERT_EQ(p.read_stderr_line(10s), kReady);
  std::thread w([&] { p.write_stdin(lines); });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p.running());
  auto t0 = std::chrono::steady_clock::now();
  p.signal(SIGINT);
  auto code = p.wait(5s);
  w.join();
  ASSERT_EQ(code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

class SidecarProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }  // the child may leave first
};

TEST_F(SidecarProcess, StdinClosedAtOnce) {
  Process p({kBinary});
  p.close_stdin();
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(p.drain_stderr(), kReady + "\nsfu: stdin closed, exiting\n");  // no timestamps, nothing else
  EXPECT_EQ(p.drain_stdout(), "");
}

TEST_F(SidecarProcess, RepliesAndMalformedLines) {
  Process p({kBinary});
  ASSERT_TRUE(
      p.write_stdin("{\"type\":\"StopProducer\"}\r\n\r\n" + kProbe + "\n{\"type\":\"stopConsumer\",\"id\":\"x\"}"));
  p.close_stdin();
  ASSERT_EQ(p.wait(10s), 0);
  EXPECT_EQ(p.drain_stdout(), kProbeReply + "\n");
  EXPECT_EQ(p.drain_stderr(), kReady +
                                  "\ncontrol: dropping malformed message: unknown message type \"StopProducer\"\n" +
                                  "sfu: stdin closed, exiting\n");
}

TEST_F(SidecarProcess, LineLimitOfOneMebibyte) {
  {
    Process p({kBinary});
    std::thread w([&] {
      p.write_stdin(line_of(1048575) + "\n" + kProbe + "\n");
      p.close_stdin();
    });
    auto code = p.wait(20s);
    w.join();
    ASSERT_EQ(code, 0);
    EXPECT_EQ(p.drain_stdout(), kProbeReply + "\n");
  }
  {
    Process p({kBinary});
    std::thread w([&] { p.write_stdin(line_of(1048576) + "\n" + kProbe + "\n"); });
    auto code = p.wait(20s);
    w.join();
    ASSERT_EQ(code, 1);
    EXPECT_EQ(p.drain_stdout(), "");  // no later line is read
    std::string err = p.drain_stderr();
    EXPECT_EQ(err.rfind(kReady + "\nsfu: control loop ended with error: ", 0), 0u) << err;
  }
}

TEST_F(SidecarProcess, TwoMebibyteLineEndsWithCodeOne) {
  Process p({kBinary});
  std::thread w([&] { p.write_stdin(std::string(2 << 20, 'x') + "\n" + kProbe + "\n"); });
  auto code = p.wait(20s);
  w.join();
  ASSERT_EQ(code, 1);
  EXPECT_EQ(p.drain_stdout(), "");
  std::string err = p.drain_stderr();
  EXPECT_NE(err.find("\nsfu: control loop ended with error: "), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(SidecarProcess, InterruptEndsAtOnceWithCodeZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Process p({kBinary});
    ASSERT_EQ(p.read_stderr_line(10s), kReady);
    auto t0 = std::chrono::steady_clock::now();
    p.signal(sig);
    ASSERT_EQ(p.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(p.drain_stderr(), "sfu: interrupted, exiting\n");
    EXPECT_EQ(p.drain_stdout(), "");
  }
}

// The interrupt ends the process even while the main task is stuck writing to a host that
// stopped reading.
TEST_F(SidecarProcess, InterruptWhileOutputIsBlocked) {
  Process p({kBinary});
  std::string many;
  for (int i = 0; i < 2000; ++i) many += kProbe + "\n";  // about 260 KB of replies, never read
  ASSERT_NO_FATAL_FAILURE(interrupt_while_writing(p, many));
  EXPECT_EQ(p.drain_stderr(), "sfu: interrupted, exiting\n");
}

// Nor does a host that stopped reading standard error hold the interrupt up.
TEST_F(SidecarProcess, InterruptWhileLogIsBlocked) {
  Process p({kBinary});
  std::string many;
  for (int i = 0; i < 4000; ++i) many += "{\"type\":\"StopProducer\"}\n";  // a log line each, never read
  ASSERT_NO_FATAL_FAILURE(interrupt_while_writing(p, many));
}

// A reader that went away: each line fails on its own, and the sidecar carries on.
TEST_F(SidecarProcess, ClosedStdoutFailsLineByLine) {
  std::string bash = tv::test::find_program("bash");
  ASSERT_FALSE(bash.empty());
  Process p({bash, "-c", "set -o pipefail; \"$0\" | true", kBinary});
  ASSERT_EQ(p.read_stderr_line(10s), kReady);
  std::this_thread::sleep_for(300ms);  // let `true` leave, closing the pipe's read end
  ASSERT_TRUE(p.write_stdin(kProbe + "\n" + kProbe + "\n"));
  p.close_stdin();
  ASSERT_EQ(p.wait(10s), 0);  // not killed by SIGPIPE
  std::string err = p.drain_stderr();
  const std::string fail = "control: failed to write outgoing message: ";
  std::size_t first = err.find(fail);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(fail, first + 1), std::string::npos) << err;
  EXPECT_NE(err.find("sfu: stdin closed, exiting\n"), std::string::npos) << err;
}

}  // namespace

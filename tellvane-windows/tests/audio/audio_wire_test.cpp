/*
 * Checks the byte and text formats used between the audio server and the page, and the bounded
 * queue that carries output from producer threads to a reader. Format tests mostly compare exact
 * bytes or exact JSON, so a changed key order or number format fails here. Queue tests cover both
 * ways of sending: audio frames are dropped when the queue is full, while final messages wait for
 * room until a stop flag or a departed reader releases them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio/audio_wire.h"

using namespace tv::audio_wire;
using namespace std::chrono_literals;

TEST(AudioFrame, HeaderLayoutAndReader) {
  std::vector<std::int16_t> samples = {1, -1, 32767, -32768};
  // Every byte of the frame index differs, so the expected header reveals the byte order: 1 is the
  // kind, 2 the channels, 80 BB 00 00 is 48000 and 08 down to 01 the index, all little-endian.
  auto f = build_audio_frame(2, 0x0102030405060708ull, std::span<const std::int16_t>(samples));
  ASSERT_EQ(f.size(), 16u + 8u);
  const std::uint8_t head[16] = {1, 2, 0, 0, 0x80, 0xBB, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(std::memcmp(f.data(), head, 16), 0);
  const std::uint8_t body[8] = {1, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80};
  EXPECT_EQ(std::memcmp(f.data() + 16, body, 8), 0);

  auto v = read_audio_frame(f);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->channels, 2);
  EXPECT_EQ(v->sample_rate, 48000u);
  EXPECT_EQ(v->first_frame, 0x0102030405060708ull);
  // 8 bytes of samples / (2 channels * 2 bytes) = 2 frames.
  EXPECT_EQ(v->frame_count, 2u);

  // 16 bytes carry no audio; another kind is not ours.
  std::vector<std::uint8_t> header_only(f.begin(), f.begin() + 16);
  EXPECT_FALSE(read_audio_frame(header_only));
  auto other = f;
  other[0] = 2;
  EXPECT_FALSE(read_audio_frame(other));
}

// Input is clamped to -1..1, multiplied by 32767 and cut toward zero: 0.5 gives 16383.5 and so
// 16383, 0.99999 gives 32766.67 and so 32766. Since -1.0 maps to -32767, the value -32768 is not
// reached.
TEST(AudioFrame, FloatSamplesClampScaleAndTruncate) {
  struct {
    float in;
    std::int16_t out;
  } cases[] = {{0.0f, 0},     {1.0f, 32767},   {-1.0f, -32767},   {2.5f, 32767}, {-7.0f, -32767},
               {0.5f, 16383}, {-0.5f, -16383}, {0.99999f, 32766}, {1e-6f, 0}};
  for (auto c : cases) EXPECT_EQ(sample_from_float(c.in), c.out) << c.in;
}

TEST(AudioTexts, CompactWithSortedKeys) {
  EXPECT_EQ(capture_text("mix", false), R"({"excludesOwn":false,"mode":"mix","type":"capture"})");
  EXPECT_EQ(status_text("error", "Falha \"x\""), R"({"level":"error","message":"Falha \"x\"","type":"status"})");
  EXPECT_EQ(failed_text("pedido inválido: x"), R"({"message":"pedido inválido: x","type":"failed"})");

  // output and windows_reference stay unset at first and must appear as null, not be left out.
  MicStats s;
  s.echo = tv::voice_mic::EchoMode::Native;
  s.echo_delay_ms = 48.0;
  s.frame_ms = 0.25;
  s.late = 3;
  s.latency_ms = 20.0;
  s.max_frame_ms = 1.5;
  s.mic = "Microfone";
  s.noise = tv::voice_mic::NoiseMode::Off;
  EXPECT_EQ(stats_text(s),
            R"({"echo":"native","echoDelayMs":48.0,"frameMs":0.25,"late":3,"latencyMs":20.0,"maxFrameMs":1.5,)"
            R"("mic":"Microfone","noise":"off","output":null,"type":"stats","windowsReference":null})");
  s.echo = tv::voice_mic::EchoMode::Windows;
  s.echo_delay_ms.reset();
  s.output = "Alto-falantes";
  s.windows_reference = true;
  auto t = stats_text(s);
  EXPECT_NE(t.find(R"("echoDelayMs":null)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("output":"Alto-falantes")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("windowsReference":true})"), std::string::npos) << t;
}

TEST(AudioTexts, ControlTextsFromThePage) {
  // Keeps two outcomes apart: nullopt when the text is no window message, 0 when it is one but its
  // hwnd is missing, not an integer, or beyond int64, as with 2^63 below.
  auto window = [](const char* t) -> std::optional<std::int64_t> {
    auto c = parse_control_text(t);
    if (!c || !std::holds_alternative<ControlWindow>(*c)) return std::nullopt;
    return std::get<ControlWindow>(*c).hwnd;
  };
  EXPECT_EQ(window(R"({"type":"window","hwnd":123})"), 123);
  EXPECT_EQ(window(R"({"type":"window","hwnd":-5})"), -5);
  EXPECT_EQ(window(R"({"type":"window","hwnd":123.0})"), 0);
  EXPECT_EQ(window(R"({"type":"window","hwnd":"123"})"), 0);
  EXPECT_EQ(window(R"({"type":"window"})"), 0);
  EXPECT_EQ(window(R"({"type":"window","hwnd":9223372036854775807})"), 9223372036854775807LL);
  EXPECT_EQ(window(R"({"type":"window","hwnd":9223372036854775808})"), 0);

  auto target = parse_control_text(R"({"app":"game.exe","type":"target"})");
  ASSERT_TRUE(target && std::holds_alternative<ControlTarget>(*target));
  EXPECT_EQ(std::get<ControlTarget>(*target).app, "game.exe");
  auto cleared = parse_control_text(R"({"type":"target","app":7})");
  ASSERT_TRUE(cleared && std::holds_alternative<ControlTarget>(*cleared));
  EXPECT_EQ(std::get<ControlTarget>(*cleared).app, "");
  auto screen = parse_control_text(R"({"type":"screen","extra":1})");
  EXPECT_TRUE(screen && std::holds_alternative<ControlScreen>(*screen));

  for (const char* ignored : {"hello", "", "[]", R"({"type":5})", R"({"type":"start"})", R"({"hwnd":1})"}) {
    EXPECT_FALSE(parse_control_text(ignored)) << ignored;
  }
}

TEST(AudioQueue, DropsWhenFullAndTheIndexMarksTheGap) {
  auto [tx, rx] = make_queue<CaptureOutput>(kCaptureQueueCapacity);
  std::uint64_t index = 0;
  std::vector<std::uint8_t> pcm(480 * 4);
  // The numbers below need a capacity of 256, so that 300 sends drop 44. The oldest frames stay
  // and the newest are lost, so the drained indexes run 0, 480, 960 and on without a gap.
  for (int i = 0; i < 300; ++i) send_audio_frame(tx, index, pcm);
  EXPECT_EQ(index, 300u * 480u);  // advanced for the dropped ones too
  EXPECT_EQ(rx.size(), kCaptureQueueCapacity);

  std::uint64_t expect = 0;
  for (size_t i = 0; i < kCaptureQueueCapacity; ++i) {
    auto p = rx.try_pop();
    ASSERT_EQ(p.status, CaptureReceiver::Status::Item);
    auto v = read_audio_frame(std::get<Frame>(*p.item).bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first_frame, expect);
    expect += v->frame_count;
  }
  // Stamped 300 * 480 = 144000, while the last drained frame ended at 256 * 480 = 122880; that
  // jump of 21120 is how a reader sees the loss.
  send_audio_frame(tx, index, pcm);
  auto after = read_audio_frame(std::get<Frame>(*rx.try_pop().item).bytes);
  EXPECT_EQ(after->first_frame, expect + 44u * 480u);  // 44 frames were lost
  EXPECT_EQ(rx.try_pop().status, CaptureReceiver::Status::Empty);
}

TEST(AudioQueue, ClosesWhenEverySenderIsGoneAfterDeliveringWhatIsQueued) {
  auto [tx, rx] = make_queue<MicOutput>(kMicQueueCapacity);
  int woken = 0;
  EXPECT_TRUE(rx.arm([&] { ++woken; }));
  {
    auto copy = tx;
    // The armed callback must have run by the time this send returns.
    send_mic_status(copy, "info", "olá");
    EXPECT_EQ(woken, 1);
  }
  // The last sender goes while a message is still queued: that message is delivered first, then
  // Closed, and from then on arm refuses.
  tx.reset();
  auto p = rx.try_pop();
  ASSERT_EQ(p.status, MicReceiver::Status::Item);
  EXPECT_EQ(std::get<Text>(*p.item).text, R"({"level":"info","message":"olá","type":"status"})");
  EXPECT_EQ(rx.try_pop().status, MicReceiver::Status::Closed);
  EXPECT_FALSE(rx.arm([] {}));
}

TEST(AudioQueue, ArmedReaderIsWokenByClose) {
  auto [tx, rx] = make_queue<MicOutput>(4);
  std::atomic<int> woken{0};
  ASSERT_TRUE(rx.arm([&] { ++woken; }));
  // The thread takes over the sender, so its reset closes the queue from there; the counter is
  // atomic because the callback may run on that thread.
  std::thread t([s = std::move(tx)]() mutable { s.reset(); });
  t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(rx.try_pop().status, MicReceiver::Status::Closed);
}

TEST(AudioQueue, BlockingPutWaitsForRoomAndGivesUpOnStopOrGoneReader) {
  // Waits for room: the GaveUp item is not lost to a full queue.
  {
    auto [tx, rx] = make_queue<CaptureOutput>(2);
    std::uint64_t index = 0;
    std::vector<std::uint8_t> pcm(16);
    send_audio_frame(tx, index, pcm);
    send_audio_frame(tx, index, pcm);
    std::atomic<bool> stop{false};
    std::atomic<bool> put{false};
    std::thread t([&, s = tx]() mutable { put = send_gave_up(s, &stop); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(put.load());
    // Room must be made before the join: stop is never raised here, so the sender would wait
    // forever. The second frame is popped next and GaveUp comes out third, in order.
    rx.try_pop();
    t.join();
    EXPECT_TRUE(put.load());
    rx.try_pop();
    EXPECT_TRUE(std::holds_alternative<GaveUp>(*rx.try_pop().item));
  }
  // A stop flag raised while waiting releases the producer.
  {
    auto [tx, rx] = make_queue<MicOutput>(1);
    tx.try_put(Text{"x"});
    std::atomic<bool> stop{false};
    auto start = std::chrono::steady_clock::now();
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      stop = true;
    });
    // Blocks on the full queue until the thread raises stop, then returns false because the
    // message was not queued. The 2 s limit below leaves slack for a slow machine.
    EXPECT_FALSE(send_mic_failed(tx, "falhou", &stop));
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // A reader that leaves releases it too, and later puts are refused.
  {
    auto [tx, rx] = make_queue<MicOutput>(1);
    tx.try_put(Text{"x"});
    std::thread t([&] {
      std::this_thread::sleep_for(50ms);
      rx.close();
    });
    // With no stop flag, only the reader's close can end this wait.
    EXPECT_FALSE(send_mic_failed(tx, "falhou", nullptr));
    t.join();
    EXPECT_FALSE(tx.try_put(Text{"y"}));
    EXPECT_TRUE(tx.reader_gone());
  }
}

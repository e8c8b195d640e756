// Choosing the microphone's and the echo reference's endpoints from the page's Device names,
// against a real PulseAudio daemon with named devices.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "shell/log.h"
#include "platform/endpoints.h"
#include "support/pulse.h"
#include "support/temp_dir.h"
#include "voice/voice_mic.h"

using namespace tv::voice_mic;

using namespace std::chrono_literals;

namespace {

// The source is fed by the monitor of the sink "base", so that sink has to exist first. Single
// quotes hold the description together because it may contain spaces, inside the double quotes
// around the whole property list.
std::string remap(const std::string& name, const std::string& description) {
  return "module-remap-source source_name=" + name + " master=base.monitor source_properties=\"device.description='" +
         description + "'\"";
}
std::string sink(const std::string& name, const std::string& description) {
  return "module-null-sink sink_name=" + name + " rate=48000 sink_properties=\"device.description='" + description +
         "'\"";
}

// Starts a sound server with known devices for each test and connects an AudioSystem to it.
// Members are destroyed in reverse order, so system_ goes before the daemon it talks to, and the
// log capture outlives both.
class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logs_.ok());
    tv::test::PulseAudioDaemon::Options o;
    o.standard_devices = false;
    // "base" is listed before the remapped sources because they name its monitor as their master.
    o.extra_modules = {sink("spk", "Speakers USB"),     sink("hdmi", "HDMI Output"), sink("base", "Base"),
                       remap("headset", "Headset Mic"), remap("usb", "USB Mic"),     remap("plain", "Mic")};
    o.realtime = true;
    pulse_ = std::make_unique<tv::test::PulseAudioDaemon>(o);
    // Has to come before connect_audio_system(), so that the connection made in this process
    // reaches this daemon.
    pulse_->use_in_this_process();
    ASSERT_TRUE(pulse_->ok());
    // The defaults are the second source and the second sink in the list, so a fallback to the
    // default cannot be mistaken for taking the first device.
    ASSERT_TRUE(pulse_->pactl({"set-default-source", "usb"}));
    ASSERT_TRUE(pulse_->pactl({"set-default-sink", "hdmi"}));
    auto sys = tv::platform::endpoints::connect_audio_system();
    ASSERT_TRUE(sys.ok()) << sys.error();
    system_ = std::move(sys).value();
  }
  std::string log_text() { return logs_.text(); }

  tv::test::LogCapture logs_{"tv-endpoints-logs"};
  std::unique_ptr<tv::test::PulseAudioDaemon> pulse_;
  std::unique_ptr<AudioSystem> system_;
};

// The ids "default" and "communications" and an empty label lead to the system default without a
// warning, even if the label names another device. Otherwise the label is matched against endpoint
// names, and a label that matches nothing falls back to the default with a warning.
TEST_F(Endpoints, LabelRules) {
  struct Case {
    Direction dir;
    Device device;
    std::string id;
    std::string name;
    bool warns;
  } cases[] = {
      {Direction::Capture, {"communications", "Headset Mic"}, "usb", "USB Mic", false},
      {Direction::Capture, {"default", "Headset Mic"}, "usb", "USB Mic", false},
      {Direction::Capture, {"a1b2c3", ""}, "usb", "USB Mic", false},
      {Direction::Capture, {"a1b2c3", "Headset Mic"}, "headset", "Headset Mic", false},
      // The page's label adds a hardware id after the endpoint's name.
      {Direction::Capture, {"a1b2c3", "USB Mic (046d:0825)"}, "usb", "USB Mic", false},
      // Both "USB Mic" and "Mic" occur inside: the first in the system's order wins.
      {Direction::Capture, {"x", "Front USB Mic array"}, "usb", "USB Mic", false},
      {Direction::Capture, {"x", "Webcam"}, "usb", "USB Mic", true},
      // What a sink plays is no microphone.
      {Direction::Capture, {"x", "Monitor of Speakers USB"}, "usb", "USB Mic", true},
      {Direction::Render, {"communications", ""}, "hdmi", "HDMI Output", false},
      {Direction::Render, {"x", "Speakers USB"}, "spk", "Speakers USB", false},
      {Direction::Render, {"x", "Speakers USB (Realtek)"}, "spk", "Speakers USB", false},
      {Direction::Render, {"x", "Bluetooth"}, "hdmi", "HDMI Output", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.id + " / " + c.device.label);
    // The log grows over the whole table, so its length is noted here and only the text added by
    // this case is examined.
    auto before = log_text().size();
    auto r = choose_endpoint(*system_, c.dir, c.device);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->endpoint.id, c.id);
    EXPECT_EQ(r->name, c.name);
    std::string added = log_text().substr(before);
    if (c.warns) {
      // The warning quotes the page's label, not the endpoint that was taken instead.
      EXPECT_NE(added.find("Microfone nativo: dispositivo " + c.device.label + " não encontrado; usando o padrão"),
                std::string::npos)
          << added;
      EXPECT_NE(added.find("[tellvane_windows::voice_mic][WARN]"), std::string::npos) << added;
    } else {
      // A choice without a warning must not leave the message of the fallback in the log either.
      EXPECT_EQ(added.find("não encontrado"), std::string::npos) << added;
    }
  }
}

// The line break in the label has to appear as a backslash and an n, which keeps the warning on
// one log line.
TEST_F(Endpoints, ControlCharactersOfAPageLabelAreEscapedInTheWarning) {
  auto r = choose_endpoint(*system_, Direction::Capture, {"x", "Fake\n[ERROR] line"});
  ASSERT_TRUE(r.ok());
  EXPECT_NE(log_text().find("dispositivo Fake\\n[ERROR] line não encontrado"), std::string::npos) << log_text();
}

TEST_F(Endpoints, MissingDefaultIsAnError) {
  // With every sink gone the server has no default output.
  ASSERT_TRUE(pulse_->pactl({"unload-module", "module-null-sink"}));
  auto r = choose_endpoint(*system_, Direction::Render, {"default", ""});
  // The two servers behave differently once the sinks are gone, so each kind has its own
  // expectation.
  if (pulse_->kind() == tv::test::SoundServerKind::PipeWire) {
    // PipeWire always keeps a sink of its own, and makes it the default.
    ASSERT_TRUE(tv::test::wait_until(
        [&] {
          // Assigns to the outer r on each poll, because the replacement default may take a moment
          // to appear; the wait ends after 5 seconds.
          r = choose_endpoint(*system_, Direction::Render, {"default", ""});
          return r.ok() && r->name == "Dummy Output";
        },
        5s));
    // The error checked below cannot arise on PipeWire, which has a default again by now.
    return;
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "nenhum dispositivo de saída padrão");
}

// An audio system whose default endpoint has no readable name.
class NamelessDefault final : public AudioSystem {
 public:
  // Unlike the listed dev1 and dev2, dev0 comes back from this call alone, so its id in a result
  // proves that the default was taken.
  tv::Result<Endpoint> default_endpoint(Direction, Role) override { return Endpoint{"dev0", std::nullopt}; }
  tv::Result<std::vector<Endpoint>> active_endpoints(Direction) override {
    // Covers both forms of a missing name: no value at all, and an empty string.
    return std::vector<Endpoint>{{"dev1", std::nullopt}, {"dev2", std::string()}};
  }
  // The two openers and set_echo_reference exist to satisfy the interface; choosing an endpoint
  // has to work without a stream.
  tv::Result<std::unique_ptr<SampleSource>> open_mic(const Endpoint&, bool, bool) override { return tv::err("x"); }
  tv::Result<std::unique_ptr<SampleSource>> open_loopback(const Endpoint&) override { return tv::err("x"); }
  bool set_echo_reference(SampleSource&, const Endpoint&) override { return false; }
};

// "padrão" stands in as the shown name when the default endpoint has none, whether the default was
// asked for or reached as a fallback.
TEST(EndpointNames, DefaultWithoutNameIsPadraoAndNamelessEndpointsNeverMatch) {
  NamelessDefault sys;
  auto r = choose_endpoint(sys, Direction::Capture, {"default", ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "padrão");
  // Empty names would begin and occur in any label; they must not be picked.
  r = choose_endpoint(sys, Direction::Capture, {"x", "Anything"});
  ASSERT_TRUE(r.ok());
  // A match on an empty name would have given dev2 here.
  EXPECT_EQ(r->endpoint.id, "dev0");
  EXPECT_EQ(r->name, "padrão");
}

}  // namespace

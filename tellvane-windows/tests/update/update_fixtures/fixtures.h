#pragma once
// Test fixtures of the updater: a minisign key made by Debian's minisign, the scripted feed
// server on 127.0.0.1, an installer script that records how it was started, and a harness
// that records the events and logs of one UpdateApp.
#include <chrono>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/temp_dir.h"
#include "update/update.h"

namespace tv::update::fixtures {

std::string base64(std::string_view bytes);

class MinisignKey {
 public:
  MinisignKey();
  std::string pubkey_setting() const;  // Base64 of the public-key file
  std::string pub_file() const;
  // Signature file text for `bytes`.
  std::string sign(const std::string& bytes, const std::string& trusted = "t", bool legacy = false) const;
  std::string sign_base64(const std::string& bytes) const { return base64(sign(bytes)); }

 private:
  tv::test::TempDir dir_{"tv-upd-key"};
};

struct SeenRequest {
  std::string path;
  nlohmann::json headers;
};

class FeedServer {
 public:
  FeedServer();
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_routes(const nlohmann::json& routes);
  // Requests seen so far, in order.
  std::vector<SeenRequest> requests();
  int count(const std::string& path);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  tv::test::TempDir dir_{"tv-upd-feed"};
  std::unique_ptr<tv::test::Process> proc_;
  int port_ = 0;
  std::vector<SeenRequest> seen_;
  std::string pending_;
  std::mutex mu_;
};

// A feed document for one release.
std::string feed_json(const std::string& version, const std::string& url, const std::string& sig_b64,
                      const nlohmann::json& notes = nullptr);

// A shell script that writes its arguments, its pid, its session and the targets of its open
// descriptors into `out_dir`, optionally waits for the pid after --wait-pid to end, and then
// creates `out_dir`/done.
std::string installer_script(const std::filesystem::path& out_dir, bool wait_for_pid);

struct Event {
  SteadyClock::time_point at;  // the clock reading the updater took last before emitting
  nlohmann::ordered_json status;
};

struct LogLine {
  tv::log::Level level;
  std::string message;
};

class Harness {
 public:
  Harness(const std::string& release_base, const std::string& pubkey);

  UpdateState state;
  tv::test::TempDir data{"tv-upd-data"};
  tv::test::TempDir tmp{"tv-upd-tmp"};
  std::string channel = "stable";
  UpdateApp app{state};
  std::vector<int> exits;

  std::vector<Event> events();
  std::vector<LogLine> logs();
  bool has_log(tv::log::Level level, const std::string& message);
  std::string phases();  // "idle,downloading,..." of the events so far

 private:
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<LogLine> logs_;
  std::atomic<SteadyClock::rep> last_now_{0};
};

}  // namespace tv::update::fixtures

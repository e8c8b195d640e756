/*
 * Drives external programs and fake callbacks so that updater tests run against real signatures
 * and real HTTP. Keys and signatures come from running minisign on files in a temporary directory.
 * The feed server is a Python child steered through a routes file, and it reports requests on
 * stdout, which is parsed only when a test asks. Harness points the callbacks of an UpdateApp at
 * its own members, with events and logs guarded by one mutex and handed out as copies.
 */
#include "update_fixtures/fixtures.h"

#include <stdexcept>

namespace tv::update::fixtures {

using namespace std::chrono_literals;

// Packs three bytes into 24 bits and emits four 6-bit digits. A tail of one or two bytes is
// zero-filled and padded: "M" (0x4D) gives digits 19 and 16, so "TQ==". Empty input gives an empty
// string.
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {
// Throws on a timeout as well as on a nonzero exit, so a broken tool stops the test at once. Stdin
// is closed so that a prompt cannot wait for input.
void run(std::vector<std::string> argv) {
  argv[0] = tv::test::find_program(argv[0]);
  tv::test::Process p(std::move(argv));
  p.close_stdin();
  auto rc = p.wait(20s);
  if (!rc || *rc != 0) throw std::runtime_error("minisign failed: " + p.drain_stderr());
}
}  // namespace

// -W makes a key without a password, which lets later signing run unattended.
MinisignKey::MinisignKey() {
  run({"minisign", "-G", "-W", "-f", "-p", (dir_ / "k.pub").string(), "-s", (dir_ / "k.key").string()});
}

std::string MinisignKey::pub_file() const { return tv::test::read_file(dir_ / "k.pub"); }
std::string MinisignKey::pubkey_setting() const { return base64(pub_file()); }

std::string MinisignKey::sign(const std::string& bytes, const std::string& trusted, bool legacy) const {
  // Shared by all keys and never reset, so each call signs a file name of its own.
  static int n = 0;
  auto file = dir_ / ("f" + std::to_string(++n));
  tv::test::write_file(file, bytes);
  std::vector<std::string> argv{"minisign", "-S",          "-s", (dir_ / "k.key").string(),
                                "-m",       file.string(), "-x", file.string() + ".minisig",
                                "-t",       trusted};
  if (legacy) argv.push_back("-l");
  run(argv);
  return tv::test::read_file(file.string() + ".minisig");
}

FeedServer::FeedServer() {
  // The routes file has to exist before the server is started with its path.
  set_routes(nlohmann::json::object());
  proc_ = std::make_unique<tv::test::Process>(std::vector<std::string>{
      "/usr/bin/python3", std::string(TV_UPDATE_FIXTURES) + "/feed_server.py", (dir_ / "routes.json").string()});
  // Blocks until the server announces its port: "PORT 8080" yields 8080 from offset 5.
  auto line = proc_->read_stdout_line(20s);
  if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("feed server did not start");
  port_ = std::stoi(line->substr(5));
}

// Writes beside the target and renames over it, so the running server reads either the old routes
// or the new ones, never half a file.
void FeedServer::set_routes(const nlohmann::json& routes) {
  auto tmp = dir_ / "routes.json.tmp";
  tv::test::write_file(tmp, routes.dump());
  std::filesystem::rename(tmp, dir_ / "routes.json");
}

std::vector<SeenRequest> FeedServer::requests() {
  std::lock_guard lk(mu_);
  // Output may end in the middle of a line; the rest stays in pending_ until a later call
  // completes it.
  pending_ += proc_->drain_stdout();
  size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (line.rfind("REQ GET ", 0) != 0) continue;
    // "REQ GET /a {}" leaves "/a {}", split at the first space into the path and the JSON headers.
    std::string rest = line.substr(8);
    size_t sp = rest.find(' ');
    seen_.push_back({rest.substr(0, sp), nlohmann::json::parse(rest.substr(sp + 1))});
  }
  return seen_;
}

// Counts exact matches over the whole history, not just since the last call.
int FeedServer::count(const std::string& path) {
  int n = 0;
  for (auto& r : requests()) n += r.path == path;
  return n;
}

std::string feed_json(const std::string& version, const std::string& url, const std::string& sig_b64,
                      const nlohmann::json& notes) {
  nlohmann::json j;
  j["version"] = version;
  j["notes"] = notes;
  j["pub_date"] = "2027-01-10T12:00:00Z";
  j["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", sig_b64}};
  // The Windows entry differs in both URL and signature, so picking the wrong platform shows up in
  // a test.
  j["platforms"]["windows-x86_64"] = {{"url", url + ".exe"}, {"signature", "x"}};
  return j.dump();
}

// The path is placed inside single quotes in the script, so it must not contain one itself. "done"
// is written last, which makes it the file to wait for before reading the others.
std::string installer_script(const std::filesystem::path& out, bool wait_for_pid) {
  std::string o = out.string();
  std::string s = "#!/bin/sh\n";
  s += "o='" + o + "'\n";
  s += "printf '%s\\n' \"$@\" > \"$o/args\"\n";
  s += "echo $$ > \"$o/pid\"\n";
  s += "cut -d' ' -f6 /proc/$$/stat > \"$o/sid\"\n";
  s += "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$o/fds\"\n";
  if (wait_for_pid) {
    s += "while [ -e /proc/$3 ]; do sleep 0.02; done\n";
    s += "echo gone > \"$o/waited\"\n";
  }
  s += "echo ok > \"$o/done\"\n";
  return s;
}

// The callbacks capture this, so the harness must outlive every use of app.
Harness::Harness(const std::string& release_base, const std::string& pubkey) {
  app.release_base = release_base;
  app.pubkey = pubkey;
  app.package_version = "0.27.0-build.58";
  app.channel = [this] { return channel; };
  app.data_dir = [this]() -> Result<std::filesystem::path> { return data.path(); };
  app.temp_dir = tmp.path();
  app.emit = [this](const std::string& ev, const nlohmann::ordered_json& payload) {
    if (ev != "update-status") throw std::runtime_error("unexpected event " + ev);
    std::lock_guard lk(mu_);
    events_.push_back({SteadyClock::time_point(SteadyClock::duration(last_now_.load())), payload});
  };
  app.log = [this](tv::log::Level l, const std::string& m) {
    std::lock_guard lk(mu_);
    logs_.push_back({l, m});
  };
  // Records the code and returns, so code after the exit call keeps running here, unlike in a real
  // process.
  app.exit = [this](int code) { exits.push_back(code); };
  // Samples are taken on this clock just before they are published: events carry its reading.
  app.now = [this] {
    auto t = SteadyClock::now();
    last_now_ = t.time_since_epoch().count();
    return t;
  };
  // Short limits let tests of stalled or unreachable servers finish within seconds.
  app.feed_limits.connect_timeout = 2s;
  app.feed_limits.low_speed_time = 3s;
  app.download_limits.connect_timeout = 2s;
  app.download_limits.low_speed_time = 3s;
}

std::vector<Event> Harness::events() {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<LogLine> Harness::logs() {
  std::lock_guard lk(mu_);
  return logs_;
}

bool Harness::has_log(tv::log::Level level, const std::string& message) {
  // Takes no lock itself: logs() locks mu_, which is not recursive, and the loop walks the
  // returned copy.
  for (auto& l : logs())
    if (l.level == level && l.message == message) return true;
  return false;
}

std::string Harness::phases() {
  std::string out;
  for (auto& e : events()) out += (out.empty() ? "" : ",") + e.status["phase"].get<std::string>();
  return out;
}

}  // namespace tv::update::fixtures

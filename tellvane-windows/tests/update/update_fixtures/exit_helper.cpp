// Runs update_install for real (the process ends through _exit) with one held update.
// Usage: exit_helper FEED_BASE PUBKEY INSTALLER_FILE SIG_B64 VERSION DATA_DIR TEMP_DIR
#include <cstdio>
#include <fstream>
#include <sstream>

#include "update/update.h"

int main(int argc, char** argv) {
  if (argc != 8) return 2;
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  tv::update::UpdateState state;
  std::string data_dir = argv[6];
  tv::update::UpdateApp app(state);
  app.release_base = argv[1];
  app.pubkey = argv[2];
  app.package_version = "0.27.0-build.58";
  app.channel = [] { return std::string("stable"); };
  app.data_dir = [&]() -> tv::Result<std::filesystem::path> { return std::filesystem::path(data_dir); };
  app.temp_dir = argv[7];
  app.flush_log = [] {
    std::puts("flushed");
    std::fflush(stdout);
  };
  tv::update::AvailableUpdate u{argv[5], std::nullopt, "http://127.0.0.1:1/unused", argv[4], app.package_version};
  tv::update::mark_update_ready(app, std::move(u), bytes.str());
  auto r = tv::update::update_install(app);
  std::printf("returned: %s\n", r ? "ok" : r.error().c_str());
  return 3;
}

// A stand-in host for the kill-on-close test: starts the bridge with the sidecar named on the
// command line, prints "pid <n>" once the sidecar runs, then waits to be killed.
#include <chrono>
#include <cstdio>
#include <thread>

#include "sfu/sfu.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tv::sfu::SfuOptions o;
  o.sidecar = argv[1];
  o.emit = [](const std::string& e, const nlohmann::ordered_json&) {
    std::printf("event %s\n", e.c_str());
    std::fflush(stdout);
  };
  auto state = tv::sfu::start_sfu(std::move(o));
  for (int i = 0; i < 500 && !state->pid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto pid = state->pid();
  if (!pid) return 1;
  std::printf("pid %u\n", *pid);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Test helper: restarts itself once from a worker thread (the restart then happens after the
// exit event), printing its run number and arguments each time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/app.h"

int main(int argc, char** argv) {
  const char* run = std::getenv("TV_RESTART_RUN");
  int n = run ? std::atoi(run) : 1;
  const char* pid0 = std::getenv("TV_RESTART_PID");
  bool same = !pid0 || std::to_string(getpid()) == pid0;
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
  std::printf("run %d %s args: %s\n", n, same ? "pid-same" : "pid-changed", args.c_str());
  std::fflush(stdout);
  if (n >= 2) return 0;
  setenv("TV_RESTART_RUN", "2", 1);
  setenv("TV_RESTART_PID", std::to_string(getpid()).c_str(), 1);
  auto app = tv::shell::Builder()
                 .setup([](tv::shell::App& a) -> tv::Result<void> {
                   std::thread([&a] { a.restart(); }).detach();
                   return {};
                 })
                 .build()
                 .value();
  return app->run(nullptr);
}

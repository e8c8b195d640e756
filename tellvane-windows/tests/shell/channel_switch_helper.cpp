// A host-like program for the channel switch: the single-instance module, the real set_channel
// body, and on every start the channel in force and its initialization script on stdout.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "shell/channel.h"
#include "app/commands.h"
#include "app/services.h"
#include "shell/app.h"

// The environment drives one switch: each start reports its pid, channel and script, and
// TV_SWITCH_TO names the channel to move to.
int main() {
  auto built = tv::shell::Builder()
                   .module(tv::services::single_instance_module())
                   .setup([](tv::shell::App& app) -> tv::Result<void> {
                     tv::Channel ch = tv::load_channel();
                     std::printf("start %d %s\n", int(::getpid()), tv::services::init_script(ch).c_str());
                     // Output to a pipe is buffered in full, and an exec would drop what is still
                     // in the buffer, so the line is flushed now.
                     std::fflush(stdout);
                     const char* to = std::getenv("TV_SWITCH_TO");
                     // This test ends the cycle: with TV_SWITCH_TO=beta the first start loads
                     // stable and switches, and the restarted one loads beta and posts nothing.
                     if (to && std::string(to) != tv::to_string(ch)) {
                       app.post([&app, to] {
                         auto bodies = tv::services::command_bodies();
                         auto r = bodies.set_channel(app, std::string(to) == "beta" ? tv::commands::ChannelArg::Beta
                                                                                    : tv::commands::ChannelArg::Stable);
                         // Runs only if set_channel returns; the read-only test takes its error
                         // text from this line.
                         std::printf("set_channel failed: %s\n", r ? "" : r.error().c_str());
                         std::fflush(stdout);
                       });
                     }
                     return {};
                   })
                   .build();
  if (!built) return 2;
  return built.value()->run([](tv::shell::App&, const tv::shell::RunEvent&) {});
}

/*
 * Starts an X server child, learns its display number from its standard output, and only then
 * starts the optional window manager against that display.
 */
#include "support/xvfb.h"

#include <chrono>

namespace tv::test {

Xvfb::Xvfb(bool window_manager) {
  std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) return;
  Process::Options o;
  o.pipe_stdin = false;
  o.capture_stderr = false;
  // -displayfd makes the server pick a free display and print its number.
  server_ = std::make_unique<Process>(std::vector<std::string>{xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                               "0", "1600x1000x24", "-nocursor"},
                                      o);
  // Waits up to ten seconds for the number; without one, display_ stays empty and ok() is false.
  auto line = server_->read_stdout_line(std::chrono::seconds(10));
  if (!line || line->empty()) {
    server_.reset();
    return;
  }
  // The server prints a bare number, so "7" becomes ":7".
  display_ = ":" + *line;
  if (window_manager) {
    std::string ob = find_program("openbox");
    if (!ob.empty()) {
      Process::Options w;
      w.env["DISPLAY"] = display_;
      w.pipe_stdin = false;
      w.capture_stdout = false;
      w.capture_stderr = false;
      wm_ = std::make_unique<Process>(std::vector<std::string>{ob, "--sm-disable"}, w);
    }
  }
}

Xvfb::~Xvfb() {
  // The window manager is a client of the server, so it goes first.
  wm_.reset();
  server_.reset();
}

}  // namespace tv::test

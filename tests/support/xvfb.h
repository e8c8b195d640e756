#pragma once
// A private X server for tests: Xvfb on a display it picks itself, optionally with openbox as
// the window manager. Both end with the object.
#include <memory>
#include <string>

#include "support/process.h"

namespace tv::test {

class Xvfb {
 public:
  // Starts Xvfb (and openbox when `window_manager`); display() is empty when it failed.
  explicit Xvfb(bool window_manager = false);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  bool ok() const { return !display_.empty(); }

 private:
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> wm_;
  std::string display_;
};

}  // namespace tv::test

#pragma once
// Toast notifications over org.freedesktop.Notifications: each one carries a "default" action,
// and the server's ActionInvoked for it is reported with the page's own notification id.
// Signals are handled on `context` (the main loop's context in the program).
#include <glib.h>

#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace tv::notify {

class Notifier {
 public:
  using Clicked = std::function<void(int64_t page_id)>;
  // Connects to the session bus; an error when there is none.
  static Result<std::shared_ptr<Notifier>> open(GMainContext* context, Clicked on_click);
  ~Notifier();
  // Shows one notification (asynchronous; a failure of the server is dropped).
  void notify(int64_t page_id, const std::string& title, const std::string& body);

 private:
  struct Impl;
  explicit Notifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tv::notify

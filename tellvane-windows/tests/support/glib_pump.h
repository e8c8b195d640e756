#pragma once
// Turns a GLib main context from a test's own thread until a condition holds.
#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tv::test {

// Dispatches what is pending on `ctx` every 5 ms until `pred` holds or `limit` passes; `pred` at
// the end.
inline bool pump(GMainContext* ctx, const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace tv::test

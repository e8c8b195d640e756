/*
 * Installs one process-wide Xlib error handler that drops errors from registered connections and
 * hands the others to the handler it replaced. A mutex guards the list of connections and the
 * saved handler.
 */
#include "platform/linux/x11_errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tv::x11 {
namespace {

std::mutex g_errors_mu;
std::vector<Display*> g_own;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_error(Display* d, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard lock(g_errors_mu);
    if (std::find(g_own.begin(), g_own.end(), d) != g_own.end()) return 0;
    previous = g_previous;
  }
  // Called with the lock released, so the earlier handler may itself register or remove a
  // connection.
  return previous ? previous(d, e) : 0;
}

}  // namespace

void own_errors(Display* d) {
  std::lock_guard lock(g_errors_mu);
  g_own.push_back(d);
  // Installing twice would save on_error as its own predecessor and make it call itself without
  // end.
  if (!g_installed) {
    g_previous = XSetErrorHandler(on_error);
    g_installed = true;
  }
}

void disown_errors(Display* d) {
  std::lock_guard lock(g_errors_mu);
  std::erase(g_own, d);
}

}  // namespace tv::x11

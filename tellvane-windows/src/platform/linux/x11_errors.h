#pragma once
// Xlib's error handler is one per process. The connections of our own that look at other
// programs' windows (which may be gone by the time they are looked at) have their errors
// dropped; every other connection's go to the handler that was there before.
#include <X11/Xlib.h>

namespace tv::x11 {

void own_errors(Display* d);
void disown_errors(Display* d);

}  // namespace tv::x11

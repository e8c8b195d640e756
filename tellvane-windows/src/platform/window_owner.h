#pragma once
// Which process owns a top-level window of the desktop: the window id as a screen capture names
// it, to the process id the window's client declares (_NET_WM_PID on X11). A window manager's
// frame is followed down to the client window it holds.
#include <cstdint>
#include <optional>

namespace tv::platform {

// The process id of the window's owner; nothing when the id is no live window of the display
// of $DISPLAY, when the window (or the client inside a frame) declares no process, or when
// there is no display.
std::optional<std::uint32_t> window_process_id(std::int64_t window);

}  // namespace tv::platform

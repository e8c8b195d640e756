#pragma once
// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu, over GDBus on the
// session bus. The item registers with org.kde.StatusNotifierWatcher whenever a watcher is on
// the bus (now or later); it counts as shown while its registration stands and the watcher has
// a tray host (a watcher that does not say whether it has one is taken to have one). Method calls from the tray host
// are handled on `context` (the main loop's context in the program), so the description's handlers run there.
#include <glib.h>

#include <memory>

#include "platform/tray.h"
#include "util/result.h"

namespace tv::tray {

// Item path and menu path on our connection.
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
// Menu item ids of the dbusmenu layout.
inline constexpr int kMenuOpenId = 1;
inline constexpr int kMenuSeparatorId = 2;
inline constexpr int kMenuQuitId = 3;

// The session bus connection failed: the error; otherwise the tray.
Result<std::shared_ptr<TrayBackend>> make_sni_tray(TrayDescription d, GMainContext* context);

}  // namespace tv::tray

#pragma once
// GLib's and libnice's log output in the sidecar's own form on standard error ("libnice: debug:
// ..."): GLib would write its debug and info messages to standard output, the control channel.
// Debug and info messages are written only when G_MESSAGES_DEBUG asks for their domain.
namespace tv::rtc {

// Once per process, before any other GLib or libnice call.
void route_glib_log();

}  // namespace tv::rtc

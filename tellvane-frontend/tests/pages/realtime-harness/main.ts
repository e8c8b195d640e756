// The real app with the room, inbox and notification modules on window, for page tests of
// the realtime layer against the stand-in backend.
import * as inbox from "../../../src/inbox/inbox";
import * as notifications from "../../../src/notifications";
import * as room from "../../../src/room";

(window as unknown as Record<string, unknown>).__rt = { room, inbox, notifications };

await import("../../../src/main");

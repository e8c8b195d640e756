#!/usr/bin/python3
"""What a person does on the headless GNOME desktop of wayland.mjs, through the compositor's own
D-Bus services (org.gnome.Mutter.ScreenCast and .RemoteDesktop, the ones GNOME's remote desktop
uses): look at the screen, move the pointer and click, press keys.

    gnome_desktop.py shot FILE.png          the whole screen as a PNG
    gnome_desktop.py click X Y [X Y ...]    left clicks at screen coordinates
    gnome_desktop.py drag X1 Y1 X2 Y2       presses the left button at one point, releases it at
                                            the other (a window moved by its title bar)
    gnome_desktop.py chord KEYSYM [...]     keys held together, pressed in order (0xffe9 0xffc1:
                                            Alt+F4, the window manager's close)
    gnome_desktop.py tray-host              a notification area (a StatusNotifierWatcher with its
                                            host, as GNOME's AppIndicator extension is) until its
                                            standard input ends; prints "item NAME PATH" when an
                                            item registers, clicks it (Activate) on a line "click"
    gnome_desktop.py pick-screen X Y W      answers Chromium's own screen picker, shown at the top
                                            of the browser window whose client area starts at
                                            (X, Y) and is W wide: its "Entire Screen" tab, the
                                            portal's dialog that opens, then the picker's Share

Runs against the session bus in DBUS_SESSION_BUS_ADDRESS. Exits non-zero with a line on
standard error when it cannot do what it was asked.
"""
import subprocess
import sys
import tempfile
import time

import numpy
from gi.repository import Gio, GLib

SC = "org.gnome.Mutter.ScreenCast"
RD = "org.gnome.Mutter.RemoteDesktop"
BTN_LEFT = 0x110

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(name, path, iface, method, args=None, reply=None):
    rtype = GLib.VariantType(reply) if reply else None
    return bus.call_sync(name, path, iface, method, args, rtype, 0, 10000, None)


def record_monitor(session_props):
    """A screen-cast session of the whole monitor; returns (session, stream)."""
    session = call(SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession",
                   GLib.Variant("(a{sv})", (session_props,)), "(o)")[0]
    stream = call(SC, session, SC + ".Session", "RecordMonitor",
                  GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 0)})), "(o)")[0]
    return session, stream


def wait_node(stream, start):
    loop = GLib.MainLoop()
    node = []

    def added(_conn, _sender, _path, _iface, _signal, params):
        node.append(params[0])
        loop.quit()

    sub = bus.signal_subscribe(None, SC + ".Stream", "PipeWireStreamAdded", stream, None, 0, added)
    start()
    GLib.timeout_add(5000, loop.quit)
    loop.run()
    bus.signal_unsubscribe(sub)
    return node[0] if node else None


def frame(png=None):
    """The screen now: an RGB array (height, width, 3), or written as a PNG to `png`."""
    session, stream = record_monitor({})
    node = wait_node(stream, lambda: call(SC, session, SC + ".Session", "Start"))
    try:
        if node is None:
            sys.exit("gnome_desktop: the compositor gave no screen stream")
        if png:
            sink = ["pngenc", "snapshot=true", "!", "filesink", f"location={png}"]
        else:
            raw = tempfile.NamedTemporaryFile(prefix="tv-screen-", suffix=".rgb")
            sink = ["video/x-raw,format=RGB", "!", "filesink", f"location={raw.name}"]
        out = subprocess.run(["gst-launch-1.0", "-v", "pipewiresrc", f"path={node}", "num-buffers=1", "!",
                              "videoconvert", "!"] + sink, capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            sys.exit("gnome_desktop: no picture from the screen stream: " + out.stderr)
        if png:
            return None
        caps = [line for line in out.stdout.splitlines() if "filesink" in line and "caps = video/x-raw" in line][-1]
        width = int(caps.split("width=(int)")[1].split(",")[0])
        height = int(caps.split("height=(int)")[1].split(",")[0])
        data = raw.read()
        stride = (width * 3 + 3) // 4 * 4
        rows = numpy.frombuffer(data[: stride * height], dtype=numpy.uint8).reshape(height, stride)
        return rows[:, : width * 3].reshape(height, width, 3)
    finally:
        call(SC, session, SC + ".Session", "Stop")


class Input:
    """A remote-desktop session: absolute pointer motion needs a stream of the monitor."""

    def __init__(self):
        self.session = call(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, "(o)")[0]
        sid = call(RD, self.session, "org.freedesktop.DBus.Properties", "Get",
                   GLib.Variant("(ss)", (RD + ".Session", "SessionId")), "(v)")[0]
        _, self.stream = record_monitor({"remote-desktop-session-id": GLib.Variant("s", sid)})
        wait_node(self.stream, lambda: call(RD, self.session, RD + ".Session", "Start"))

    def rd(self, method, args):
        call(RD, self.session, RD + ".Session", method, args)

    def click(self, x, y):
        self.rd("NotifyPointerMotionAbsolute", GLib.Variant("(sdd)", (self.stream, float(x), float(y))))
        time.sleep(0.05)
        self.rd("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, True)))
        time.sleep(0.05)
        self.rd("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, False)))
        time.sleep(0.1)

    def drag(self, x1, y1, x2, y2):
        self.rd("NotifyPointerMotionAbsolute", GLib.Variant("(sdd)", (self.stream, float(x1), float(y1))))
        time.sleep(0.05)
        self.rd("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, True)))
        steps = 10
        for i in range(1, steps + 1):
            time.sleep(0.03)
            x, y = x1 + (x2 - x1) * i / steps, y1 + (y2 - y1) * i / steps
            self.rd("NotifyPointerMotionAbsolute", GLib.Variant("(sdd)", (self.stream, float(x), float(y))))
        time.sleep(0.05)
        self.rd("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, False)))
        time.sleep(0.1)

    def chord(self, keysyms):
        for k in keysyms:
            self.rd("NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, True)))
            time.sleep(0.05)
        for k in reversed(keysyms):
            self.rd("NotifyKeyboardKeysym", GLib.Variant("(ub)", (k, False)))
        time.sleep(0.1)

    def close(self):
        self.rd("Stop", None)


def find(rgb, color, tolerance=4):
    """The centre and size of the main patch of pixels of `color` (the one around their median:
    stray pixels of the same colour elsewhere do not count), or None."""
    mask = (numpy.abs(rgb.astype(numpy.int16) - numpy.array(color, dtype=numpy.int16)) <= tolerance).all(axis=2)
    ys, xs = numpy.nonzero(mask)
    if len(xs) < 40:
        return None
    mx, my = numpy.median(xs), numpy.median(ys)
    near = (numpy.abs(xs - mx) <= 150) & (numpy.abs(ys - my) <= 150)
    xs, ys = xs[near], ys[near]
    if len(xs) < 40:
        return None
    return (int(xs.mean()), int(ys.mean()), int(xs.max() - xs.min()), int(ys.max() - ys.min()))


# The GNOME portal's dialog (xdg-desktop-portal-gnome 43, Adwaita): its Share button in the header
# bar, pale while nothing is picked (paler still while the dialog is not focused: it may open
# below the focused window) and the accent blue once a monitor is; the monitors listed below it in
# white rows.
SHARE_OFF = (144, 183, 231)
SHARE_OFF_BACKDROP = (201, 220, 244)
SHARE_ON = (53, 132, 228)
ROW = (255, 255, 255)


def find_dialog(timeout):
    """The portal dialog's Share button (centre x, y) and the screen it was seen on, or None."""
    end = time.time() + timeout
    while True:
        rgb = frame()
        for color in (SHARE_OFF, SHARE_OFF_BACKDROP):
            button = find(rgb, color)
            if button and button[2] < 200:
                return button[0], button[1], rgb
        if time.time() >= end:
            return None
        time.sleep(0.3)


def share_screen(timeout, dialog=None):
    dialog = dialog or find_dialog(timeout)
    if not dialog:
        sys.exit("gnome_desktop: no Screen Share dialog on the screen")
    bx, by, rgb = dialog
    # The first monitor's row: the white band below the header bar, left of the button.
    band = rgb[by + 60: by + 260, max(0, bx - 480): bx]
    row = find(band, ROW, 1)
    if not row:
        sys.exit("gnome_desktop: the dialog lists no monitor")
    pointer = Input()
    try:
        pointer.click(max(0, bx - 480) + row[0], by + 60 + row[1])
        for _ in range(20):
            time.sleep(0.2)
            # Only where the button was: the dialog's check boxes are of the same blue.
            around = frame()[max(0, by - 30): by + 30, max(0, bx - 80): bx + 80]
            if find(around, SHARE_ON, 6):
                pointer.click(bx, by)
                return
        sys.exit("gnome_desktop: the Share button did not become active")
    finally:
        pointer.close()


# Chromium's picker (Chromium 156): a light dialog at the top of its window, the "Entire Screen"
# tab at the right of its tab strip, its Share button the accent blue once a source is chosen.
PICKER = (250, 249, 248)
PICKER_SHARE = (66, 133, 244)


def pick_screen(x, y, width, timeout=20):
    end = time.time() + timeout
    span = None
    while time.time() < end and not span:
        row = frame()[y + 20: y + 21, x: x + width]
        light = numpy.nonzero((numpy.abs(row[0].astype(numpy.int16) - PICKER) <= 6).all(axis=1))[0]
        if len(light) > 300:
            span = (x + int(light.min()), x + int(light.max()))
        else:
            time.sleep(0.3)
    if not span:
        sys.exit("gnome_desktop: no screen picker in the browser window")
    left, right = span
    # The tab opens the desktop's dialog; a click while the picker still settles is lost, so it
    # is clicked again until the dialog shows.
    dialog = None
    for _ in range(4):
        pointer = Input()
        try:
            pointer.click(left + (right - left) * 0.80, y + 93)
        finally:
            pointer.close()
        dialog = find_dialog(4)
        if dialog:
            break
    share_screen(timeout, dialog)
    end = time.time() + timeout
    while time.time() < end:
        time.sleep(0.3)
        buttons = frame()[y + 420: y + 560, left + (right - left) // 2: right]
        found = find(buttons, PICKER_SHARE, 6)
        if found:
            pointer = Input()
            try:
                pointer.click(left + (right - left) // 2 + found[0], y + 420 + found[1])
            finally:
                pointer.close()
            return
    sys.exit("gnome_desktop: the picker's Share button did not become active")


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""


def tray_host():
    items = []
    loop = GLib.MainLoop()

    def on_call(conn, sender, _path, _iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            arg = params[0]
            name, path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            items.append((name, path))
            print("item", name, path, flush=True)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + path,)))
        invocation.return_value(None)

    def on_get(_conn, _sender, _path, _iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("watching", flush=True), None)

    def on_line(channel, condition):
        line = channel.readline()
        if not line:
            loop.quit()
            return False
        if line.strip() == "click" and items:
            name, path = items[-1]
            bus.call_sync(name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)), None,
                          0, 5000, None)
            print("clicked", flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
    loop.run()


def main(argv):
    if not argv:
        sys.exit(__doc__)
    what, args = argv[0], argv[1:]
    if what == "shot":
        frame(args[0])
    elif what == "click":
        pointer = Input()
        for i in range(0, len(args) - 1, 2):
            pointer.click(float(args[i]), float(args[i + 1]))
        pointer.close()
    elif what == "chord":
        pointer = Input()
        pointer.chord([int(k, 0) for k in args])
        pointer.close()
    elif what == "drag":
        pointer = Input()
        pointer.drag(*(float(a) for a in args[:4]))
        pointer.close()
    elif what == "tray-host":
        tray_host()
    elif what == "pick-screen":
        pick_screen(*(int(float(a)) for a in args[:3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])

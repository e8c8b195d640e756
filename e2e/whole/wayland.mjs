// A GNOME Wayland desktop for tests, from Debian's packages: mutter in its headless mode (a
// virtual monitor, software rendering, no GPU) with XWayland, PipeWire and WirePlumber, the
// desktop portal with GNOME's backend, and a keyring, all on a session bus and a runtime folder
// of their own. The compositor shares the screen through PipeWire from shared memory, so the
// portal's screen capture works without a GPU. What a person does there (looking at the screen,
// clicking, answering the portal's "Screen Share" dialog) goes through the compositor's own
// D-Bus services, see gnome_desktop.py.
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { has, sleep, start, startPipeWire, waitFor } from "./rig.mjs";

const HELPER = new URL("./gnome_desktop.py", import.meta.url).pathname;
const X11_DIR = "/tmp/.X11-unix";

/** Why this machine cannot run the desktop, or null. */
export function missingDesktop() {
  for (const p of [
    "mutter",
    "Xwayland",
    "pipewire",
    "wireplumber",
    "dbus-daemon",
    "dbus-update-activation-environment",
    "gst-launch-1.0",
    "gnome-keyring-daemon",
    "xwininfo",
    "xprop",
    "unshare",
  ])
    if (!has(p)) return `${p} is not installed`;
  for (const f of ["/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"])
    if (!existsSync(f)) return `${f} is not installed`;
  if (spawnSync("gst-inspect-1.0", ["pipewiresrc"], { stdio: "ignore" }).status !== 0)
    return "GStreamer's PipeWire plugin (gstreamer1.0-pipewire) is not installed";
  if (spawnSync("/usr/bin/python3", ["-c", "import gi, numpy; from gi.repository import Gio"], { stdio: "ignore" }).status !== 0)
    return "python3-gi or python3-numpy is not installed";
  // XWayland's socket folder must be open to all, as the X servers' own rule wants; when it is
  // not, the compositor gets a folder of its own in a mount namespace, which takes root.
  if (!x11DirOpen() && process.getuid() !== 0) return `${X11_DIR} is not writable by all and this is not root`;
  return null;
}

function x11DirOpen() {
  try {
    return (statSync(X11_DIR).mode & 0o1777) === 0o1777;
  } catch {
    return false;
  }
}

export class GnomeDesktop {
  /** Starts the desktop inside `rig` (whose processes it joins) on a `width`×`height` monitor. */
  static async start(rig, { width = 1920, height = 1080 } = {}) {
    const d = new GnomeDesktop(rig, width, height);
    await d.boot();
    return d;
  }

  constructor(rig, width, height) {
    this.rig = rig;
    this.width = width;
    this.height = height;
    this.dir = join(rig.dir, "desktop");
    this.runtime = join(this.dir, "run");
    mkdirSync(this.runtime, { recursive: true, mode: 0o700 });
    chmodSync(this.runtime, 0o700);
    mkdirSync(join(this.dir, "home"), { recursive: true });
    mkdirSync(join(this.dir, "keyring"), { recursive: true, mode: 0o700 });
    const env = { ...rig.env };
    for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER"]) delete env[k];
    this.env = {
      ...env,
      HOME: join(this.dir, "home"),
      XDG_RUNTIME_DIR: this.runtime,
      XDG_CURRENT_DESKTOP: "GNOME",
      XDG_SESSION_TYPE: "wayland",
      XDG_SESSION_DESKTOP: "gnome",
      // The portal's dialogs and the compositor in the same language as the clients.
      LANG: "en_US.UTF-8",
      LANGUAGE: "en",
    };
  }

  spawn(command, args, label, env = this.env) {
    const child = start(command, args, env, label);
    this.rig.children.push(child);
    return child;
  }

  async boot() {
    await startPipeWire(this.rig, this.env, "desktop", 10_000);
    this.bus = this.env.DBUS_SESSION_BUS_ADDRESS;

    // XWayland puts its socket in /tmp/.X11-unix; mutter wants that folder writable by all.
    let command = "mutter";
    let args = ["--headless", "--wayland", "--virtual-monitor", `${this.width}x${this.height}`];
    if (!x11DirOpen()) {
      const x11 = join(this.dir, "x11-unix");
      mkdirSync(x11, { recursive: true });
      chmodSync(x11, 0o1777);
      args = ["--mount", "--propagation", "private", "sh", "-c", `mount --bind "$0" ${X11_DIR} && exec mutter "$@"`, x11, ...args];
      command = "unshare";
    }
    this.mutter = this.spawn(command, args, "mutter");
    const log = () => this.mutter.output.join("");
    const display = await waitFor(
      "the compositor and its XWayland",
      () => {
        if (this.mutter.exitCode !== null) throw new Error(`mutter ended:\n${log().slice(-2000)}`);
        const x = /Using public X11 display (:\d+)/.exec(log());
        const w = /Using Wayland display name '([^']+)'/.exec(log());
        return x && w ? { x: x[1], wayland: w[1] } : null;
      },
      20_000,
      50,
    );
    const auth = readdirSync(this.runtime).find((f) => f.startsWith(".mutter-Xwaylandauth."));
    this.display = display.x;
    this.waylandSocket = join(this.runtime, display.wayland);
    Object.assign(this.env, { DISPLAY: display.x, WAYLAND_DISPLAY: display.wayland, XAUTHORITY: join(this.runtime, auth) });
    // Services the bus starts (the portal and its GNOME backend) see the session.
    const names = [
      "DISPLAY",
      "WAYLAND_DISPLAY",
      "XAUTHORITY",
      "XDG_CURRENT_DESKTOP",
      "XDG_SESSION_TYPE",
      "XDG_RUNTIME_DIR",
      "LANG",
      "LANGUAGE",
      "HOME",
    ];
    const r = spawnSync("dbus-update-activation-environment", names, { env: this.env, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`dbus-update-activation-environment: ${r.stderr}`);
    // The desktop's keyring, unlocked, for a client on the desktop's bus.
    const keyring = spawnSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
      env: { ...this.env, XDG_DATA_HOME: join(this.dir, "keyring") },
      input: `pw-${Math.random().toString(36).slice(2)}`,
      encoding: "utf8",
    });
    if (keyring.status !== 0) throw new Error(`gnome-keyring-daemon: ${keyring.stderr}`);
    const pid = /GNOME_KEYRING_PID=(\d+)/.exec(keyring.stdout ?? "");
    if (pid) this.rig.children.push({ pid: Number(pid[1]), label: "gnome-keyring", output: [] });
    // Everything reachable before the first client comes: the screen can be looked at.
    await waitFor("the compositor's screen", () => this.helper("shot", join(this.dir, "first.png")).status === 0, 20_000, 200);
  }

  /** The session's variables for a program on this desktop (its runtime folder and bus apart). */
  clientEnv() {
    const names = ["DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP"];
    return Object.fromEntries(names.map((n) => [n, this.env[n]]));
  }

  helper(...args) {
    return spawnSync("/usr/bin/python3", [HELPER, ...args.map(String)], { env: this.env, encoding: "utf8", timeout: 60_000 });
  }

  run(...args) {
    const r = this.helper(...args);
    if (r.status !== 0) throw new Error(`gnome_desktop.py ${args.join(" ")}: ${r.stderr || r.stdout || r.error}`);
    return r.stdout;
  }

  /**
   * A notification area on the desktop's bus (GNOME has none of its own; its AppIndicator
   * extension is one): `items` lists the tray items that registered, `click()` clicks the newest
   * as a person clicks a tray icon, `stop()` takes the area away again.
   */
  async startTrayHost() {
    const child = start("/usr/bin/python3", [HELPER, "tray-host"], this.env, "tray host", "pipe");
    this.rig.children.push(child);
    const host = {
      child,
      items: () => [...child.output.join("").matchAll(/^item (\S+) (\S+)$/gm)].map((m) => ({ name: m[1], path: m[2] })),
      click: async () => {
        const clicks = (child.output.join("").match(/^clicked$/gm) ?? []).length;
        child.stdin.write("click\n");
        await waitFor("the tray icon clicked", () => (child.output.join("").match(/^clicked$/gm) ?? []).length > clicks, 5000, 50);
      },
      stop: async () => {
        child.stdin.end();
        await waitFor("the notification area gone", () => child.exitCode !== null, 5000, 50);
      },
    };
    await waitFor("the notification area", () => /^watching$/m.test(child.output.join("")), 10_000, 50);
    return host;
  }

  /** The whole screen as a PNG file. */
  screenshot(file) {
    this.run("shot", file);
  }

  click(x, y) {
    this.run("click", Math.round(x), Math.round(y));
  }

  /** Alt+F4: the window manager closes the focused window. */
  closeFocused() {
    this.run("chord", "0xffe9", "0xffc1");
  }

  /** Moves window `id` by (dx, dy), dragging its title bar. */
  async moveWindow(id, dx, dy) {
    const s = this.windowState(id);
    const top = this.frame(id).top;
    const [x, y] = [s.x + s.width / 3, s.y - top / 2];
    this.run("drag", ...[x, y, x + dx, y + dy].map(Math.round));
    await sleep(300);
  }

  /** The compositor's frame around window `id`: { left, right, top, bottom } in pixels. */
  frame(id) {
    const e = /= (\d+), (\d+), (\d+), (\d+)/.exec(this.x11("xprop", "-id", id, "_NET_FRAME_EXTENTS"));
    const [left, right, top, bottom] = e ? e.slice(1).map(Number) : [0, 0, 37, 0];
    return { left, right, top, bottom };
  }

  /**
   * Answers the screen picker of the browser window `id` as a person would: Chromium's "Entire
   * Screen", the portal's dialog it opens (the monitor, Share), then the picker's Share.
   */
  pickScreen(id) {
    const s = this.windowState(id);
    this.run("pick-screen", s.x, s.y, s.width);
  }

  x11(program, ...args) {
    return spawnSync(program, args, { env: this.env, encoding: "utf8" }).stdout ?? "";
  }

  /** The largest X client window of process `pid` with a class (the browser's app window), or null. */
  windowOf(pid) {
    let best = null;
    for (const line of this.x11("xwininfo", "-root", "-tree").split("\n")) {
      const m = /^\s*(0x[0-9a-f]+) .*: \(.*\)\s+(\d+)x(\d+)/.exec(line);
      if (!m) continue;
      const area = Number(m[2]) * Number(m[3]);
      if (area < 200 * 200 || (best && best.area >= area)) continue;
      const props = this.x11("xprop", "-id", m[1], "_NET_WM_PID", "WM_CLASS");
      const p = /_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(props);
      if (p && Number(p[1]) === pid && /WM_CLASS\(STRING\) = /.test(props)) best = { id: m[1], area };
    }
    return best?.id ?? null;
  }

  /** Map state and geometry of an X window: { viewable, x, y, width, height }. */
  windowState(id) {
    const info = this.x11("xwininfo", "-id", id);
    const num = (re) => Number(re.exec(info)?.[1] ?? NaN);
    return {
      viewable: /Map State: IsViewable/.test(info),
      x: num(/Absolute upper-left X:\s+(-?\d+)/),
      y: num(/Absolute upper-left Y:\s+(-?\d+)/),
      width: num(/Width:\s+(\d+)/),
      height: num(/Height:\s+(\d+)/),
    };
  }

  /**
   * The windows on the screen whose line in the window tree matches `re`: mapped and not
   * minimised (mutter keeps a minimised X window mapped, marked Iconic).
   */
  shownWindows(re) {
    return this.x11("xwininfo", "-root", "-tree")
      .split("\n")
      .filter((l) => re.test(l))
      .map((l) => l.trim())
      .filter((l) => {
        const id = l.split(" ")[0];
        return this.windowState(id).viewable && !this.isMinimized(id);
      });
  }

  /** Whether the compositor holds X window `id` minimised. */
  isMinimized(id) {
    return /window state: Iconic/.test(this.x11("xprop", "-id", id, "WM_STATE"));
  }

  /** The window the compositor has active (an X window id as xprop prints it), or null. */
  activeWindow() {
    return /window id # (0x[0-9a-f]+)/.exec(this.x11("xprop", "-root", "_NET_ACTIVE_WINDOW"))?.[1] ?? null;
  }

  /** Presses the close button in the title bar the compositor draws around window `id`. */
  async closeWindow(id) {
    const s = this.windowState(id);
    const { right, top } = this.frame(id);
    // mutter's title bar: the close button at its right end, as high as the bar.
    this.click(s.x + s.width + right - top / 2 - 4, s.y - top / 2);
    await sleep(300);
  }
}

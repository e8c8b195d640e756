// The rig of the whole-client test: a private X display with a window manager, a sound server
// and, per client, a session bus with its own keyring, data and runtime folders, and the real
// host `tellvane_windows` of a test build, whose window's page the test reaches over the
// loopback DevTools port that test builds open (TELLVANE_TEST_DEVTOOLS_PORT).
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const SKIP = 77; // ctest SKIP_RETURN_CODE

/** The sound server each client gets: PulseAudio, or with TV_WHOLE_SOUND=pipewire PipeWire with its pulse server and WirePlumber. */
export const SOUND_SERVER = process.env.TV_WHOLE_SOUND === "pipewire" ? "pipewire" : "pulseaudio";

/** Whether `program` is on the PATH. */
export const has = (program) => spawnSync("sh", ["-c", `command -v ${program}`], { stdio: "ignore" }).status === 0;

/** Why this machine cannot run the rig, or null. */
export function missing(host) {
  if (!host || !existsSync(host)) return `the test host ${host ?? "(TV_WHOLE_HOST unset)"} is not built`;
  if (!existsSync("/usr/lib/chromium/chromium")) return "chromium is not installed";
  const sound = SOUND_SERVER === "pipewire" ? ["pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon"] : ["pulseaudio"];
  for (const p of ["Xvfb", "openbox", ...sound, "pactl", "dbus-run-session", "gnome-keyring-daemon"])
    if (!has(p)) return `${p} is not installed`;
  if (spawnSync("/usr/bin/python3", ["-c", "import tkinter"], { stdio: "ignore" }).status !== 0) return "python3-tk is not installed";
  return null;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** playwright-core's Chromium; without it, or with a reason `why`, the process ends as skipped. */
export async function chromiumOrSkip(why) {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch {
    console.log("skipped: playwright-core is not installed (run scripts/setup)");
    process.exit(SKIP);
  }
  if (why) {
    console.log(`skipped: ${why}`);
    process.exit(SKIP);
  }
  return chromium;
}

/** The client's window: its browser over the test build's DevTools port, and the page loaded. */
export async function attachWindow(chromium, client) {
  client.browser = await waitFor(
    `${client.name}'s DevTools port`,
    () => chromium.connectOverCDP(`http://127.0.0.1:${client.devtools}`),
    30_000,
    250,
  );
  client.page = await waitFor(`${client.name}'s window`, () =>
    client.browser
      .contexts()
      .flatMap((c) => c.pages())
      .find((p) => p.url().startsWith("http://tellvane.localhost/")),
  );
  await client.page.waitForLoadState("load");
  return client;
}

export async function waitFor(what, probe, timeoutMs = 20_000, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(everyMs);
  }
  throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ""}`);
}

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
export const p95 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length * 0.95)];

/**
 * Installs window.__tvIndex(video, meta) in the page: the frame index of the test pattern at
 * `pattern` (on a `screen` of that size) read back from a presented frame of `video` (its strip of
 * 12 index bits and 4 check bits), or null.
 */
function installIndexReader(page, pattern, screen) {
  return page.evaluate(
    ({ pattern, screen }) => {
      if (window.__tvIndex) return;
      const canvas = document.createElement("canvas");
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      window.__tvIndex = (video, meta) => {
        const w = (canvas.width = meta.width);
        const h = (canvas.height = meta.height);
        ctx.drawImage(video, 0, 0, w, h);
        const bits = [];
        for (let i = 0; i < 16; i++) {
          const x = Math.floor(((pattern.x + ((i + 0.5) * pattern.width) / 16) * w) / screen.width);
          const y = Math.floor(((pattern.y + pattern.height / 8) * h) / screen.height);
          const [r, g, b] = ctx.getImageData(x, y, 1, 1).data;
          bits.push(r + g + b > 384 ? 1 : 0);
        }
        const index = bits.slice(0, 12).reduce((n, b) => n * 2 + b, 0);
        const check = bits.slice(12).reduce((n, b) => n * 2 + b, 0);
        const ones = bits.slice(0, 12).filter(Boolean).length;
        return check === ones % 16 ? index : null;
      };
    },
    { pattern, screen },
  );
}

/**
 * Watches the first playing video of the page for `ms`: frames presented, the picture's size and
 * the frame indices of the test pattern at `pattern` (on a `screen` of that size) read back from
 * its strip, each with its presentation time.
 */
export async function readWatch(page, ms, pattern, screen = { width: 1920, height: 1080 }) {
  await installIndexReader(page, pattern, screen);
  return page.evaluate(
    ({ ms }) =>
      new Promise((resolve) => {
        const video = [...document.querySelectorAll("video")].find((v) => v.videoWidth > 0);
        if (!video) return resolve({ frames: 0, width: 0, height: 0, seen: [] });
        const seen = [];
        let frames = 0;
        const end = performance.now() + ms;
        const onFrame = (_now, meta) => {
          frames++;
          const index = window.__tvIndex(video, meta);
          if (index !== null) seen.push({ index, at: performance.timeOrigin + meta.presentationTime });
          if (performance.now() < end) video.requestVideoFrameCallback(onFrame);
          else resolve({ frames, width: meta.width, height: meta.height, seen });
        };
        video.requestVideoFrameCallback(onFrame);
        setTimeout(() => resolve({ frames, width: video.videoWidth, height: video.videoHeight, seen }), ms + 3000);
      }),
    { ms },
  );
}

/**
 * From now on every frame that any video of the page presents is noted in window.__tvFrames
 * ({index, at}: the pattern's index or null, the presentation time in ms since the epoch),
 * whichever element shows the watch (a new connection may bring a new one).
 */
export async function startFrameLog(page, pattern, screen = { width: 1920, height: 1080 }) {
  await installIndexReader(page, pattern, screen);
  await page.evaluate(() => {
    window.__tvFrames = [];
    const watched = new WeakSet();
    const follow = (video) => {
      const onFrame = (_now, meta) => {
        window.__tvFrames.push({ index: window.__tvIndex(video, meta), at: performance.timeOrigin + meta.presentationTime });
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    };
    window.__tvFrameTimer = setInterval(() => {
      for (const v of document.querySelectorAll("video"))
        if (!watched.has(v)) {
          watched.add(v);
          follow(v);
        }
    }, 10);
  });
}

/** The folder of a client's host logs. */
export const logDir = (client) => join(client.home, "data", "com.quorvenhallet.tellvane", "logs");

/** The host's current log file of a client. */
export const logPath = (client) => join(logDir(client), "Tellvane.log");

/** The host's log lines of a client from `since` (ms since the epoch) on: {at, target, message}. */
export function logLines(client, since) {
  const dir = logDir(client);
  const out = [];
  for (const f of existsSync(dir) ? readdirSync(dir) : [])
    for (const line of readFileSync(join(dir, f), "utf8").split("\n")) {
      const m = /^\[(\d{4}-\d\d-\d\d)\]\[(\d\d:\d\d:\d\d\.\d{3})Z\]\[([^\]]+)\]\[\w+\](?:\[[^\]]*\])* (.*)$/.exec(line);
      if (!m) continue;
      const at = Date.parse(`${m[1]}T${m[2]}Z`);
      if (at >= since) out.push({ at, target: m[3], message: m[4] });
    }
  return out.sort((a, b) => a.at - b.at);
}

/** Waits for the page's first video with a picture (a watch's first decoded frame). */
export function firstFrame(page, what) {
  return waitFor(what, () => page.evaluate(() => [...document.querySelectorAll("video")].some((v) => v.videoWidth > 0)), 30_000);
}

/**
 * Glass to glass: for each pattern frame a watch read back (readWatch), the time from its drawing
 * by the pattern program (`drawn`: index to time) to its presentation in the viewer, in ms.
 */
export function patternDelays(watch, drawn) {
  return watch.seen.map((f) => f.at - (drawn.get(f.index) ?? NaN)).filter((d) => d > 0 && d < 5000);
}

/** Fills the start page's sign-in form as a person types; returns when Enter was pressed. */
export async function signIn(page, account) {
  await page.getByLabel("Username or email").click();
  await page.keyboard.type(account.username);
  await page.getByLabel("Password", { exact: true }).click();
  await page.keyboard.type(account.password);
  const at = Date.now();
  await page.keyboard.press("Enter");
  return at;
}

/** From the signed-in home screen, the demo's room "geral" of "Estúdio Aberto", with its history. */
export async function openDemoRoom(page) {
  await page.getByText("Estúdio Aberto").first().click();
  await page.getByText("geral", { exact: true }).first().click();
  await page.getByPlaceholder("Message").waitFor({ timeout: 20_000 });
  await page.getByText("Bem-vindos ao Estúdio Aberto!").waitFor();
}

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** Starts `command` in a process group of its own, with its output kept for the failure text. */
export function start(command, args, env, label, stdin = "ignore") {
  const child = spawn(command, args, { env, stdio: [stdin, "pipe", "pipe"], detached: true });
  child.output = [];
  const keep = (chunk) => {
    child.output.push(chunk.toString("utf8"));
    if (child.output.length > 400) child.output.splice(0, 100);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  child.label = label;
  return child;
}

/**
 * PipeWire with its session manager WirePlumber, as on a desktop, in `env`'s runtime folder: their
 * session bus there first (its address then set in `env`), the daemon, then WirePlumber once the
 * daemon's socket is there. Each process joins `rig`'s, labelled with `name`.
 */
export async function startPipeWire(rig, env, name, timeoutMs) {
  const runtime = env.XDG_RUNTIME_DIR;
  const bus = `unix:path=${join(runtime, "bus")}`;
  const run = (command, args) => rig.children.push(start(command, args, env, `${command} ${name}`));
  run("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=${bus}`]);
  await waitFor(`${name}'s session bus`, () => existsSync(join(runtime, "bus")), timeoutMs, 20);
  env.DBUS_SESSION_BUS_ADDRESS = bus;
  run("pipewire", []);
  await waitFor(`${name}'s PipeWire`, () => existsSync(join(runtime, "pipewire-0")), timeoutMs, 20);
  run("wireplumber", []);
}

const alive = (pid) => {
  const stat = statOf(pid);
  return stat !== null && stat[0] !== "Z";
};

const signal = (pid, sig) => {
  try {
    process.kill(pid, sig);
  } catch {
    // already gone
  }
};

/**
 * Ends `child`, its process group and every process below it (a browser runs in a group of its
 * own), with SIGKILL for what is left after 3 s.
 */
async function stop(child) {
  if (!child?.pid) return;
  const pids = [child.pid, ...descendants(child.pid).map((p) => p.pid)];
  signal(-child.pid, "SIGTERM");
  for (const pid of pids) signal(pid, "SIGTERM");
  const end = Date.now() + 3000;
  while (Date.now() < end && pids.some(alive)) await sleep(50);
  signal(-child.pid, "SIGKILL");
  for (const pid of pids) if (alive(pid)) signal(pid, "SIGKILL");
}

/** The same, at once and without waiting: for a test process that is ending. */
function killNow(child) {
  if (!child?.pid) return;
  const pids = descendants(child.pid).map((p) => p.pid);
  signal(-child.pid, "SIGKILL");
  for (const pid of pids) signal(pid, "SIGKILL");
}

/** Fields of /proc/<pid>/stat after the command name (state is [0], ppid [1], utime [11], stime [12]). */
function statOf(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, "utf8");
    return text.slice(text.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

/** Every live descendant of `pid`, with its executable's path. */
export function descendants(pid) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = statOf(name);
    if (!stat || stat[0] === "Z") continue;
    const parent = Number(stat[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      let exe = "";
      try {
        exe = readlinkSync(`/proc/${c}/exe`);
      } catch {
        // gone meanwhile, or not ours to read
      }
      out.push({ pid: c, exe });
      walk(c);
    }
  };
  walk(pid);
  return out;
}

/** Processor time of `pid` so far, in ms (0 once it is gone). */
export function cpuMs(pid) {
  const stat = statOf(pid);
  return stat ? ((Number(stat[11]) + Number(stat[12])) * 1000) / 100 : 0;
}

export class Rig {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), "tv-whole-"));
    this.children = [];
    this.sound = {};
    this.env = { ...process.env };
    delete this.env.CHROMIUM_FLAGS;
    delete this.env.DBUS_SESSION_BUS_ADDRESS;
    // A test that fails or is interrupted leaves nothing running.
    this.onExit = () => {
      for (const child of this.children) killNow(child);
    };
    process.on("exit", this.onExit);
    for (const sig of ["SIGINT", "SIGTERM"])
      process.once(sig, () => {
        this.onExit();
        process.exit(130);
      });
  }

  /** Xvfb on a display number it picks itself, with openbox on it. */
  async startDisplay(width = 1920, height = 1080) {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
      detached: true,
    });
    xvfb.label = "Xvfb";
    this.children.push(xvfb);
    const display = await new Promise((resolve, reject) => {
      let text = "";
      xvfb.stdio[3].on("data", (d) => {
        text += d.toString();
        if (text.includes("\n")) resolve(`:${text.trim()}`);
      });
      xvfb.once("exit", () => reject(new Error("Xvfb ended")));
    });
    this.env.DISPLAY = display;
    this.children.push(start("openbox", [], this.env, "openbox"));
    await sleep(300);
    return display;
  }

  /**
   * A client's own sound server, as on a machine of its own (one client's capture must not take
   * the other's playback): PulseAudio on a private socket with speakers `out_<name>` and a
   * microphone `mic_<name>` that hears what is played into `feed_<name>`. Returns the environment
   * that points a client at them.
   */
  async startSound(name) {
    const d = join(this.dir, `pulse-${name}`);
    mkdirSync(join(d, "rt"), { recursive: true, mode: 0o700 });
    mkdirSync(join(d, "state"), { recursive: true });
    const socket = join(d, "rt", "native");
    const env = {
      ...this.env,
      XDG_RUNTIME_DIR: join(d, "rt"),
      PULSE_RUNTIME_PATH: join(d, "rt"),
      PULSE_STATE_PATH: join(d, "state"),
      HOME: d,
    };
    // Without a display it does not try to reach (or start) a session bus through X: two daemons
    // starting at once would wait on each other there.
    delete env.DISPLAY;
    const modules = [
      `module-null-sink sink_name=out_${name} rate=48000 channels=2`,
      `module-null-sink sink_name=feed_${name} rate=48000 channels=1`,
      // A microphone the browser lists (it leaves monitor sources out), heard from the feed.
      `module-remap-source source_name=mic_${name} master=feed_${name}.monitor`,
    ];
    const server = `unix:${socket}`;
    if (SOUND_SERVER === "pipewire") {
      // A desktop's PipeWire: the daemon, its session manager on a bus of their own, and its pulse
      // server on the same socket PulseAudio would use; the devices come over the protocol.
      Object.assign(env, {
        PIPEWIRE_RUNTIME_DIR: join(d, "rt"),
        XDG_CONFIG_HOME: join(d, "state", "config"),
        XDG_STATE_HOME: join(d, "state", "state"),
      });
      await startPipeWire(this, env, name, 5000);
      this.children.push(start("pipewire-pulse", [], env, `pipewire-pulse ${name}`));
    } else {
      this.children.push(
        start(
          "pulseaudio",
          [
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--disallow-exit",
            "--use-pid-file=no",
            "--log-target=stderr",
            "-L",
            `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
            ...modules.flatMap((m) => ["-L", m]),
          ],
          env,
          `pulseaudio ${name}`,
        ),
      );
    }
    // What a client of this server needs: its socket and, for PipeWire's own clients, its runtime folder.
    this.sound[name] = {
      ...this.env,
      PULSE_SERVER: server,
      ...(SOUND_SERVER === "pipewire" ? { PIPEWIRE_RUNTIME_DIR: join(d, "rt") } : {}),
    };
    await waitFor(`${name}'s sound server`, () => this.pactl(name, "info"), 10_000);
    if (SOUND_SERVER === "pipewire")
      for (const m of modules) {
        const [module, ...args] = m.split(" ");
        if (!this.pactl(name, "load-module", module, args.join(" "))) throw new Error(`${name}'s sound server refused ${m}`);
      }
    this.pactl(name, "set-default-sink", `out_${name}`);
    this.pactl(name, "set-default-source", `mic_${name}`);
    return { PULSE_SERVER: server, PULSE_SINK: `out_${name}`, PULSE_SOURCE: `mic_${name}` };
  }

  /** Runs pactl against `name`'s sound server; whether it succeeded. */
  pactl(name, ...args) {
    return spawnSync("pactl", args, { env: this.sound[name], stdio: "ignore" }).status === 0;
  }

  /**
   * An application with a window of its own on the display (tellvane-windows/tests/audio/window_player.py):
   * its window titled `title`, its sine of `hz` played on `name`'s sound server by itself through
   * libpulse (`how` "pulse") or by a PipeWire-native player it starts ("pw-cat"). Resolves once
   * the window is shown.
   */
  async startWindowApp(name, title, hz, how) {
    const script = new URL("../../tellvane-windows/tests/audio/window_player.py", import.meta.url).pathname;
    const child = start("/usr/bin/python3", [script, title, String(hz), how], this.sound[name], `window app ${title}`);
    this.children.push(child);
    const line = await waitFor(
      `${title}'s window`,
      () =>
        child.output
          .join("")
          .split("\n")
          .find((l) => l.startsWith("ready ")),
      15_000,
      50,
    );
    const [, window, frame, pid] = line.split(" ").map(Number);
    return { child, window, frame, pid };
  }

  /**
   * A sine of `hz` played on `name`'s sound server until the rig closes: by default into
   * `feed_<name>` (the client's microphone); with `program`, by a player process whose executable
   * has that name (as an application of its own) into `device`.
   */
  playTone(name, hz, { device = `feed_${name}`, program = null, channels = 1 } = {}) {
    let command = "pacat";
    if (program) {
      mkdirSync(join(this.dir, "bin"), { recursive: true });
      command = join(this.dir, "bin", program);
      if (!existsSync(command)) copyFileSync(spawnSync("sh", ["-c", "command -v pacat"]).stdout.toString().trim(), command);
      chmodSync(command, 0o755);
    }
    const child = start(
      command,
      [
        "--playback",
        `--device=${device}`,
        "--format=s16le",
        "--rate=48000",
        `--channels=${channels}`,
        `--client-name=${program ?? "pacat"}`,
      ],
      this.sound[name],
      `tone ${name} ${hz}`,
      "pipe",
    );
    child.stdin.on("error", () => {});
    let phase = 0;
    const chunk = () => {
      const buf = Buffer.alloc(4800 * 2 * channels);
      for (let i = 0; i < 4800; i++) {
        const v = Math.round(Math.sin((phase++ * 2 * Math.PI * hz) / 48000) * 12000);
        for (let c = 0; c < channels; c++) buf.writeInt16LE(v, (i * channels + c) * 2);
      }
      return buf;
    };
    const timer = setInterval(() => child.stdin.writable && child.stdin.write(chunk()), 100);
    child.once("exit", () => clearInterval(timer));
    this.children.push(child);
    return child;
  }

  /** The level (RMS, 0..1) of `hz` in what `out_<name>` played over `ms` (Goertzel). */
  async toneLevel(name, hz, ms = 1500) {
    const child = spawn("parec", [`--device=out_${name}.monitor`, "--format=s16le", "--rate=48000", "--channels=1"], {
      env: this.sound[name],
    });
    // `ms` of sound, however long the first of it takes to come (PipeWire wakes a suspended
    // device in a second or two).
    const chunks = [];
    let bytes = 0;
    child.stdout.on("data", (d) => {
      chunks.push(d);
      bytes += d.length;
    });
    const end = Date.now() + ms + 5000;
    while (bytes < ms * 96 && Date.now() < end) await sleep(20);
    child.kill();
    const pcm = Buffer.concat(chunks);
    const n = Math.floor(pcm.length / 2);
    if (n < 4800) return 0;
    const k = (2 * Math.PI * hz) / 48000;
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < n; i++) {
      const s0 = pcm.readInt16LE(i * 2) / 32768 + 2 * Math.cos(k) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const power = s1 * s1 + s2 * s2 - 2 * Math.cos(k) * s1 * s2;
    return (Math.sqrt(power) / n) * Math.SQRT2;
  }

  /**
   * One client: the host on a session bus of its own whose keyring is unlocked with a fresh
   * password, its own data and runtime folders, and a DevTools port for the test. With `bus`,
   * the host runs on that session bus instead (a desktop's own, whose keyring is already there).
   */
  async startClient(host, name, extraEnv = {}, { bus = null } = {}) {
    const home = join(this.dir, name);
    for (const sub of ["data", "run", "keyring"]) mkdirSync(join(home, sub), { recursive: true, mode: 0o700 });
    const devtools = await freePort();
    const env = {
      ...this.env,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_RUNTIME_DIR: join(home, "run"),
      TELLVANE_TEST_NO_UPDATE_CHECK: "1",
      TELLVANE_TEST_DEVTOOLS_PORT: String(devtools),
      ...extraEnv,
    };
    let child;
    if (bus) {
      env.DBUS_SESSION_BUS_ADDRESS = bus;
      child = start(host, [], env, name);
    } else {
      const script =
        'printf "%s" "$TV_KEYRING_PASSWORD" | XDG_DATA_HOME="$TV_KEYRING_DIR" gnome-keyring-daemon --unlock --components=secrets >/dev/null; ' +
        'unset TV_KEYRING_PASSWORD; exec "$0"';
      child = start(
        "dbus-run-session",
        ["--", "sh", "-c", script, host],
        { ...env, TV_KEYRING_DIR: join(home, "keyring"), TV_KEYRING_PASSWORD: `pw-${Math.random().toString(36).slice(2)}` },
        name,
      );
    }
    child.startedAt = Date.now();
    this.children.push(child);
    return { name, child, devtools, home, env, startedAt: child.startedAt };
  }

  /**
   * The moving test pattern window of pattern.py at (x, y); `frames` maps each index drawn to
   * its time (ms since the epoch; indices wrap at 4096, the latest time is kept).
   */
  startPattern(x, y, width, height, fps = 30) {
    const child = start(
      "/usr/bin/python3",
      [new URL("./pattern.py", import.meta.url).pathname, x, y, width, height, fps].map(String),
      this.env,
      "pattern",
    );
    child.frames = new Map();
    let rest = "";
    child.stdout.on("data", (d) => {
      const lines = (rest + d.toString("utf8")).split("\n");
      rest = lines.pop();
      for (const line of lines) {
        const [index, at] = line.split(" ").map(Number);
        child.frames.set(index, at);
      }
    });
    this.children.push(child);
    return child;
  }

  /** The X screen as a PNG file. */
  screenshot(file) {
    spawnSync("import", ["-window", "root", file], { env: this.env, stdio: "ignore" });
  }

  /** The shown windows of the display whose line in the window tree matches `re`. */
  shownWindows(re) {
    const xwininfo = (...args) => spawnSync("xwininfo", args, { env: this.env, encoding: "utf8" }).stdout ?? "";
    const lines = xwininfo("-root", "-tree")
      .split("\n")
      .filter((l) => re.test(l));
    return lines.map((l) => l.trim()).filter((l) => /IsViewable/.test(xwininfo("-id", l.split(" ")[0])));
  }

  async close() {
    for (const child of [...this.children].reverse()) await stop(child);
    process.off("exit", this.onExit);
    // A browser ends a moment after its host and may still be writing its profile.
    for (let i = 0; ; i++) {
      try {
        rmSync(this.dir, { recursive: true, force: true });
        return;
      } catch (error) {
        if (i === 20) throw error;
        await sleep(250);
      }
    }
  }

  /** The kept output of every process, for a failure's text. */
  output() {
    return this.children.map((c) => `--- ${c.label}\n${(c.output ?? []).join("").slice(-4000)}`).join("\n");
  }
}

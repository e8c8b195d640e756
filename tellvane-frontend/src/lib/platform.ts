// The page's single door to the desktop host (commands, window operations, badge, tray,
// updates, notifications, deep links) plus the browser context-menu filter.
import { invoke, listen } from "./host";
import { callEach } from "./listeners";

export type LogLevel = "info" | "warn" | "error";
export type ReleaseChannel = "stable" | "beta";
export type OsKind = "windows" | "macos" | "linux" | "outro";

export type UpdatePhase = "idle" | "downloading" | "ready" | "installing";
export interface UpdateStatus {
  phase: UpdatePhase;
  currentVersion: string;
  version: string | null;
  progress: number | null;
  notes: string | null;
  failedVersion: string | null;
  installedVersion: string | null;
  previousVersion: string | null;
}

export interface LastPanic {
  message: string;
  location: string | null;
}

export interface NotifyOptions {
  title: string;
  body: string;
  sound?: boolean;
  onClick?: () => void;
}

export interface Badge {
  count: number;
  color: string;
}

export const BADGE_BLUE = "#3b82f6";
export const BADGE_RED = "#f2555a";
const MAX_CLICK_HANDLERS = 50;
const MAIN_WINDOW = "main";

// ---- module state ----
let hidden = false;
const hiddenListeners: Array<(hidden: boolean) => void> = [];
const clickHandlers = new Map<number, (() => void) | undefined>();
let nextNotificationId = 1;
let actionListenerInstalled = false;
let currentBadge: Badge | null = null;
let badgeGeneration = 0;
let overlayShown = false;

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const ignore = () => {};

function prefersReducedMotion(): boolean {
  try {
    return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

// ---- badge drawing ----

/** RGBA pixels (32x32) of one badge drawing, or null where no canvas exists. */
export function drawBadgePixels(count: number, color: string, t = count > 0 ? 1 : 0): Uint8ClampedArray | null {
  const size = 32;
  let ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null = null;
  if (typeof OffscreenCanvas !== "undefined") {
    ctx = new OffscreenCanvas(size, size).getContext("2d");
  } else if (typeof document !== "undefined") {
    const canvas = document.createElement("canvas");
    canvas.width = size;
    canvas.height = size;
    try {
      ctx = canvas.getContext("2d");
    } catch {
      ctx = null;
    }
  }
  if (!ctx) return null;
  ctx.clearRect(0, 0, size, size);
  const r = 9 + 7 * t;
  ctx.fillStyle = color;
  ctx.beginPath();
  ctx.arc(size - r, size - r, r, 0, Math.PI * 2);
  ctx.fill();
  if (count > 0 && t > 0.5) {
    const label = count > 9 ? "9+" : String(count);
    ctx.globalAlpha = (t - 0.5) * 2;
    ctx.fillStyle = "#ffffff";
    ctx.font = `bold ${label.length >= 2 ? 17 : 21}px "Segoe UI", sans-serif`;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(label, 16, 17);
    ctx.globalAlpha = 1;
  }
  return ctx.getImageData(0, 0, size, size).data;
}

/** The overlay image of a badge; undefined where no canvas can draw it. */
async function badgeImage(badge: Badge, t?: number): Promise<unknown> {
  const pixels = drawBadgePixels(badge.count, badge.color, t);
  if (!pixels) return undefined;
  return invoke("plugin:image|new", { rgba: Array.from(pixels), width: 32, height: 32 });
}

/**
 * Sets the badge as the overlay, or removes the overlay when there is no badge (once: a window
 * without an overlay is not asked again).
 */
async function drawAndSet(generation: number, badge: Badge | null, t?: number): Promise<void> {
  const image = badge ? await badgeImage(badge, t) : null;
  if (generation !== badgeGeneration || image === undefined) return;
  if (image === null && !overlayShown) return;
  await invoke("plugin:window|set_overlay_icon", { label: MAIN_WINDOW, value: image });
  overlayShown = image !== null;
}

function refreshOverlay(): void {
  const once = () => {
    const generation = ++badgeGeneration;
    drawAndSet(generation, currentBadge).catch(ignore);
  };
  once();
  setTimeout(once, 500);
}

async function animateBadge(next: Badge | null): Promise<void> {
  const previous = currentBadge;
  currentBadge = next;
  const generation = ++badgeGeneration;
  const grows = !!previous && !!next && previous.count === 0 && next.count > 0;
  const shrinks = !!previous && !!next && previous.count > 0 && next.count === 0;
  if ((grows || shrinks) && next && previous && !prefersReducedMotion()) {
    const shown = grows ? next.count : previous.count;
    for (let n = 1; n <= 7; n++) {
      if (generation !== badgeGeneration) return;
      const e = 1 - Math.pow(1 - n / 8, 3);
      const t = grows ? e : 1 - e;
      try {
        await drawAndSet(generation, { count: shown, color: next.color }, t);
      } catch {
        // a failed step does not stop the animation
      }
      await sleep(27.5);
    }
  }
  if (generation !== badgeGeneration) return;
  await drawAndSet(generation, next);
}

// ---- hidden state ----

function setHidden(value: boolean): void {
  if (value === hidden) return;
  hidden = value;
  callEach(hiddenListeners, value);
  if (!value) refreshOverlay();
}

async function showWindow(): Promise<void> {
  for (const op of ["unminimize", "show", "set_focus"]) {
    try {
      await invoke(`plugin:window|${op}`, { label: MAIN_WINDOW });
    } catch {
      // each step's failure is ignored
    }
  }
  setHidden(false);
}

// ---- notifications ----

function installActionListener(): void {
  if (actionListenerInstalled) return;
  actionListenerInstalled = true;
  listen("notification-clicked", (payload) => {
    const id = payload && typeof payload === "object" ? (payload as { id?: unknown }).id : payload;
    const key = typeof id === "number" ? id : Number(id);
    const handler = clickHandlers.get(key);
    clickHandlers.delete(key);
    void showWindow().then(() => {
      if (handler) handler();
    });
  }).catch(ignore);
}

// ---- context-menu filter ----

const NO_MENU_INPUT_TYPES = new Set(["range", "checkbox", "radio", "button", "submit", "file", "color"]);

function editableOwner(target: EventTarget | null): Element | null {
  let node: Node | null = target instanceof Node ? target : null;
  if (node && !(node instanceof Element)) node = node.parentElement;
  for (let el = node as Element | null; el; el = el.parentElement) {
    const tag = el.tagName;
    if (tag === "INPUT" || tag === "TEXTAREA") return el;
    const ce = el.getAttribute("contenteditable");
    if (ce !== null && ce.toLowerCase() !== "false") return el;
  }
  return null;
}

export function contextMenuFilter(event: MouseEvent): void {
  if (event.defaultPrevented) return;
  if (event.shiftKey && window.__TELLVANE_CHANNEL_SWITCH__ === true) return;
  const owner = editableOwner(event.target);
  const blocks = !owner || (owner.tagName === "INPUT" && NO_MENU_INPUT_TYPES.has(((owner as HTMLInputElement).type || "").toLowerCase()));
  if (!blocks) return;
  const selection = typeof window.getSelection === "function" ? window.getSelection() : null;
  if (selection && selection.toString().length > 0) return;
  event.preventDefault();
}

// ---- the adapter ----

function osKind(): OsKind {
  const os = typeof window !== "undefined" ? window.__TELLVANE_OS__ : undefined;
  return os === "windows" || os === "macos" || os === "linux" ? os : "outro";
}

const canExcludeAudio = typeof globalThis !== "undefined" && "MediaStreamTrackGenerator" in globalThis && "AudioData" in globalThis;

export const desktopPlatform = {
  target: "desktop" as const,
  deviceKind: () => "computer" as const,
  osKind,
  getVersion: () => invoke<string>("plugin:app|version"),
  log(level: LogLevel, text: string, silent?: boolean): void {
    if (silent === true) return;
    invoke("frontend_log", { level, message: text }).catch(ignore);
  },
  setLogContext(room: string, name: string): void {
    invoke("set_log_context", { room, name }).catch(ignore);
  },
  uploadLog(
    url: string,
    description: string | undefined,
    _context: unknown,
    turnstileToken?: string | null,
    reporterToken?: string | null,
  ): Promise<unknown> {
    const args: Record<string, unknown> = {
      url,
      turnstileToken: turnstileToken ?? null,
      reporterToken: reporterToken ?? null,
    };
    if (description !== undefined) args.description = description;
    return invoke("report_problem", args);
  },
  loadSession: () => invoke<string | null>("session_get"),
  saveSession: (token: string) => invoke<void>("session_set", { token }),
  clearSession: () => invoke<void>("session_clear"),
  onOpenUrl(handler: (url: string) => void): void {
    invoke<unknown>("plugin:deep-link|get_current")
      .then((urls) => {
        if (Array.isArray(urls)) for (const url of urls) if (typeof url === "string") handler(url);
      })
      .catch(ignore);
    listen("deep-link://new-url", (payload) => {
      if (Array.isArray(payload)) for (const url of payload) if (typeof url === "string") handler(url);
    }).catch(ignore);
  },
  canExcludeAudio,
  listAudioSessions: () => invoke<string[]>("list_audio_sessions"),
  notificationPermission: () => "granted" as const,
  requestNotificationPermission: () => Promise.resolve("granted" as const),
  notify({ title, body, sound, onClick }: NotifyOptions): void {
    installActionListener();
    const id = nextNotificationId++;
    clickHandlers.set(id, onClick);
    while (clickHandlers.size > MAX_CLICK_HANDLERS) {
      const oldest = clickHandlers.keys().next().value as number;
      clickHandlers.delete(oldest);
    }
    const options: Record<string, unknown> = { id, title, body };
    if (sound === true) options.sound = "Default";
    invoke("plugin:notification|notify", { options }).catch(ignore);
  },
  setBadge({ unread, live }: { unread: number; live: boolean }): void {
    const color = live ? BADGE_RED : unread > 0 ? BADGE_BLUE : null;
    const next = color ? { count: unread, color } : null;
    animateBadge(next).catch(ignore);
    invoke("set_tray_badge", { color, unread }).catch(ignore);
  },
  tray: {
    onQuitRequested(handler: () => void): void {
      listen("quit-requested", () => {
        invoke("quit_ack").catch(ignore);
        handler();
      }).catch(ignore);
    },
    quit: () => invoke<void>("app_quit"),
    isHidden: () => hidden,
    onHiddenChange(listener: (hidden: boolean) => void): void {
      hiddenListeners.push(listener);
    },
    setLabels(open: string, quit: string): void {
      invoke("set_tray_labels", { open, quit }).catch(ignore);
    },
    show: showWindow,
  },
  updates: {
    status: () => invoke<UpdateStatus>("update_status"),
    onStatus(handler: (status: UpdateStatus) => void): Promise<() => void> {
      return listen("update-status", (payload) => handler(payload as UpdateStatus));
    },
    install: () => invoke<void>("update_install"),
  },
  setChannel: (channel: ReleaseChannel) => invoke<void>("set_channel", { channel }),
  /** Opens an http(s) address in the system's default browser. */
  openExternal: (url: string) => invoke<void>("open_external", { url }),
  takeLastPanic: () => invoke<LastPanic | null>("take_last_panic"),
  takeFirstRun: () => invoke<boolean>("take_first_run"),
};

export type DesktopPlatform = typeof desktopPlatform;

// Effects of loading this module.
listen("window-hidden", () => setHidden(true)).catch(ignore);
listen("window-shown", () => setHidden(false)).catch(ignore);
if (typeof document !== "undefined") {
  document.addEventListener("contextmenu", contextMenuFilter);
}

/** Test hook: the badge last asked for. */
export function currentBadgeForTest(): Badge | null {
  return currentBadge;
}

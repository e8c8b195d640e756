// Page side of the host transport: calls go out through the `__tvIpc` binding that the
// host adds to the main frame; answers and events come back through `__tvDeliver`.

export type EventHandler = (payload: unknown) => void;

type Pending = { resolve: (value: unknown) => void; reject: (error: unknown) => void };

type Delivery =
  { id: number; ok: true; value?: unknown } | { id: number; ok: false; error?: unknown } | { event: string; payload?: unknown };

declare global {
  interface Window {
    __tvIpc?: (message: string) => void;
    __tvDeliver?: (message: unknown) => void;
    __TELLVANE_CHANNEL__?: unknown;
    __TELLVANE_CHANNEL_SWITCH__?: unknown;
    __TELLVANE_OS__?: unknown;
  }
}

const pending = new Map<number, Pending>();
const handlers = new Map<string, Map<number, EventHandler>>();
let nextCallId = 1;
let nextHandlerId = 1;

function deliver(raw: unknown): void {
  let message: unknown = raw;
  if (typeof raw === "string") {
    try {
      message = JSON.parse(raw);
    } catch {
      return;
    }
  }
  if (!message || typeof message !== "object") return;
  const m = message as Delivery;
  if ("id" in m && typeof m.id === "number") {
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (m.ok) call.resolve(m.value ?? null);
    else call.reject(typeof m.error === "string" ? m.error : String(m.error));
    return;
  }
  if ("event" in m && typeof m.event === "string") {
    const forEvent = handlers.get(m.event);
    if (!forEvent) return;
    for (const handler of [...forEvent.values()]) {
      try {
        handler(m.payload ?? null);
      } catch (error) {
        console.error(error);
      }
    }
  }
}

if (typeof window !== "undefined") {
  window.__tvDeliver = deliver;
}

/** Calls a host command (bare name) or module operation ("plugin:" + module + "|" + op). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = typeof window !== "undefined" ? window.__tvIpc : undefined;
  if (typeof ipc !== "function") {
    return Promise.reject("host indisponível");
  }
  const id = nextCallId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    try {
      ipc(JSON.stringify({ id, cmd, args }));
    } catch (error) {
      pending.delete(id);
      reject(error instanceof Error ? error.message : String(error));
    }
  });
}

/** Subscribes to a host event; the promise settles once the host has registered it. */
export async function listen(event: string, handler: EventHandler): Promise<() => void> {
  const id = nextHandlerId++;
  let forEvent = handlers.get(event);
  if (!forEvent) {
    forEvent = new Map();
    handlers.set(event, forEvent);
  }
  forEvent.set(id, handler);
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (error) {
    forEvent.delete(id);
    throw error;
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    handlers.get(event)?.delete(id);
    invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
  };
}

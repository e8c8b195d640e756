// The human-check widget behind one function. Its tokens are single-use: each is handed out
// once, then the widget is reset so that it produces a fresh one.
import { TURNSTILE_SCRIPT_URL, TURNSTILE_SITE_KEYS } from "./config";

export type TurnstileUse = keyof typeof TURNSTILE_SITE_KEYS;

interface TurnstileApi {
  render: (element: HTMLElement, options: Record<string, unknown>) => string | undefined;
  reset: (id?: string) => void;
  remove: (id?: string) => void;
}

declare global {
  interface Window {
    turnstile?: TurnstileApi;
  }
}

export const TOKEN_WAIT_MS = 15_000;

let scriptUrl = TURNSTILE_SCRIPT_URL;
let loading: Promise<TurnstileApi> | null = null;

function loadScript(): Promise<TurnstileApi> {
  loading ??= new Promise<TurnstileApi>((resolve, reject) => {
    const script = document.createElement("script");
    script.src = scriptUrl;
    script.async = true;
    script.onload = () => {
      if (window.turnstile) resolve(window.turnstile);
      else {
        // A script without the widget is tried again at a later use.
        loading = null;
        reject(new Error("Turnstile sem API"));
      }
    };
    script.onerror = () => {
      loading = null;
      reject(new Error("Turnstile não carregou"));
    };
    document.head.appendChild(script);
  });
  return loading;
}

export interface TurnstileHandle {
  getToken: () => Promise<string | null>;
  remove: () => void;
}

export function createTurnstileWidget(use: TurnstileUse, element: HTMLElement): TurnstileHandle {
  let token: string | null = null;
  let waiting: ((token: string | null) => void) | null = null;
  let widgetId: string | null = null;
  let api: TurnstileApi | null = null;
  let removed = false;

  const settle = (value: string | null) => {
    const resolve = waiting;
    waiting = null;
    if (resolve) resolve(value);
  };

  const rendered: Promise<void> = loadScript().then(
    (loaded) => {
      if (removed) return;
      try {
        const id = loaded.render(element, {
          sitekey: TURNSTILE_SITE_KEYS[use],
          appearance: "interaction-only",
          callback: (value: string) => {
            token = value;
            if (waiting) {
              token = null;
              settle(value);
              reset();
            }
          },
          "expired-callback": () => {
            token = null;
            reset();
          },
          "error-callback": () => {
            token = null;
            settle(null);
          },
        });
        if (typeof id === "string" || typeof id === "number") {
          widgetId = String(id);
          api = loaded;
        }
      } catch {
        widgetId = null;
      }
    },
    () => {},
  );

  function reset() {
    if (api && widgetId !== null && !removed) {
      try {
        api.reset(widgetId);
      } catch {
        // the next getToken waits for a token that may not come: it times out
      }
    }
  }

  async function getToken(): Promise<string | null> {
    await rendered;
    if (removed || widgetId === null) return null;
    if (token !== null) {
      const value = token;
      token = null;
      reset();
      return value;
    }
    settle(null); // a newer caller takes over the wait
    return new Promise<string | null>((resolve) => {
      const timer = setTimeout(() => {
        if (waiting === done) waiting = null;
        resolve(null);
      }, TOKEN_WAIT_MS);
      const done = (value: string | null) => {
        clearTimeout(timer);
        resolve(value);
      };
      waiting = done;
    });
  }

  function remove() {
    if (removed) return;
    removed = true;
    settle(null);
    if (api && widgetId !== null) {
      try {
        api.remove(widgetId);
      } catch {
        // already gone
      }
    }
  }

  return { getToken, remove };
}

/** Test hook: another script address, and a fresh loader. */
export function setTurnstileScriptForTest(url: string): void {
  scriptUrl = url;
  loading = null;
}

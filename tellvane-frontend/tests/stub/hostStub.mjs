// Stand-in for the host's side of the page transport, for page tests without the host.
// It plays the `__tvIpc` binding and answers through `window.__tvDeliver` asynchronously,
// the way the host's Runtime.evaluate does. Self-contained: it is also injected into pages
// as source text.
export function installHostStub(win, options = {}) {
  const responses = Object.assign(
    {
      "plugin:app|version": "1.4.2-build.58",
      "plugin:deep-link|get_current": null,
      session_get: null,
      take_first_run: false,
      take_last_panic: null,
      update_status: {
        phase: "idle",
        currentVersion: "1.4.2-build.58",
        version: null,
        progress: null,
        notes: null,
        failedVersion: null,
        installedVersion: null,
        previousVersion: null,
      },
      "plugin:image|new": 1,
    },
    options.responses || {},
  );
  const errors = Object.assign({}, options.errors || {});
  const listeners = {};
  const calls = [];
  let nextRid = 100;
  const deliver = (message) => {
    setTimeout(() => {
      if (typeof win.__tvDeliver === "function") win.__tvDeliver(JSON.stringify(message));
    }, 0);
  };
  win.__TELLVANE_CHANNEL__ = options.channel || "stable";
  win.__TELLVANE_CHANNEL_SWITCH__ = false;
  win.__TELLVANE_OS__ = "windows";
  win.__tvCalls = calls;
  win.__tvStub = { responses, errors, listeners };
  win.__tvIpc = (text) => {
    const { id, cmd, args } = JSON.parse(text);
    const call = { cmd, args };
    Object.defineProperty(call, "at", { value: Date.now(), enumerable: false });
    calls.push(call);
    if (cmd === "plugin:event|listen") {
      (listeners[args.event] = listeners[args.event] || []).push(args.handler);
      return deliver({ id, ok: true, value: args.handler });
    }
    if (cmd === "plugin:event|unlisten") {
      listeners[args.event] = (listeners[args.event] || []).filter((h) => h !== args.eventId);
      return deliver({ id, ok: true, value: null });
    }
    if (cmd in errors) return deliver({ id, ok: false, error: errors[cmd] });
    if (cmd === "session_set" && !(cmd in responses)) {
      responses.session_get = args.token;
      return deliver({ id, ok: true, value: null });
    }
    if (cmd === "session_clear" && !(cmd in responses)) {
      responses.session_get = null;
      return deliver({ id, ok: true, value: null });
    }
    if (cmd === "plugin:image|new") {
      call.value = nextRid++;
      return deliver({ id, ok: true, value: call.value });
    }
    const value = cmd in responses ? responses[cmd] : null;
    deliver({ id, ok: true, value });
  };
  win.__tvEmit = (event, payload = null) => {
    if ((listeners[event] || []).length > 0) deliver({ event, payload });
  };
}

// A host test program speaking JSON lines: requests {"id","cmd","args"} on its standard input,
// answers {"id","ok","value"|"error"} and events {"event",...} on its standard output.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

/** Starts `binary`; `onEvent` gets every event line. request() resolves with the answer line. */
export function startLineProgram(binary, args, onEvent) {
  const child = spawn(binary, args, { stdio: ["pipe", "pipe", "pipe"] });
  const pending = new Map();
  let nextId = 1;
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  child.stderr.on("data", () => {});
  child.stdin.on("error", () => {});
  child.once("exit", (code, signal) => {
    for (const done of pending.values()) done({ ok: false, error: `${binary} ended (${code ?? signal})` });
    pending.clear();
  });
  createInterface({ input: child.stdout }).on("line", (text) => {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof m.event === "string") return onEvent(m);
    const done = pending.get(m.id);
    pending.delete(m.id);
    done?.(m);
  });
  return {
    child,
    ended,
    request: (cmd, requestArgs = {}) =>
      new Promise((resolve) => {
        if (ended()) return resolve({ ok: false, error: `${binary} ended` });
        const id = nextId++;
        pending.set(id, resolve);
        child.stdin.write(`${JSON.stringify({ id, cmd, args: requestArgs })}\n`);
      }),
    /** Closes its input (the program ends by itself) and kills it 2 s later if it has not. */
    stop: () =>
      new Promise((resolve) => {
        if (ended()) return resolve();
        child.once("exit", () => resolve());
        child.stdin.end();
        setTimeout(() => child.kill("SIGKILL"), 2_000).unref();
      }),
  };
}

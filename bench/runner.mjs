// What the sidecar benchmarks share: their command line, percentiles, and one binary's run in a
// node process of its own (its browsers' logs and memory are its own), which prints its result as
// the last line of JSON.
import { spawn } from "node:child_process";

// The value after `--name`, or `dflt`.
export function option(argv, name, dflt) {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : dflt;
}

// The arguments that are neither options nor the values of the options named in `valued`.
export function binaries(argv, valued) {
  return argv.filter((a, i) => !a.startsWith("--") && !(i > 0 && valued.includes(argv[i - 1])));
}

export function percentile(values, q) {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

// Runs `node script args...` and resolves with its last line parsed, or null when it failed.
export async function runChild(script, args, env = process.env) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ["ignore", "pipe", "inherit"], env });
  let text = "";
  child.stdout.on("data", (d) => (text += d));
  const code = await new Promise((r) => child.on("close", r));
  if (code !== 0) return null;
  return JSON.parse(text.trim().split("\n").pop());
}

// In the child that runChild started ("--one" first): runs body with the rest of the arguments,
// prints its result and ends the process.
export async function childPart(argv, body) {
  if (argv[0] !== "--one") return;
  process.stdout.write(JSON.stringify(await body(...argv.slice(1))) + "\n");
  process.exit(0);
}

// Emulated links between network namespaces (root only): a server namespace and one namespace
// per viewer, all on one bridge in a lab namespace, each viewer's link through Debian's vde2
// wirefilter where it has delay, loss or a bandwidth cap (this kernel has no netem). Addresses
// are of the range for benchmarks (198.18.0.0/24): the server 198.18.0.1, viewer i 198.18.0.(10+i).
// Traffic stays inside these namespaces; close() removes them and the vde processes, and a lab
// of an earlier run whose process is gone is removed at the next start.
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CHROMIUM } from "../e2e/sfu/lib.mjs";

const ip = (...args) => execFileSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function removeStale() {
  const list = spawnSync("ip", ["netns", "list"], { encoding: "utf8" }).stdout ?? "";
  for (const line of list.split("\n")) {
    const m = /^(tvl(\d+)[a-z0-9]+)/.exec(line);
    if (!m) continue;
    const owner = Number(m[2]);
    if (owner === process.pid || existsSync(`/proc/${owner}`)) continue;
    spawnSync("ip", ["netns", "del", m[1]]);
  }
}

// links: [{delay (ms one way), jitter (ms), loss (% each way), bandwidth (bytes/s)}], one per viewer.
export async function makeLab(links) {
  if (process.geteuid?.() !== 0) throw new Error("the lab needs root");
  removeStale();
  const p = `tvl${process.pid}`;
  const dir = mkdtempSync(join(tmpdir(), "tv-netlab-"));
  const lab = `${p}lab`;
  const srv = `${p}s`;
  const viewers = links.map((_, i) => `${p}v${i}`);
  const groups = []; // process groups of the wirefilter pipelines
  const singles = []; // the vde_switch daemons
  const lab_ = { lab, srv, viewers, dir, server: "198.18.0.1", address: (i) => `198.18.0.${10 + i}` };
  lab_.close = () => {
    for (const pid of [...groups.map((g) => -g), ...singles]) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        // already gone
      }
    }
    for (const ns of [srv, ...viewers, lab]) spawnSync("ip", ["netns", "del", ns]);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    for (const ns of [lab, srv, ...viewers]) {
      ip("netns", "add", ns);
      ip("-n", ns, "link", "set", "lo", "up");
    }
    ip("-n", lab, "link", "add", "br0", "type", "bridge");
    ip("-n", lab, "link", "set", "br0", "up");
    // One end of a veth pair in the host's namespace as e0, the other on `bridge` in the lab.
    const plug = (ns, name, address, bridge) => {
      ip("-n", lab, "link", "add", `x${name}`, "type", "veth", "peer", "name", name);
      ip("-n", lab, "link", "set", `x${name}`, "netns", ns);
      ip("-n", ns, "link", "set", `x${name}`, "name", "e0");
      ip("-n", ns, "addr", "add", `${address}/24`, "dev", "e0");
      ip("-n", ns, "link", "set", "e0", "up");
      ip("-n", lab, "link", "set", name, "master", bridge, "up");
    };
    plug(srv, "vs", lab_.server, "br0");
    for (const [i, link] of links.entries()) {
      const clean = !link.delay && !link.loss && !link.bandwidth;
      if (clean) {
        plug(viewers[i], `v${i}`, lab_.address(i), "br0");
        continue;
      }
      // viewer's veth -> bridge b<i> -> tap a<i> (vde_switch) -> wirefilter -> tap t<i> -> br0
      ip("-n", lab, "link", "add", `b${i}`, "type", "bridge");
      ip("-n", lab, "link", "set", `b${i}`, "up");
      plug(viewers[i], `v${i}`, lab_.address(i), `b${i}`);
      const sock = join(dir, `sw${i}`);
      // A pipeline in a session of its own (its shell's id names the group), its output in `log`.
      const start = (pipeline, log) => {
        const pidFile = join(dir, `${log}.pid`);
        const inner = `echo $$ > ${pidFile}; ${pipeline}`;
        execFileSync("ip", ["netns", "exec", lab, "sh", "-c", `setsid -f sh -c '${inner}' </dev/null >${join(dir, log)}.log 2>&1`], {
          stdio: ["ignore", "ignore", "ignore"],
        });
        return pidFile;
      };
      // vde_switch reads commands on standard input unless it runs as a daemon.
      const switchPid = join(dir, `sw${i}.pid`);
      execFileSync("ip", ["netns", "exec", lab, "vde_switch", "--daemon", "--hub", "--tap", `a${i}`, "--sock", sock,
        "--pidfile", switchPid], { stdio: ["ignore", "ignore", "ignore"] });
      const pids = [switchPid];
      for (let k = 0; k < 100 && !existsSync(join(sock, "ctl")); k++) await sleep(20);
      const filter = [
        `-v ${sock}:tap://t${i}`,
        link.delay ? `-d ${link.delay}+${link.jitter ?? 0}` : "",
        link.loss ? `-l ${link.loss}` : "",
        link.bandwidth ? `-b ${link.bandwidth}` : "",
        `-M ${join(dir, `wf${i}.mgmt`)}`,
      ].join(" ");
      // wirefilter reads commands on standard input: one that never ends.
      pids.push(start(`sleep infinity | wirefilter ${filter}`, `wf${i}`));
      for (const [k, f] of pids.entries()) {
        for (let n = 0; n < 100 && !existsSync(f); n++) await sleep(10);
        const pid = Number(readFileSync(f, "utf8").trim());
        // The switch is a process of its own; the filter's shell leads a group (sleep, wirefilter).
        if (k === 0) singles.push(pid);
        else groups.push(pid);
      }
      // The taps exist once both processes have them open.
      for (const tap of [`a${i}`, `t${i}`]) {
        for (let k = 0; k < 200; k++) {
          if (spawnSync("ip", ["-n", lab, "link", "show", tap], { stdio: "ignore" }).status === 0) break;
          await sleep(20);
        }
      }
      ip("-n", lab, "link", "set", `a${i}`, "master", `b${i}`, "up");
      ip("-n", lab, "link", "set", `t${i}`, "master", "br0", "up");
    }
    return lab_;
  } catch (e) {
    lab_.close();
    throw e;
  }
}

// A Chromium that runs in `ns` (Playwright's executablePath).
export function chromiumIn(lab, ns) {
  const file = join(lab.dir, `chromium-${ns}`);
  writeFileSync(file, `#!/bin/sh\nexec ip netns exec ${ns} ${CHROMIUM} "$@"\n`);
  chmodSync(file, 0o755);
  return file;
}

// The round trip from the server's namespace to viewer i (ms, median of a few pings).
export function pingFrom(lab, i) {
  const out = spawnSync("ip", ["netns", "exec", lab.srv, "ping", "-c", "5", "-i", "0.2", "-q", lab.address(i)], {
    encoding: "utf8",
  }).stdout;
  const m = /= [\d.]+\/([\d.]+)\//.exec(out ?? "");
  return m ? Number(m[1]) : NaN;
}

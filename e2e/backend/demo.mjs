// A small demo on the stand-in backend (voice.mjs and the layers under it), for trying the
// real client by hand and for the whole-client test: two accounts, a community with three rooms
// and a little chat history, sent through the rooms' own sockets.
//
//   import { startDemoBackend } from "../e2e/backend/demo.mjs";
//   const demo = await startDemoBackend({ port: 47800 });   // demo.url, demo.accounts, demo.close()
//
// Run alone: node e2e/backend/demo.mjs [--port N] [--accounts FILE]
// It prints the address and the accounts (passwords are new on every start), or writes them as
// JSON to FILE (readable by its owner only) when asked.
import { randomBytes } from "node:crypto";
import { writeFileSync } from "node:fs";
import { createServer } from "node:http";
import WebSocket from "ws";
import { startVoiceBackend } from "./voice.mjs";

export const DEMO_COMMUNITY = { id: "c-demo", name: "Estúdio Aberto" };
/** An invitation link of the demo, to a community the demo accounts are not in. */
export const DEMO_INVITE = { code: "Convite123", community: { id: "c-convite", name: "Clube do Convite" } };
export const DEMO_ROOMS = [
  { id: "r-geral", name: "geral" },
  { id: "r-jogos", name: "jogos" },
  { id: "r-cinema", name: "cinema" },
];
const HISTORY = [
  ["ana", "r-geral", "Bem-vindos ao Estúdio Aberto!"],
  ["bruno", "r-geral", "Oi, Ana. Hoje à noite tem sessão de jogos?"],
  ["ana", "r-geral", "Tem sim, às 21h na sala jogos. Vou transmitir a tela."],
  ["bruno", "r-jogos", "Já estou por aqui."],
];

const password = () => `demo-${randomBytes(6).toString("hex")}`;

/** Sends `bodies` into `room` as the signed-in `session`, through the room's own socket. */
async function say(url, session, room, bodies) {
  const join = await fetch(`${url}/rooms/${encodeURIComponent(room)}/join`, {
    method: "POST",
    headers: { authorization: `Bearer ${session}`, "content-type": "application/json" },
    body: "{}",
  });
  if (!join.ok) throw new Error(`demo: join ${room} answered ${join.status}`);
  const { token } = await join.json();
  const ws = new WebSocket(`${url.replace(/^http/, "ws")}/rooms/${encodeURIComponent(room)}/ws`, ["tellvane.v1", token]);
  await new Promise((resolve, reject) => {
    let left = bodies.length;
    ws.on("error", reject);
    ws.on("message", (data) => {
      const m = JSON.parse(data.toString("utf8"));
      if (m.type === "welcome") bodies.forEach((body, i) => ws.send(JSON.stringify({ type: "send", body, clientId: `demo-${i}` })));
      if (m.type === "message" && m.clientId && --left === 0) {
        ws.send(JSON.stringify({ type: "read", seq: m.message.seq })); // the author has read up to here
        setTimeout(resolve, 50);
      }
    });
  });
  ws.close();
}

/** The IPv6 probe's stand-in: any request on [::1] is answered (the same port when one is given). */
async function startIpv6Probe(port) {
  const server = createServer((req, res) => res.writeHead(204, { "Access-Control-Allow-Origin": "*" }).end());
  try {
    await new Promise((resolve, reject) => server.once("error", reject).listen(port, "::1", resolve));
  } catch {
    return null; // no IPv6 loopback here: the client shows its missing-IPv6 notice, as it would
  }
  return {
    url: `http://[::1]:${server.address().port}/`,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

export async function startDemoBackend({ port = 0, host = "127.0.0.1" } = {}) {
  const backend = await startVoiceBackend({ host, port });
  const probe = await startIpv6Probe(port ? port : 0);
  const accounts = [
    { id: "u-ana", username: "ana", displayName: "Ana Costa", email: "ana@demo.test", password: password() },
    { id: "u-bruno", username: "bruno", displayName: "Bruno Lima", email: "bruno@demo.test", password: password() },
  ];
  backend.seed({
    users: accounts,
    communities: [
      {
        ...DEMO_COMMUNITY,
        description: "Uma comunidade de demonstração.",
        members: [
          { userId: "u-ana", role: "owner" },
          { userId: "u-bruno", role: "member" },
        ],
        rooms: DEMO_ROOMS,
      },
      {
        ...DEMO_INVITE.community,
        description: "A comunidade do convite de demonstração.",
        members: [{ userId: "u-bruno", role: "owner" }],
        rooms: [{ id: "r-convite", name: "recepção" }],
      },
    ],
    invites: [{ code: DEMO_INVITE.code, communityId: DEMO_INVITE.community.id }],
    inbox: { "u-ana": { friends: [] }, "u-bruno": { friends: [] } },
  });
  const sessions = {};
  for (const a of accounts) {
    const r = await fetch(`${backend.url}/auth/login`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ identifier: a.username, password: a.password }),
    });
    sessions[a.username] = (await r.json()).token;
  }
  // One socket per run of the same author and room keeps the order of the history.
  for (let i = 0; i < HISTORY.length;) {
    const [who, room] = HISTORY[i];
    const run = [];
    while (i < HISTORY.length && HISTORY[i][0] === who && HISTORY[i][1] === room) run.push(HISTORY[i++][2]);
    await say(backend.url, sessions[who], room, run);
  }
  return {
    ...backend,
    ipv6ProbeUrl: probe?.url ?? null,
    accounts: accounts.map(({ username, email, password: pw, displayName }) => ({ username, email, password: pw, displayName })),
    inviteLink: `tellvane://convite/${DEMO_INVITE.code}`,
    close: async () => {
      await probe?.close();
      await backend.close();
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const arg = (name) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
  };
  const demo = await startDemoBackend({ port: Number(arg("--port") ?? 0) });
  const file = arg("--accounts");
  if (file)
    writeFileSync(file, JSON.stringify({ url: demo.url, accounts: demo.accounts, inviteLink: demo.inviteLink }, null, 2), {
      mode: 0o600,
    });
  else {
    console.log(`demo backend: ${demo.url}`);
    for (const a of demo.accounts) console.log(`  ${a.displayName}: sign in as ${a.username} (or ${a.email}), password ${a.password}`);
    console.log(`  an invitation link: ${demo.inviteLink}`);
  }
  const stop = () => demo.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

// Drives one negotiation between a page and the sidecar over its control lines, relaying
// candidates both ways as the host and the front end would.
import { addRemoteCandidate, applyAnswer, connectionInfo, takeLocalCandidates } from "./pages.mjs";
import { check } from "./lib.mjs";

let mdnsCounter = 0;
// The page's host candidates as a browser without media permission writes them.
export function toMdns(c) {
  const parts = c.candidate.split(" ");
  if (parts.length > 7 && parts[7] === "host") {
    mdnsCounter++;
    parts[4] = `0a1b2c3d-0000-4000-8000-${String(mdnsCounter).padStart(12, "0")}.local`;
  }
  return { ...c, candidate: parts.join(" ") };
}

// kind: 'producer' or 'consumer' (with id). Returns once both ends report connected.
// Hands the sidecar's lines from index `from` that `mine` accepts to `onLine`, one at a time in
// the order they were written, looking again every 20 ms; an error line among them throws.
// Returns the stop, which resolves once the last line handed on is done (or rejects with the throw).
export function followSidecar(sfu, from, mine, onLine, pollMs = 20, expectedError = () => false) {
  let stop = false;
  const task = (async () => {
    let at = from;
    while (!stop) {
      while (at < sfu.lines.length) {
        const m = sfu.lines[at++];
        if (!mine(m)) continue;
        if (m.type === "error") {
          if (expectedError(m)) continue;
          throw new Error(`sidecar error: ${JSON.stringify(m)}`);
        }
        await onLine(m);
      }
      await new Promise((r) => setTimeout(r, pollMs));
    }
  })();
  return async () => {
    stop = true;
    await task;
  };
}

// `mapCandidate` rewrites the sidecar's candidates on their way to the page (a relay in between;
// null keeps one from the page); `pollMs` is how often lines and candidates are looked for each
// way; an error line that `expectedError` accepts does not end the negotiation.
export async function negotiate(
  sfu,
  page,
  { kind, id, offer, iceServers = [], mdns = false, mapCandidate = (c) => c, pollMs = 20, expectedError = () => false },
) {
  const isProducer = kind === "producer";
  const answerType = isProducer ? "producerAnswer" : "consumerAnswer";
  const candType = isProducer ? "producerCandidate" : "consumerCandidate";
  const stateType = isProducer ? "producerState" : "consumerState";
  const mine = (m) => isProducer || m.id === id;
  const start = sfu.lines.length;
  if (isProducer) sfu.send({ type: "startProducer", offer });
  else sfu.send({ type: "startConsumer", id, offer, iceServers });

  const sidecarCandidates = [];
  let answered = false;
  let answerError = null;
  let stop = false;
  // Sidecar lines to the page, in the order they were written.
  const stopOut = followSidecar(
    sfu,
    start,
    mine,
    async (m) => {
      if (m.type === answerType) {
        answerError = await applyAnswer(page, m.answer);
        answered = true;
      } else if (m.type === candType) {
        // A relay in between may carry only some of them (null: not passed to the page).
        const mapped = mapCandidate(m.candidate);
        if (!mapped) return;
        sidecarCandidates.push({ candidate: m.candidate, beforeAnswer: !answered, result: await addRemoteCandidate(page, mapped) });
      }
    },
    pollMs,
    expectedError,
  );
  // Page candidates to the sidecar, as soon as they are gathered.
  const relayIn = (async () => {
    while (!stop) {
      for (const c of await takeLocalCandidates(page)) {
        const cand = mdns ? toMdns(c) : c;
        sfu.send(isProducer ? { type: "producerCandidate", candidate: cand } : { type: "consumerCandidate", id, candidate: cand });
      }
      await new Promise((r) => setTimeout(r, pollMs));
    }
  })();
  try {
    await sfu.waitFor((m) => m.type === stateType && mine(m) && m.state === "connected", 20000, `${stateType} connected`);
    const deadline = Date.now() + 10000;
    let info;
    for (;;) {
      info = await connectionInfo(page);
      if (info.state === "connected" && info.dtlsState === "connected") break;
      if (Date.now() > deadline) throw new Error(`page never connected: ${JSON.stringify(info)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    check(answered && answerError === null, `answer refused by Chromium: ${answerError}`);
    // The connection may form from the page's candidates alone; let the sidecar's arrive too.
    const until = Date.now() + 3000;
    let seen = -1;
    while (Date.now() < until && (sidecarCandidates.length === 0 || seen !== sidecarCandidates.length)) {
      seen = sidecarCandidates.length;
      await new Promise((r) => setTimeout(r, 300));
    }
    return { info, sidecarCandidates, answer: sfu.lines.slice(start).find((m) => m.type === answerType && mine(m)).answer };
  } finally {
    stop = true;
    await Promise.allSettled([stopOut(), relayIn]);
  }
}

export function checkCandidates(cands, { loopbackOnly }) {
  check(cands.length > 0, "the sidecar sent no candidates");
  for (const { candidate: c, beforeAnswer, result } of cands) {
    check(!beforeAnswer, `candidate line before the answer: ${JSON.stringify(c)}`);
    check(result === "added", `Chromium refused candidate ${c.candidate}: ${result}`);
    check(c.candidate.startsWith("candidate:"), `candidate text ${c.candidate}`);
    check(c.sdpMid === "0" && c.sdpMLineIndex === 0, `mid/index of ${JSON.stringify(c)}`);
    check("usernameFragment" in c && c.usernameFragment === null, `usernameFragment of ${JSON.stringify(c)}`);
    if (loopbackOnly) {
      const p = c.candidate.split(" ");
      check(p[2].toLowerCase() === "udp" && p[4] === "127.0.0.1" && p[7] === "host", `loopback instance offered ${c.candidate}`);
    }
  }
}

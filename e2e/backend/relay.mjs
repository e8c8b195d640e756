// What the layers in front of the stand-in (realtime.mjs, broadcast.mjs) share: HTTP requests
// forwarded to the layer below, and the WebSocket relay.
//
// The relay opens every socket asked of `server` again at the same address below, with the same
// subprotocols; a refusal below is the refusal here. Texts pass both ways as they are, except on
// a room socket (any but /inbox/ws): its first `welcome` goes through `hooks.welcome(relay,
// message, path)` (which sets relay.connectionId and may edit the message) before it is sent on, and
// each JSON message of the page goes to `hooks.clientMessage(relay, message)`, which returns true
// when it served the message here (messages sent before the welcome wait for it). The inbox
// socket's first `welcome` goes through `hooks.inboxWelcome(relay, message)` when there is one.
// An unclean close below is an unclean close here.
//
//   hooks.accept(path, offered) -> the relay's own fields, at the upgrade
//   hooks.opened(relay)         -> both sockets are open and wired (relay.client, relay.up)
//   hooks.gone(relay)           -> either socket closed (called once for each)
import { request as httpRequest } from "node:http";
import WebSocket, { WebSocketServer } from "ws";

export const SUBPROTOCOL = "tellvane.v1";

/** Forwards a request (its body read already) to upstream (a URL); resolves with {status, headers, body}. */
export function forward(upstream, req, body) {
  return new Promise((resolve, reject) => {
    const out = httpRequest(
      { host: upstream.hostname, port: upstream.port, path: req.url, method: req.method, headers: { ...req.headers, host: upstream.host } },
      (answer) => {
        const chunks = [];
        answer.on("data", (c) => chunks.push(c));
        answer.on("end", () => resolve({ status: answer.statusCode, headers: answer.headers, body: Buffer.concat(chunks) }));
      },
    );
    out.on("error", reject);
    out.end(body);
  });
}

/** Sends a forwarded answer on with `body` (its length may have changed). */
export function passAnswer(res, answer, body = answer.body) {
  const headers = { ...answer.headers };
  delete headers["content-length"];
  delete headers["transfer-encoding"];
  res.writeHead(answer.status ?? 502, headers).end(body);
}

export function relaySockets(server, upstreamWsUrl, hooks) {
  const wss = new WebSocketServer({ noServer: true, handleProtocols: (p) => (p.has(SUBPROTOCOL) ? SUBPROTOCOL : false) });

  server.on("upgrade", (req, socket, head) => {
    const offered = String(req.headers["sec-websocket-protocol"] ?? "")
      .split(",")
      .map((s) => s.trim())
      .filter(Boolean);
    const path = new URL(req.url, "http://x").pathname;
    const isRoom = path !== "/inbox/ws";
    const fields = hooks.accept(path, offered);
    const up = new WebSocket(`${upstreamWsUrl}${req.url}`, offered);
    let settled = false;
    const refuse = (status) => {
      if (settled) return;
      settled = true;
      socket.write(`HTTP/1.1 ${status} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
      socket.destroy();
    };
    up.on("unexpected-response", (_req, answer) => refuse(answer.statusCode));
    up.on("error", () => refuse(502));
    up.on("open", () => {
      settled = true;
      wss.handleUpgrade(req, socket, head, (client) => {
        const relay = { ...fields, client, up };
        const pending = [];
        up.on("message", (data, isBinary) => {
          if (isBinary) return client.send(data);
          const text = data.toString("utf8");
          let message = null;
          try {
            message = JSON.parse(text);
          } catch {
            // a plain text (pong) passes as it is
          }
          if (!isRoom && message?.type === "welcome" && hooks.inboxWelcome && !relay.welcomed) {
            relay.welcomed = true;
            hooks.inboxWelcome(relay, message);
            return client.send(JSON.stringify(message));
          }
          if (isRoom && message?.type === "welcome" && !relay.connectionId) {
            hooks.welcome(relay, message, path);
            client.send(JSON.stringify(message));
            for (const queued of pending.splice(0)) if (!hooks.clientMessage(relay, queued)) up.send(JSON.stringify(queued));
            return;
          }
          client.send(text);
        });
        up.on("close", (code) => {
          hooks.gone(relay);
          if (code === 1005 || code === 1006) client.terminate();
          else client.close(code);
        });
        client.on("message", (data, isBinary) => {
          if (isBinary) return;
          const text = data.toString("utf8");
          let message = null;
          try {
            message = JSON.parse(text);
          } catch {
            // ping and other texts go below
          }
          if (message && isRoom) {
            if (!relay.connectionId) return void pending.push(message);
            if (hooks.clientMessage(relay, message)) return;
          }
          if (up.readyState === WebSocket.OPEN) up.send(text);
        });
        client.on("close", () => {
          hooks.gone(relay);
          up.close();
        });
        client.on("error", () => {});
        hooks.opened(relay);
      });
    });
  });

  return { close: () => wss.close() };
}

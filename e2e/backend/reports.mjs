// The report service, the human-check widget and the release feed of the stand-in, for the local
// demo and the tests.
//
// - POST /report: a problem report as the host posts it; the log must be Base64 of a gzip
//   stream. Answers {reportId}. POST /report/<reportId>/logs: a room member's log for that
//   report (404 for an id it never gave).
// - GET /stable/latest.json, /channels/beta/latest.json: the release feed, answering 204 (the
//   running build is current).
// - GET /turnstile/api.js: a human-check widget script with the widget's API (render, reset,
//   remove) that hands each widget a token at once.
//
// Controls: reports() lists what arrived, each {id, body, log (the log's text), logs: [{body,
// log}]}.
import { randomUUID } from "node:crypto";
import { gunzipSync } from "node:zlib";

const TURNSTILE = `window.turnstile = (() => {
  let next = 0;
  const widgets = new Map();
  const issue = (id) => {
    const w = widgets.get(id);
    if (w) setTimeout(() => widgets.has(id) && w.callback?.("stand-in-" + id + "-" + ++w.count), 20);
  };
  return {
    render(_element, options) {
      const id = String(++next);
      widgets.set(id, { callback: options.callback, count: 0 });
      issue(id);
      return id;
    },
    reset: (id) => issue(id),
    remove: (id) => widgets.delete(id),
  };
})();
`;

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The report body's fields checked; the log's text, or the refusal's reason. */
function readReport(body) {
  if (!body || typeof body !== "object" || Array.isArray(body)) return { error: "body is not a JSON object" };
  for (const key of ["platform", "version", "channel", "room", "name", "log"])
    if (typeof body[key] !== "string") return { error: `${key} missing or not a string` };
  for (const key of ["description", "turnstileToken", "reporterToken"])
    if (key in body && typeof body[key] !== "string") return { error: `${key} is not a string` };
  if (!["stable", "beta"].includes(body.channel)) return { error: "unknown channel" };
  if (!BASE64.test(body.log)) return { error: "log is not padded Base64" };
  try {
    return { log: gunzipSync(Buffer.from(body.log, "base64")).toString("utf8") };
  } catch {
    return { error: "log is not a gzip stream" };
  }
}

export function createReports() {
  let reports = [];
  const routes = [
    [
      "POST",
      /^\/report$/,
      (_req, body) => {
        const read = readReport(body);
        if (read.error) return [400, { error: "invalid_report", detail: read.error }];
        const id = randomUUID();
        reports.push({ id, body, log: read.log, logs: [] });
        return [200, { reportId: id }];
      },
    ],
    [
      "POST",
      /^\/report\/([0-9a-fA-F-]{36})\/logs$/,
      (_req, body, m) => {
        const report = reports.find((r) => r.id.toLowerCase() === m[1].toLowerCase());
        if (!report) return [404, { error: "not_found" }];
        const read = readReport(body);
        if (read.error) return [400, { error: "invalid_report", detail: read.error }];
        report.logs.push({ body, log: read.log });
        return [200, { ok: true }];
      },
    ],
    ["GET", /^\/(stable|channels\/beta)\/latest\.json$/, () => [204, null]],
    ["GET", /^\/turnstile\/api\.js$/, () => [200, TURNSTILE, "text/javascript; charset=utf-8"]],
  ];
  return {
    routes,
    controls: { reports: () => reports.map((r) => ({ ...r, logs: r.logs.slice() })) },
    reset: () => {
      reports = [];
    },
  };
}

// Standard output carries control lines only, whatever the environment asks of the libraries:
// the sidecar runs with G_MESSAGES_DEBUG=all NICE_DEBUG=all through a whole broadcast (a
// publisher, a viewer, their stops), and a second publisher whose offer has no H.264 (its video
// is rejected with an error line saying why, its sound still reaches a viewer). Every standard
// output line must be one of the sidecar's seven outbound messages; libnice's debug output must
// be on standard error, in the sidecar's own form. Run it under netns.sh (loopback only).
import { launchBrowser, newPage, Sidecar, runTest, check } from "./lib.mjs";
import { inboundStats, startPublisher, startViewer } from "./pages.mjs";
import { negotiate } from "./harness.mjs";

const bin = process.argv[2];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const OUTBOUND = {
  producerAnswer: ["answer"],
  producerCandidate: ["candidate"],
  producerState: ["state"],
  consumerAnswer: ["id", "answer"],
  consumerCandidate: ["id", "candidate"],
  consumerState: ["id", "state"],
  error: ["context", "message"],
};

async function received(page, kind, what) {
  const until = Date.now() + 15000;
  for (;;) {
    const st = await inboundStats(page);
    if (kind === "video" ? st.video?.frames > 0 : st.audio?.packets > 0) return st;
    check(Date.now() < until, `${what}: ${JSON.stringify(st)}`);
    await sleep(200);
  }
}

await runTest(
  "control",
  async () => {
    const sfu = new Sidecar(bin, { env: { G_MESSAGES_DEBUG: "all", NICE_DEBUG: "all" } });
    const browser = await launchBrowser();
    try {
      const pub = await newPage(browser);
      await negotiate(sfu, pub, { kind: "producer", offer: await startPublisher(pub) });
      const viewer = await newPage(browser);
      await negotiate(sfu, viewer, { kind: "consumer", id: "v1", offer: await startViewer(viewer) });
      await received(viewer, "video", "the viewer decoded nothing");
      sfu.send({ type: "stopConsumer", id: "v1" });
      await sfu.waitFor((m) => m.type === "consumerState" && m.id === "v1" && m.state === "closed", 5000, "v1 closed");
      sfu.send({ type: "stopProducer" });
      await sfu.waitFor((m) => m.type === "producerState" && m.state === "closed", 5000, "producer closed");

      // A publisher without H.264: an error line names the reason, before the answer; its video
      // section is rejected and its sound reaches a viewer.
      const pub2 = await newPage(browser);
      const offer = await startPublisher(pub2);
      const from = sfu.lines.length;
      await negotiate(sfu, pub2, {
        kind: "producer",
        offer: { type: "offer", sdp: offer.sdp.replaceAll("H264/90000", "H265/90000") },
        expectedError: (m) => m.context === "startProducer" && m.message.startsWith("video rejected: "),
      });
      const after = sfu.lines.slice(from);
      const error = after.find((m) => m.type === "error");
      check(error?.context === "startProducer" && /^video rejected: .*H\.264/.test(error.message), `error line: ${JSON.stringify(error)}`);
      check(!("id" in error), "a publisher's error line has no id");
      check(after.indexOf(error) < after.findIndex((m) => m.type === "producerAnswer"), "the error line does not come before the answer");
      const answer = after.find((m) => m.type === "producerAnswer")?.answer.sdp ?? "";
      check(/\r\nm=video 0 /.test(answer), "the answer does not reject the video section");
      console.log(`offer without H.264: ${JSON.stringify(error)}`);
      const viewer2 = await newPage(browser);
      await negotiate(sfu, viewer2, { kind: "consumer", id: "v2", offer: await startViewer(viewer2) });
      const st = await received(viewer2, "audio", "the publisher's sound did not reach the viewer");
      console.log(`the viewer of a publisher without H.264: ${JSON.stringify(st)}`);
      sfu.send({ type: "stopConsumer", id: "v2" });
      sfu.send({ type: "stopProducer" });
      await sfu.waitFor((m) => m.type === "producerState" && m.state === "closed", 5000, "second producer closed");
      await sleep(300);

      check(sfu.invalid.length === 0, `not JSON on standard output: ${JSON.stringify(sfu.invalid.slice(0, 5))}`);
      for (const m of sfu.lines) {
        const keys = OUTBOUND[m.type];
        check(keys, `unknown line on standard output: ${JSON.stringify(m)}`);
        check(Object.keys(m)[0] === "type" && keys.every((k) => k in m), `malformed line: ${JSON.stringify(m)}`);
      }
      const debug = sfu.stderr.split("\n").filter((l) => /^libnice(-stun)?: debug: /.test(l));
      console.log(`${sfu.raw.length} control lines on standard output, ${debug.length} libnice debug lines on standard error`);
      check(debug.length > 100, "libnice's debug output (asked for) is not on standard error");
      check(!sfu.stderr.split("\n").some((l) => /^\(process:\d+\)|^\*\* \(/.test(l)), "GLib's own log format on standard error");
    } finally {
      await browser.close();
      sfu.close();
    }
  },
  90000,
);

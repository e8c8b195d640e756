// The voice call page tests' rig: the voice stand-in backend (a real aiortc peer per joined
// page), the voice call harness built against it, the host's audio server with its tone
// microphone when it is built, and one Chromium whose fake microphone plays the generated
// recording, with loopback candidates and autoplay.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startVoiceBackend } from "../../../e2e/backend/voice.mjs";
import { buildHarness } from "./appSupport.mjs";
import { findAudioServer, startAudioServer } from "./audioServer.mjs";
import { openPerson } from "./sfuBridge.mjs";
import { launch, serve } from "./support.mjs";
import { FAKE_MEDIA_ARGS, microphoneRecording } from "./voiceSupport.mjs";

export async function startVoiceCallEnv() {
  const dir = mkdtempSync(join(tmpdir(), "tv-voicecall-"));
  const wav = join(dir, "microphone.wav");
  writeFileSync(wav, microphoneRecording());
  const backend = await startVoiceBackend();
  const outDir = await buildHarness({ harness: "voice-call-harness", backendUrl: backend.url, prefix: "tv-voicecall-site-" });
  const server = await serve(outDir);
  const browser = await launch([...FAKE_MEDIA_ARGS(wav), "--allow-loopback-in-peer-connection"]);
  const binary = findAudioServer();
  const audio = binary ? await startAudioServer(binary) : null;
  const opened = [];
  return {
    backend,
    browser,
    audio,
    url: server.url,
    /** A page signed in with `token`, the room `room` open on it (see sfuBridge's openPerson). */
    async person(token, options = {}) {
      const responses = audio ? { get_audio_ws_info: audio.info } : {};
      const person = await openPerson(browser, server.url, token, { ...options, responses: { ...responses, ...options.responses } });
      opened.push(person);
      return person;
    },
    async closePeople() {
      for (const p of opened.splice(0)) await p.context.close().catch(() => {});
    },
    async close() {
      for (const p of opened.splice(0)) await p.context.close().catch(() => {});
      await audio?.close();
      await browser.close();
      await server.close();
      await backend.close();
      rmSync(outDir, { recursive: true, force: true });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

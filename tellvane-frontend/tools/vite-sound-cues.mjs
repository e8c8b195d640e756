// Vite plugin: synthesises the four sound cues at build time and ships them under
// /assets/<cue>-<hash>.wav whether or not a module imports them yet. The module
// "virtual:sound-cues" gives their URLs.
import { createHash } from "node:crypto";
import { CUES, cueFile } from "./wav.mjs";

const ID = "virtual:sound-cues";
const RESOLVED = "\0" + ID;

function build() {
  const files = {};
  for (const name of Object.keys(CUES)) {
    const source = cueFile(name);
    const hash = createHash("sha256").update(source).digest("base64url").slice(0, 8);
    files[name] = { fileName: `assets/${name}-${hash}.wav`, source };
  }
  return files;
}

export function soundCues() {
  let files;
  const get = () => (files ??= build());
  return {
    name: "tellvane-sound-cues",
    resolveId(id) {
      return id === ID ? RESOLVED : null;
    },
    load(id) {
      if (id !== RESOLVED) return null;
      const urls = Object.fromEntries(Object.entries(get()).map(([name, f]) => [name, "/" + f.fileName]));
      return `export default ${JSON.stringify(urls)};`;
    },
    generateBundle() {
      for (const f of Object.values(get())) {
        this.emitFile({ type: "asset", fileName: f.fileName, source: f.source });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const hit = Object.values(get()).find((f) => req.url === "/" + f.fileName);
        if (!hit) return next();
        res.setHeader("Content-Type", "audio/wav");
        res.end(hit.source);
      });
    },
  };
}

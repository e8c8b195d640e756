// The Opus parameters of a voice join offer: discontinuous transmission and in-band error
// correction on, stereo off. Only the first Opus line's parameters change; line ends are kept.

const SET: ReadonlyArray<readonly [string, string]> = [
  ["usedtx", "1"],
  ["useinbandfec", "1"],
  ["stereo", "0"],
];

/** Rewrites the fmtp line of the first opus/48000 payload type; an SDP without one is returned as it is. */
export function mungeOpusFmtp(sdp: string): string {
  const lines = sdp.split("\n");
  const bare = (line: string) => (line.endsWith("\r") ? line.slice(0, -1) : line);
  let pt: string | null = null;
  for (const line of lines) {
    const rtpmap = /^a=rtpmap:(\d+) ([^/\s]+)\/(\d+)/.exec(bare(line));
    if (rtpmap && rtpmap[2].toLowerCase() === "opus" && rtpmap[3] === "48000") {
      pt = rtpmap[1];
      break;
    }
  }
  if (pt === null) return sdp;
  const prefix = `a=fmtp:${pt} `;
  const index = lines.findIndex((line) => line.startsWith(prefix));
  if (index < 0) return sdp;
  const line = lines[index];
  const cr = line.endsWith("\r") ? "\r" : "";
  const pairs = bare(line)
    .slice(prefix.length)
    .split(";")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "")
    .map((piece) => {
      const eq = piece.indexOf("=");
      return eq < 0
        ? { name: piece, value: null as string | null }
        : { name: piece.slice(0, eq).trim(), value: piece.slice(eq + 1).trim() };
    });
  for (const [name, value] of SET) {
    const found = pairs.find((p) => p.name === name);
    if (found) found.value = value;
    else pairs.push({ name, value });
  }
  lines[index] = prefix + pairs.map((p) => (p.value === null ? p.name : `${p.name}=${p.value}`)).join(";") + cr;
  return lines.join("\n");
}

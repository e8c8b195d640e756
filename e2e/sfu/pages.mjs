// Browser-side halves of the sidecar tests, run with page.evaluate. Each page keeps one peer
// connection in window.pc and behaves like the front end: candidates that reach it before the
// answer are dropped.

// In-page helpers the functions below share, defined once per page: tvPeer() makes the page's
// peer connection (window.pc), which collects its candidates in window.local; tvRandom(seed)
// a small deterministic generator; tvPublishCanvas(canvas, hint) a peer connection sending a
// canvas's picture and an oscillator's sound.
async function installHelpers(page) {
  await page.evaluate(() => {
    if (window.tvPeer) return;
    window.tvPeer = () => {
      const pc = new RTCPeerConnection();
      window.pc = pc;
      window.local = [];
      window.dropped = 0;
      pc.onicecandidate = (e) => {
        if (e.candidate) window.local.push(e.candidate.toJSON());
      };
      return pc;
    };
    window.tvRandom = (seed) => () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed / 0x7fffffff;
    };
    window.tvPublishCanvas = (canvas, hint) => {
      const ac = new AudioContext();
      const osc = ac.createOscillator();
      osc.frequency.value = 440;
      const dest = ac.createMediaStreamDestination();
      osc.connect(dest);
      osc.start();
      const video = canvas.captureStream(30).getVideoTracks()[0];
      if (hint) video.contentHint = hint;
      const s = new MediaStream([dest.stream.getAudioTracks()[0], video]);
      const pc = window.tvPeer();
      for (const t of s.getTracks()) pc.addTrack(t, s);
      return pc;
    };
  });
}

export async function startPublisher(page) {
  await installHelpers(page);
  return page.evaluate(async () => {
    const s = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
    const pc = window.tvPeer();
    for (const t of [...s.getAudioTracks(), ...s.getVideoTracks()]) pc.addTrack(t, s);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return { type: offer.type, sdp: offer.sdp };
  });
}

export async function startViewer(page) {
  await installHelpers(page);
  return page.evaluate(async () => {
    const pc = window.tvPeer();
    window.tracks = [];
    pc.ontrack = (e) => window.tracks.push({ kind: e.track.kind, id: e.track.id, streams: e.streams.map((x) => x.id) });
    pc.addTransceiver("video", { direction: "recvonly" });
    pc.addTransceiver("audio", { direction: "recvonly" });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return { type: offer.type, sdp: offer.sdp };
  });
}

// Local candidates gathered since the last call.
export async function takeLocalCandidates(page) {
  return page.evaluate(() => window.local.splice(0));
}

export async function applyAnswer(page, answer) {
  return page.evaluate(async (a) => {
    try {
      await window.pc.setRemoteDescription(a);
      return null;
    } catch (e) {
      return String(e);
    }
  }, answer);
}

// As the front end does: a candidate before the answer is dropped without a word.
export async function addRemoteCandidate(page, c) {
  return page.evaluate(async (cand) => {
    if (!window.pc.remoteDescription) {
      window.dropped++;
      return "dropped";
    }
    try {
      await window.pc.addIceCandidate(cand);
      return "added";
    } catch (e) {
      return String(e);
    }
  }, c);
}

export async function connectionInfo(page) {
  return page.evaluate(async () => {
    const stats = await window.pc.getStats();
    let dtlsState = null;
    let srtpCipher = null;
    stats.forEach((r) => {
      if (r.type === "transport") {
        dtlsState = r.dtlsState;
        srtpCipher = r.srtpCipher;
      }
    });
    return { state: window.pc.connectionState, dtlsState, srtpCipher, dropped: window.dropped, tracks: window.tracks };
  });
}

// What the page's receivers got so far, by kind.
export async function inboundStats(page) {
  return page.evaluate(async () => {
    const out = {};
    (await window.pc.getStats()).forEach((r) => {
      if (r.type === "inbound-rtp") out[r.kind] = { packets: r.packetsReceived, frames: r.framesDecoded ?? 0 };
    });
    return out;
  });
}

// A publisher that draws its own picture: a canvas with a frame counter over busy shapes (so
// the encoder has something to spend bits on), and an oscillator as its sound.
export async function startCanvasPublisher(page) {
  await installHelpers(page);
  return page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 1280;
    canvas.height = 720;
    document.body.appendChild(canvas);
    const g = canvas.getContext("2d");
    let n = 0;
    const rnd = window.tvRandom(1);
    window.drawTimer = setInterval(() => {
      for (let i = 0; i < 40; i++) {
        g.fillStyle = `rgb(${(rnd() * 255) | 0},${(rnd() * 255) | 0},${(rnd() * 255) | 0})`;
        g.fillRect(rnd() * 1280, rnd() * 720, 8 + rnd() * 60, 8 + rnd() * 60);
      }
      g.fillStyle = "#000";
      g.fillRect(20, 20, 260, 70);
      g.fillStyle = "#fff";
      g.font = "48px sans-serif";
      g.fillText(`frame ${n++}`, 30, 72);
    }, 33);
    const pc = window.tvPublishCanvas(canvas, null);
    // A broadcast's sender: full resolution, and room above Chromium's default maximum so the
    // estimate is not capped by what the encoder may use.
    const vs = pc.getSenders().find((x) => x.track?.kind === "video");
    const params = vs.getParameters();
    params.degradationPreference = "maintain-resolution";
    params.encodings = [{ ...(params.encodings?.[0] ?? {}), maxBitrate: 8000000 }];
    await vs.setParameters(params);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return { type: offer.type, sdp: offer.sdp };
  });
}

// The publisher's encoder and its send-side bandwidth estimate.
export async function publisherStats(page) {
  return page.evaluate(async () => {
    const out = { framesEncoded: 0, bitrate: 0, audioPackets: 0 };
    (await window.pc.getStats()).forEach((r) => {
      if (r.type === "outbound-rtp" && r.kind === "video") {
        out.framesEncoded = r.framesEncoded ?? 0;
        out.keyFrames = r.keyFramesEncoded ?? 0;
        out.nacks = r.nackCount ?? 0;
        out.plis = r.pliCount ?? 0;
        out.retransmitted = r.retransmittedPacketsSent ?? 0;
        out.limit = r.qualityLimitationReason;
        out.target = r.targetBitrate;
        out.size = `${r.frameWidth}x${r.frameHeight}`;
      }
      if (r.type === "remote-inbound-rtp") out[`rtt_${r.kind}`] = r.roundTripTime;
      if (r.type === "outbound-rtp" && r.kind === "audio") out.audioPackets = r.packetsSent ?? 0;
      if (r.type === "candidate-pair" && r.nominated && r.availableOutgoingBitrate)
        out.bitrate = Math.max(out.bitrate, r.availableOutgoingBitrate);
    });
    return out;
  });
}

// A viewer's receivers: codec, decoded frames, freezes, losses, NACKs and PLIs sent, audio packets.
export async function viewerStats(page) {
  return page.evaluate(async () => {
    const stats = await window.pc.getStats();
    const out = {
      codec: null,
      frames: 0,
      freezes: 0,
      frozenMs: 0,
      audio: 0,
      audioCodec: null,
      keyFrames: 0,
      lost: 0,
      packets: 0,
      nacks: 0,
      plis: 0,
    };
    stats.forEach((r) => {
      if (r.type !== "inbound-rtp") return;
      const codec = r.codecId ? stats.get(r.codecId)?.mimeType : null;
      if (r.kind === "video") {
        out.codec = codec;
        out.frames = r.framesDecoded ?? 0;
        out.freezes = r.freezeCount ?? 0;
        out.frozenMs = Math.round((r.totalFreezesDuration ?? 0) * 1000);
        out.keyFrames = r.keyFramesDecoded ?? 0;
        out.lost = r.packetsLost ?? 0;
        out.packets = r.packetsReceived ?? 0;
        out.nacks = r.nackCount ?? 0;
        out.plis = r.pliCount ?? 0;
      } else {
        out.audioCodec = codec;
        out.audio = r.packetsReceived ?? 0;
      }
    });
    return out;
  });
}

// What froze between two viewerStats readings that a busy machine does not explain, or null: a
// decoder starved of processor time misses a few frames (a freeze of a few hundred ms), while a
// fault of ours loses packets, needs a key frame, or holds the picture for half a second or more.
export function realFreeze(a, b) {
  const n = b.freezes - a.freezes;
  const ms = b.frozenMs - a.frozenMs;
  if (n === 0 || (ms < 500 && b.lost <= a.lost && b.plis <= a.plis)) return null;
  return `${n} freezes, ${ms} ms frozen, ${b.lost - a.lost} packets lost, ${b.plis - a.plis} key frame requests`;
}

// Sets the publisher's video maximum bitrate.
export async function capPublisher(page, bps) {
  return page.evaluate(async (max) => {
    const vs = window.pc.getSenders().find((x) => x.track?.kind === "video");
    const params = vs.getParameters();
    params.encodings[0].maxBitrate = max;
    await vs.setParameters(params);
  }, bps);
}

// A broadcast of hard-to-compress content: a 1280×720 canvas repainted with random rectangles
// at 30 frames a second (contentHint "motion", the page's 4 Mbit/s cap), an oscillator as its
// sound. Each frame carries its index as a strip of 16 black or white blocks along the top (12
// bits of index, 4 check bits), and the page records when it drew each index, for glass-to-glass
// measurements (startPresentingViewer reads it back in a viewer).
// With `light`, 40 small rectangles a frame and no content hint: plain content, small key frames.
export async function startHardPublisher(page, { maxBitrate = 4000000, light = false } = {}) {
  await installHelpers(page);
  return page.evaluate(
    async ([max, light]) => {
      const W = 1280;
      const H = 720;
      const canvas = document.createElement("canvas");
      canvas.width = W;
      canvas.height = H;
      document.body.appendChild(canvas);
      const g = canvas.getContext("2d");
      let n = 0;
      const rnd = window.tvRandom(7);
      window.drawn = []; // [index mod 4096, epoch ms]
      const strip = H / 12;
      const draw = () => {
        for (let i = 0; i < (light ? 40 : 300); i++) {
          g.fillStyle = `rgb(${(rnd() * 255) | 0},${(rnd() * 255) | 0},${(rnd() * 255) | 0})`;
          const size = light ? 60 : 120;
          g.fillRect(rnd() * W, strip + rnd() * (H - strip), 8 + rnd() * size, 8 + rnd() * size);
        }
        const idx = n++ & 0xfff;
        const check = (idx ^ (idx >> 4) ^ (idx >> 8)) & 0xf;
        const bits = (idx << 4) | check;
        for (let b = 0; b < 16; b++) {
          g.fillStyle = (bits >> (15 - b)) & 1 ? "#fff" : "#000";
          g.fillRect((b * W) / 16, 0, W / 16, strip);
        }
        window.drawn.push([idx, performance.timeOrigin + performance.now()]);
        if (window.drawn.length > 20000) window.drawn.splice(0, 10000);
      };
      draw();
      window.drawTimer = setInterval(draw, 1000 / 30);
      const pc = window.tvPublishCanvas(canvas, light ? null : "motion");
      // H.264 first, as the front end orders it.
      const codecs = RTCRtpSender.getCapabilities("video").codecs;
      const h264 = codecs.filter((c) => c.mimeType === "video/H264");
      pc.getTransceivers()
        .find((t) => t.sender.track?.kind === "video")
        .setCodecPreferences([...h264, ...codecs.filter((c) => c.mimeType !== "video/H264")]);
      const vs = pc.getSenders().find((x) => x.track?.kind === "video");
      const params = vs.getParameters();
      params.encodings = [{ ...(params.encodings?.[0] ?? {}), maxBitrate: max }];
      await vs.setParameters(params);
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      return { type: offer.type, sdp: offer.sdp };
    },
    [maxBitrate, light],
  );
}

// The publisher's draw times since `from` (an index into window.drawn).
export async function drawnFrames(page, from = 0) {
  return page.evaluate((f) => window.drawn.slice(f), from);
}

// A viewer that plays what it receives in a video element and reads each presented frame's
// index strip (startHardPublisher): window.presented holds [index, epoch ms of presentation];
// window.firstPresented and window.firstRtpTimestamp are the first frame's time and RTP timestamp.
export async function startPresentingViewer(page) {
  const offer = await startViewer(page);
  await page.evaluate(() => {
    window.presented = [];
    window.firstPresented = null;
    const video = document.createElement("video");
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    document.body.appendChild(video);
    const stream = new MediaStream();
    window.pc.addEventListener("track", (e) => {
      stream.addTrack(e.track);
      video.srcObject = stream;
      video.play().catch(() => {});
    });
    const c = document.createElement("canvas");
    const g = c.getContext("2d", { willReadFrequently: true });
    const onFrame = (_now, meta) => {
      const w = meta.width;
      const h = meta.height;
      if (w > 0 && h > 0) {
        if (c.width !== w || c.height !== h) {
          c.width = w;
          c.height = h;
        }
        const rowH = Math.max(1, Math.floor(h / 12));
        g.drawImage(video, 0, 0, w, h);
        const row = g.getImageData(0, Math.floor(rowH / 2), w, 1).data;
        let bits = 0;
        for (let b = 0; b < 16; b++) {
          const x = Math.min(w - 1, Math.floor(((b + 0.5) * w) / 16));
          const luma = row[4 * x] * 0.3 + row[4 * x + 1] * 0.59 + row[4 * x + 2] * 0.11;
          bits = (bits << 1) | (luma > 128 ? 1 : 0);
        }
        const idx = bits >> 4;
        const at = performance.timeOrigin + meta.presentationTime;
        if (window.firstPresented === null) {
          window.firstPresented = at;
          window.firstRtpTimestamp = meta.rtpTimestamp ?? null;
        }
        if ((bits & 0xf) === ((idx ^ (idx >> 4) ^ (idx >> 8)) & 0xf)) window.presented.push([idx, at]);
        if (window.presented.length > 20000) window.presented.splice(0, 10000);
      }
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });
  return offer;
}

// Glass-to-glass delays (ms) of presented frames against the publisher's draw times: each
// presented index is matched with the latest draw of that index before it was presented.
export function glassToGlass(drawn, presented) {
  const byIndex = new Map();
  for (const [i, t] of drawn) {
    if (!byIndex.has(i)) byIndex.set(i, []);
    byIndex.get(i).push(t);
  }
  const out = [];
  for (const [i, at] of presented) {
    const times = byIndex.get(i);
    if (!times) continue;
    let best = null;
    for (const t of times) if (t <= at && (best === null || t > best)) best = t;
    if (best !== null && at - best < 5000) out.push(at - best);
  }
  return out;
}

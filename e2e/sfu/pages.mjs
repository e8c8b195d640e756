// Browser-side halves of the sidecar tests, run with page.evaluate. Each page keeps one peer
// connection in window.pc and behaves like the front end: candidates that reach it before the
// answer are dropped.

export async function startPublisher(page) {
  return page.evaluate(async () => {
    const s = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.local = [];
    window.dropped = 0;
    pc.onicecandidate = (e) => { if (e.candidate) window.local.push(e.candidate.toJSON()); };
    for (const t of [...s.getAudioTracks(), ...s.getVideoTracks()]) pc.addTrack(t, s);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    return { type: offer.type, sdp: offer.sdp };
  });
}

export async function startViewer(page) {
  return page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.pc = pc;
    window.local = [];
    window.dropped = 0;
    window.tracks = [];
    pc.onicecandidate = (e) => { if (e.candidate) window.local.push(e.candidate.toJSON()); };
    pc.ontrack = (e) => window.tracks.push({ kind: e.track.kind, id: e.track.id, streams: e.streams.map((x) => x.id) });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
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
      return 'dropped';
    }
    try {
      await window.pc.addIceCandidate(cand);
      return 'added';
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
      if (r.type === 'transport') {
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
      if (r.type === 'inbound-rtp') out[r.kind] = { packets: r.packetsReceived, frames: r.framesDecoded ?? 0 };
    });
    return out;
  });
}

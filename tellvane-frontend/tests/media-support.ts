// Fakes of the WebRTC objects and of the host for the media unit tests.
import { vi } from "vitest";

export class FakeTrack {
  enabled = true;
  contentHint = "";
  stopped = false;
  onended: (() => void) | null = null;
  onmute: (() => void) | null = null;
  onunmute: (() => void) | null = null;
  constructor(
    public kind: "audio" | "video",
    public label = `${kind}-track`,
    public settings: Record<string, unknown> = {},
  ) {}
  stop() {
    this.stopped = true;
  }
  getSettings() {
    return this.settings;
  }
  async applyConstraints() {}
}

export class FakeStream {
  tracks: FakeTrack[];
  constructor(tracks: FakeTrack[]) {
    this.tracks = [...tracks];
  }
  getTracks() {
    return [...this.tracks];
  }
  getVideoTracks() {
    return this.tracks.filter((t) => t.kind === "video");
  }
  getAudioTracks() {
    return this.tracks.filter((t) => t.kind === "audio");
  }
  addTrack(t: FakeTrack) {
    this.tracks.push(t);
  }
}

export class FakeSender {
  params: { encodings: Array<Record<string, unknown>> } = { encodings: [{ active: true }] };
  constructor(public track: FakeTrack | null) {}
  getParameters() {
    return JSON.parse(JSON.stringify(this.params));
  }
  async setParameters(p: { encodings: Array<Record<string, unknown>> }) {
    this.params = p;
  }
  async replaceTrack(t: FakeTrack | null) {
    this.track = t;
  }
  async getStats() {
    return new Map();
  }
}

let offers = 0;

export class FakePC {
  static all: FakePC[] = [];
  connectionState: RTCPeerConnectionState = "new";
  signalingState: RTCSignalingState = "stable";
  localDescription: { type: string; sdp: string } | null = null;
  remoteDescription: unknown = null;
  remoteCandidates: unknown[] = [];
  senders: FakeSender[] = [];
  transceivers: Array<{ kind: string; direction: string; sender: FakeSender; receiver: { track: FakeTrack } }> = [];
  onicecandidate: ((ev: { candidate: unknown }) => void) | null = null;
  onconnectionstatechange: (() => void) | null = null;
  ontrack: ((ev: { track: FakeTrack; streams: FakeStream[] }) => void) | null = null;
  closed = false;
  inboundVideo: Record<string, unknown> | null = null;
  constructor(public config: RTCConfiguration) {
    FakePC.all.push(this);
  }
  addTrack(track: FakeTrack) {
    const sender = new FakeSender(track);
    this.senders.push(sender);
    this.transceivers.push({ kind: track.kind, direction: "sendrecv", sender, receiver: { track: new FakeTrack(track.kind) } });
    return sender;
  }
  addTransceiver(kind: "audio" | "video", init: { direction: string }) {
    const sender = new FakeSender(null);
    this.senders.push(sender);
    const t = { kind, direction: init.direction, sender, receiver: { track: new FakeTrack(kind) } };
    this.transceivers.push(t);
    return t;
  }
  getSenders() {
    return this.senders;
  }
  getTransceivers() {
    return this.transceivers;
  }
  getReceivers() {
    const pc = this;
    return this.transceivers.map((t) => ({
      track: t.receiver.track,
      async getStats() {
        return new Map(pc.inboundVideo && t.kind === "video" ? [["in", { type: "inbound-rtp", kind: "video", ...pc.inboundVideo }]] : []);
      },
    }));
  }
  async createOffer() {
    return { type: "offer", sdp: `fake-offer-${++offers}` };
  }
  async setLocalDescription(d: { type: string; sdp: string }) {
    this.localDescription = d;
    this.signalingState = "have-local-offer";
  }
  async setRemoteDescription(d: unknown) {
    if (this.signalingState !== "have-local-offer") throw new Error("wrong state");
    this.remoteDescription = d;
    this.signalingState = "stable";
  }
  async addIceCandidate(c: unknown) {
    if (!this.remoteDescription) throw new Error("no remote description");
    this.remoteCandidates.push(c);
  }
  async getStats() {
    return new Map();
  }
  close() {
    this.closed = true;
    this.connectionState = "closed";
    this.signalingState = "closed";
  }
  setState(state: RTCPeerConnectionState) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
  emitCandidate(candidate: string) {
    this.onicecandidate?.({ candidate: { toJSON: () => ({ candidate, sdpMid: "0", sdpMLineIndex: 0 }) } });
  }
}

export function resetFakePCs(): void {
  FakePC.all = [];
}

export const createFakePC = (config: RTCConfiguration) => new FakePC(config) as unknown as RTCPeerConnection;

/** A host whose commands resolve on the next turn (or fail when told) and whose events tests emit. */
export function fakeHost() {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, Array<(p: unknown) => void>>();
  const failing = new Map<string, string>();
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    await Promise.resolve();
    const error = failing.get(cmd);
    if (error) throw error;
    return null;
  });
  const listen = vi.fn(async (event: string, handler: (p: unknown) => void) => {
    handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    return () => {};
  });
  return {
    calls,
    invoke,
    listen,
    failing,
    emit(event: string, payload: unknown = {}) {
      for (const h of handlers.get(event) ?? []) h(payload);
    },
    names: () => calls.map(([c]) => c),
  };
}

/** Log lines captured from the page logger; vi.mock("@/lib/log") in each file points here. */
export const logLines: Array<[string, string]> = [];
export const logged = (text: string | RegExp) => logLines.filter(([, m]) => (typeof text === "string" ? m.includes(text) : text.test(m)));

// A UDP relay on 127.0.0.1 between a page and the sidecar's candidate, dropping the packets a
// rule picks on the way to the sidecar. The page is given the relay's port in place of the
// sidecar's; the sidecar learns the relay's other socket as a peer-reflexive candidate (the
// page's own candidates must not reach it, so the test sends them as unresolvable mDNS names).
import dgram from "node:dgram";

// RTP (not RTCP) header fields of a plain or SRTP packet, or null.
export function rtpHeader(b) {
  if (b.length < 12 || b[0] < 128 || b[0] > 191 || (b[1] >= 192 && b[1] <= 223)) return null;
  return { pt: b[1] & 0x7f, seq: b.readUInt16BE(2), ssrc: b.readUInt32BE(8) };
}

// The relay itself: datagrams from the page go on to the sidecar's candidate (`target`), those
// from the sidecar back to where the page's last came from. Subclasses decide what passes:
// toSfu(datagram) and toPage(datagram) return false for a datagram they drop.
class Relay {
  constructor() {
    this.pageSide = dgram.createSocket("udp4");
    this.sfuSide = dgram.createSocket("udp4");
    this.page = null;
    this.target = null;
  }
  async start() {
    await Promise.all([this.pageSide, this.sfuSide].map((s) => new Promise((r) => s.bind(0, "127.0.0.1", r))));
    this.pageSide.on("message", (msg, from) => {
      this.page = from;
      if (this.target && this.toSfu(msg)) this.sfuSide.send(msg, this.target.port, this.target.address);
    });
    this.sfuSide.on("message", (msg) => {
      if (this.toPage(msg) && this.page) this.pageSide.send(msg, this.page.port, this.page.address);
    });
    return this;
  }
  // The sidecar's candidate `c` as the page should see it: the relay's port, sent on to the real one.
  rewrite(c, parts) {
    this.target = { address: parts[4], port: Number(parts[5]) };
    parts[4] = "127.0.0.1";
    parts[5] = String(this.pageSide.address().port);
    return { ...c, candidate: parts.join(" ") };
  }
  close() {
    this.pageSide.close();
    this.sfuSide.close();
  }
}

export class LossyRelay extends Relay {
  // drop(header) decides for each RTP packet from the page; observe(way, datagram, ms) sees every
  // datagram that passes, `way` "toSfu" or "toPage".
  constructor(drop = () => false, observe = null) {
    super();
    this.drop = drop;
    this.observe = observe;
    this.dropped = [];
    this.forwarded = 0;
  }
  toSfu(msg) {
    const h = rtpHeader(msg);
    if (h && this.drop(h)) {
      this.dropped.push(h);
      return false;
    }
    this.forwarded++;
    this.observe?.("toSfu", msg, Date.now());
    return true;
  }
  toPage(msg) {
    if (this.page) this.observe?.("toPage", msg, Date.now());
    return true;
  }
  mapCandidate(c) {
    const parts = c.candidate.split(" ");
    return parts[2]?.toLowerCase() === "udp" ? this.rewrite(c, parts) : c;
  }
}

// A viewer's link to the sidecar through a relay on 127.0.0.1: every datagram each way is
// dropped with its own probability, or all of them during a burst or while blocked. Only the
// sidecar's first IPv4 UDP candidate reaches the page (rewritten to the relay's port); its others
// are kept from the page, and the page's own must reach the sidecar as mDNS names, so the relay
// is the only path. What the sidecar sends is counted whether it passes or not.
export class LinkRelay extends Relay {
  constructor() {
    super();
    this.lossToSfu = 0;
    this.lossToPage = 0;
    this.blocked = false;
    this.burstUntil = 0;
    this.fromSfu = 0;
    this.dropped = 0;
  }
  drop(p) {
    const lost = this.blocked || Date.now() < this.burstUntil || Math.random() < p;
    if (lost) this.dropped++;
    return lost;
  }
  toSfu() {
    return !this.drop(this.lossToSfu);
  }
  toPage() {
    this.fromSfu++;
    return !this.drop(this.lossToPage);
  }
  // Random loss each way (0..1).
  lose(toSfu, toPage) {
    this.lossToSfu = toSfu;
    this.lossToPage = toPage;
  }
  // Everything dropped both ways for `ms` from now.
  burst(ms) {
    this.burstUntil = Date.now() + ms;
  }
  block(on) {
    this.blocked = on;
  }
  mapCandidate(c) {
    const parts = c.candidate.split(" ");
    if (this.target || parts[2]?.toLowerCase() !== "udp" || !/^\d+\.\d+\.\d+\.\d+$/.test(parts[4])) return null;
    return this.rewrite(c, parts);
  }
}

#include "rtc/peers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <random>

#include "control/log.h"
#include "control/protocol.h"
#include "relay/peer_factory.h"
#include "rtc/log.h"
#include "rtc/peer_transport.h"
#include "rtc/sdp.h"

namespace tv::rtc {
namespace {

using sfu::MakeError;
using sfu::Wrap;
using sfu::relay::ConsumerCallbacks;
using sfu::relay::Fanouts;
using sfu::relay::IceCandidate;
using sfu::relay::MediaKind;
using sfu::relay::Negotiated;
using sfu::relay::PeerConnectionState;
using sfu::relay::ProducerCallbacks;
using sfu::relay::SessionDescription;

uint64_t random_u64() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  return gen();
}

std::string random_token(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[random_u64() % 62];
  return s;
}

PeerConnectionState to_relay(PeerState s) {
  switch (s) {
    case PeerState::kNew: return PeerConnectionState::New;
    case PeerState::kConnecting: return PeerConnectionState::Connecting;
    case PeerState::kConnected: return PeerConnectionState::Connected;
    case PeerState::kDisconnected: return PeerConnectionState::Disconnected;
    case PeerState::kFailed: return PeerConnectionState::Failed;
    case PeerState::kClosed: return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

std::optional<MediaKind> kind_of(const std::string& k) {
  if (k == "video") return MediaKind::Video;
  if (k == "audio") return MediaKind::Audio;
  return std::nullopt;
}

IceCandidate candidate_json(const LocalCandidate& c) {
  IceCandidate out;
  out.candidate = c.candidate;
  out.sdpMid = c.mid;
  out.sdpMLineIndex = c.mline_index;
  return out;
}

// Parses and answers an offer; errors carry the negotiation step as their prefix.
struct Negotiation {
  SdpOffer offer;
  SdpAnswer answer;
};

Result<Negotiation> negotiate(PeerTransport& t, const SessionDescription& desc, AnswerParams params) {
  std::string type = desc.type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "offer")
    return err("set remote description: expected a description of type offer, got " + sfu::control::Quote(desc.type));
  auto offer = SdpOffer::parse(desc.sdp);
  if (!offer) return err("set remote description: " + offer.error().message);
  if (auto st = check_offer(offer.value()); !st) return err("set remote description: " + st.error().message);
  params.ice_ufrag = t.ice_ufrag();
  params.ice_pwd = t.ice_pwd();
  params.fingerprint_sha256 = t.fingerprint();
  params.session_id = random_u64() >> 2;
  // The DTLS role comes from the transport section; find it the way the answer does.
  AnswerParams probe = params;
  probe.setup = "active";
  auto answer = build_answer(offer.value(), probe);
  if (!answer) return err("set local description: " + answer.error().message);
  const SdpMedia& transport = offer.value().media[answer.value().transport_index];
  params.setup = PeerTransport::answer_setup(transport.setup);
  answer = build_answer(offer.value(), params);
  if (!answer) return err("set local description: " + answer.error().message);
  if (auto st = t.set_remote(transport); !st) return err("set remote description: " + st.error().message);
  // Candidates written into other sections count when they belong to the same ICE transport
  // (aiortc offers one transport per section until the answer bundles them).
  for (size_t i = 0; i < offer.value().media.size(); ++i) {
    const SdpMedia& m = offer.value().media[i];
    if (i == answer.value().transport_index || m.ice_ufrag != transport.ice_ufrag) continue;
    for (const auto& c : m.candidates) (void)t.add_remote_candidate(c);
  }
  t.set_candidate_section(answer.value().transport_mid, answer.value().transport_index);
  if (auto st = t.start(); !st) return err("set local description: " + st.error().message);
  return Negotiation{std::move(offer.value()), std::move(answer.value())};
}

std::vector<uint8_t> pli_packet(uint32_t media_ssrc) {
  return {0x81, 206, 0, 2, 0, 0, 0, 0, uint8_t(media_ssrc >> 24), uint8_t(media_ssrc >> 16), uint8_t(media_ssrc >> 8),
          uint8_t(media_ssrc)};
}

// Media SSRCs of every Picture Loss Indication in a compound RTCP packet.
std::vector<uint32_t> plis_in(const std::vector<uint8_t>& p) {
  std::vector<uint32_t> out;
  size_t at = 0;
  while (at + 4 <= p.size()) {
    if ((p[at] >> 6) != 2) break;
    size_t len = (size_t(p[at + 2]) << 8 | p[at + 3]) * 4 + 4;
    if (at + len > p.size()) break;
    if (p[at + 1] == 206 && (p[at] & 0x1f) == 1 && len >= 12)
      out.push_back(uint32_t(p[at + 8]) << 24 | uint32_t(p[at + 9]) << 16 | uint32_t(p[at + 10]) << 8 | p[at + 11]);
    at += len;
  }
  return out;
}

// ---- publisher ----

class RtcProducer : public sfu::relay::Producer {
 public:
  RtcProducer(Fanouts fanouts, ProducerCallbacks cb) : fanouts_(std::move(fanouts)), cb_(std::move(cb)) {}
  ~RtcProducer() override { (void)Close(); }

  void attach(std::shared_ptr<PeerTransport> t, const SdpAnswer& answer) {
    std::lock_guard<std::mutex> lk(mu_);
    transport_ = std::move(t);
    for (const auto& m : answer.media) {
      auto k = kind_of(m.kind);
      if (!k || m.rejected) continue;
      for (const auto& c : m.codecs) pt_kind_[c.pt] = *k;
      for (auto ssrc : m.remote_ssrcs) ssrc_kind_[ssrc] = *k;
    }
  }
  void negotiated() { negotiated_ = true; }

  void on_state(PeerState s) {
    if (!negotiated_) return;
    sfu::Log(std::string("producer: connection state ") + peer_state_name(s));
    if (cb_.onState) cb_.onState(sfu::relay::mapConnectionState(to_relay(s)));
  }
  void on_candidate(const LocalCandidate& c) {
    if (cb_.onCandidate) cb_.onCandidate(candidate_json(c));
  }
  void on_rtp(std::vector<uint8_t>&& bytes) {
    auto pkt = sfu::relay::RtpPacket::Parse(std::move(bytes));
    if (!pkt) return;
    const auto& p = pkt.value();
    std::optional<MediaKind> kind;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto byssrc = ssrc_kind_.find(p->ssrc());
      if (byssrc != ssrc_kind_.end()) kind = byssrc->second;
      else if (auto bypt = pt_kind_.find(p->payload_type()); bypt != pt_kind_.end()) kind = bypt->second;
      if (!kind) return;
      // The media SSRC of a kind is its track; a later one overwrites it, as a new track would.
      if (pt_kind_.count(p->payload_type())) track_ssrc_[*kind] = p->ssrc();
    }
    auto f = fanouts_.find(*kind);
    if (f != fanouts_.end() && f->second) f->second->Publish(p);
  }

  sfu::Status AddICECandidate(const IceCandidate& c) override {
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = transport_;
    }
    if (!t) return MakeError("peer connection is closed");
    auto st = t->add_remote_candidate(c.candidate);
    if (!st) return MakeError(st.error().message);
    return {};
  }

  sfu::Status RequestKeyFrame(MediaKind kind) override {
    std::shared_ptr<PeerTransport> t;
    uint32_t ssrc = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = track_ssrc_.find(kind);
      if (it == track_ssrc_.end())
        return MakeError("no producer track for kind " + std::string(sfu::relay::KindName(kind)));
      ssrc = it->second;
      t = transport_;
    }
    if (!t) return MakeError("peer connection is closed");
    auto st = t->send_rtcp(pli_packet(ssrc));
    if (!st) return MakeError(st.error().message);
    return {};
  }

  sfu::Status Close() override {
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = transport_;
    }
    if (t) t->close();
    return {};
  }

  // Flushes the held local candidates; overrides a peer hook of the same name once the
  // relay's interface has one (the session calls it right after writing the answer).
  void AnswerWritten() {
    if (auto t = transport()) t->release_candidates();
  }

  std::shared_ptr<PeerTransport> transport() {
    std::lock_guard<std::mutex> lk(mu_);
    return transport_;
  }

 private:
  Fanouts fanouts_;
  ProducerCallbacks cb_;
  std::atomic<bool> negotiated_{false};
  std::mutex mu_;
  std::shared_ptr<PeerTransport> transport_;
  std::map<int, MediaKind> pt_kind_;
  std::map<uint32_t, MediaKind> ssrc_kind_;
  std::map<MediaKind, uint32_t> track_ssrc_;
};

// ---- viewer ----

// A viewer's local track: writes the shared packet with this viewer's SSRC and payload type.
class TrackWriter : public sfu::relay::RTPWriter {
 public:
  TrackWriter(MediaKind kind, uint32_t ssrc) : kind_(kind), ssrc_(ssrc) {}
  void bind(std::weak_ptr<PeerTransport> t, int pt) {
    std::lock_guard<std::mutex> lk(mu_);
    transport_ = std::move(t);
    pt_ = pt;
  }
  sfu::Status WriteRTP(const sfu::relay::RtpPacketRef& packet) override {
    std::shared_ptr<PeerTransport> t;
    int pt;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = transport_.lock();
      pt = pt_;
    }
    if (pt < 0) return {};  // the viewer's offer has no section of this kind
    if (!t) return MakeError("peer connection is closed");
    if (!t->connected_for_media()) {
      if (t->state() == PeerState::kClosed || t->state() == PeerState::kFailed)
        return MakeError("peer connection is closed");
      return {};  // not up yet: discarded
    }
    auto hdr = packet->header();
    auto body = packet->data().subspan(hdr.size());
    std::vector<uint8_t> out;
    out.reserve(packet->data().size() + 32);
    out.insert(out.end(), hdr.begin(), hdr.end());
    out[1] = static_cast<uint8_t>((out[1] & 0x80) | (pt & 0x7f));
    out[8] = uint8_t(ssrc_ >> 24);
    out[9] = uint8_t(ssrc_ >> 16);
    out[10] = uint8_t(ssrc_ >> 8);
    out[11] = uint8_t(ssrc_);
    out.insert(out.end(), body.begin(), body.end());
    auto st = t->send_rtp(std::move(out));
    if (!st) return MakeError(st.error().message);
    return {};
  }
  MediaKind kind() const { return kind_; }
  uint32_t ssrc() const { return ssrc_; }

 private:
  MediaKind kind_;
  uint32_t ssrc_;
  std::mutex mu_;
  std::weak_ptr<PeerTransport> transport_;
  int pt_ = -1;
};

class RtcConsumer : public sfu::relay::Consumer {
 public:
  RtcConsumer(std::string id, ConsumerCallbacks cb) : id_(std::move(id)), cb_(std::move(cb)) {}
  ~RtcConsumer() override { (void)Close(); }

  void set_transport(std::shared_ptr<PeerTransport> t) {
    std::lock_guard<std::mutex> lk(mu_);
    transport_ = std::move(t);
  }
  void add_track(std::shared_ptr<TrackWriter> w, sfu::relay::Fanout::Unsubscribe u) {
    std::lock_guard<std::mutex> lk(mu_);
    tracks_.push_back(std::move(w));
    subs_.Add(std::move(u));
  }
  std::vector<std::shared_ptr<TrackWriter>> tracks() {
    std::lock_guard<std::mutex> lk(mu_);
    return tracks_;
  }
  void negotiated() { negotiated_ = true; }

  void on_state(PeerState s) {
    if (negotiated_ && cb_.onState) cb_.onState(sfu::relay::mapConnectionState(to_relay(s)));
  }
  void on_candidate(const LocalCandidate& c) {
    if (cb_.onCandidate) cb_.onCandidate(candidate_json(c));
  }
  void on_rtcp(std::vector<uint8_t>&& p) {
    for (uint32_t ssrc : plis_in(p)) {
      for (const auto& t : tracks())
        if (t->ssrc() == ssrc && cb_.onPLI) cb_.onPLI(t->kind());
    }
  }

  sfu::Status AddICECandidate(const IceCandidate& c) override {
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = transport_;
    }
    if (!t) return MakeError("peer connection is closed");
    auto st = t->add_remote_candidate(c.candidate);
    if (!st) return MakeError(st.error().message);
    return {};
  }

  sfu::Status Close() override {
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      subs_.UnsubscribeAll();
      t = transport_;
    }
    if (t) t->close();
    return {};
  }

  // See RtcProducer::AnswerWritten.
  void AnswerWritten() {
    if (auto t = transport()) t->release_candidates();
  }

  std::shared_ptr<PeerTransport> transport() {
    std::lock_guard<std::mutex> lk(mu_);
    return transport_;
  }

 private:
  std::string id_;
  ConsumerCallbacks cb_;
  std::atomic<bool> negotiated_{false};
  std::mutex mu_;
  std::shared_ptr<PeerTransport> transport_;
  std::vector<std::shared_ptr<TrackWriter>> tracks_;
  sfu::relay::Subscriptions subs_;
};

class RtcPeerFactory : public sfu::relay::PeerFactory {
 public:
  explicit RtcPeerFactory(PeerFactoryOptions opts) : opts_(opts) {}

  sfu::Result<Negotiated<sfu::relay::Producer>> NewProducer(const SessionDescription& offer, const Fanouts& fanouts,
                                                            ProducerCallbacks callbacks) override {
    auto peer = std::make_shared<RtcProducer>(fanouts, std::move(callbacks));
    std::weak_ptr<RtcProducer> weak = peer;
    PeerTransport::Callbacks cb;
    cb.on_candidate = [weak](const LocalCandidate& c) {
      if (auto p = weak.lock()) p->on_candidate(c);
    };
    cb.on_state = [weak](PeerState s) {
      if (auto p = weak.lock()) p->on_state(s);
    };
    cb.on_rtp = [weak](std::vector<uint8_t>&& b) {
      if (auto p = weak.lock()) p->on_rtp(std::move(b));
    };
    cb.on_rtcp = [](std::vector<uint8_t>&&) {};  // receiver reports of the page: nothing to do yet
    cb.on_selected_pair = [](const std::string& pair) { sfu::Log("producer: ICE pair " + pair); };
    IceConfig cfg;
    cfg.loopback_only = true;
    auto t = PeerTransport::create(cfg, std::move(cb));
    if (!t) return Wrap("create producer peer connection", MakeError(t.error().message));
    AnswerParams params;
    params.role = AnswerParams::Role::kPublisher;
    auto n = negotiate(*t.value(), offer, params);
    if (!n) {
      t.value()->close();
      return MakeError(n.error().message);
    }
    peer->attach(t.value(), n.value().answer);
    peer->negotiated();
    t.value()->release_candidates_when_quiet(opts_.answer_quiet, opts_.answer_limit);
    return Negotiated<sfu::relay::Producer>{peer, SessionDescription{"answer", n.value().answer.sdp}};
  }

  sfu::Result<Negotiated<sfu::relay::Consumer>> NewConsumer(const std::string& id, const SessionDescription& offer,
                                                            const std::vector<sfu::relay::IceServer>& servers,
                                                            const Fanouts& fanouts,
                                                            ConsumerCallbacks callbacks) override {
    auto peer = std::make_shared<RtcConsumer>(id, std::move(callbacks));
    std::weak_ptr<RtcConsumer> weak = peer;
    PeerTransport::Callbacks cb;
    cb.on_candidate = [weak](const LocalCandidate& c) {
      if (auto p = weak.lock()) p->on_candidate(c);
    };
    cb.on_state = [weak](PeerState s) {
      if (auto p = weak.lock()) p->on_state(s);
    };
    cb.on_rtp = [](std::vector<uint8_t>&&) {};
    cb.on_rtcp = [weak](std::vector<uint8_t>&& b) {
      if (auto p = weak.lock()) p->on_rtcp(std::move(b));
    };
    IceConfig cfg;
    for (const auto& s : servers) cfg.servers.push_back({s.urls, s.username, s.credential});
    auto t = PeerTransport::create(cfg, std::move(cb));
    if (!t) return Wrap("create consumer peer connection", MakeError(t.error().message));
    peer->set_transport(t.value());

    // Tracks first, video then audio, each subscribed under the viewer id.
    AnswerParams params;
    params.role = AnswerParams::Role::kViewer;
    const std::string stream = "sfu-" + id;
    const std::string cname = random_token(16);
    for (MediaKind kind : {MediaKind::Video, MediaKind::Audio}) {
      auto f = fanouts.find(kind);
      if (f == fanouts.end() || !f->second) continue;
      auto ssrc = static_cast<uint32_t>(random_u64());
      auto writer = std::make_shared<TrackWriter>(kind, ssrc);
      peer->add_track(writer, f->second->Subscribe(id, writer));
      std::string name(sfu::relay::KindName(kind));
      params.tracks.push_back(SdpTrack{name, stream, name, ssrc, cname});
    }
    auto n = negotiate(*t.value(), offer, params);
    if (!n) {
      (void)peer->Close();
      return MakeError(n.error().message);
    }
    for (const auto& m : n.value().answer.media) {
      if (!m.track || !m.codec || m.direction != "sendonly") continue;
      for (const auto& w : peer->tracks())
        if (w->ssrc() == m.track->ssrc) w->bind(t.value(), m.codec->pt);
    }
    peer->negotiated();
    t.value()->release_candidates_when_quiet(opts_.answer_quiet, opts_.answer_limit);
    return Negotiated<sfu::relay::Consumer>{peer, SessionDescription{"answer", n.value().answer.sdp}};
  }

 private:
  PeerFactoryOptions opts_;
};

}  // namespace

std::unique_ptr<sfu::relay::PeerFactory> make_peer_factory(PeerFactoryOptions opts) {
  set_log_sink([](std::string_view m) { sfu::Log(m); });
  EventLoop::shared();
  (void)DtlsCertificate::process();
  return std::make_unique<RtcPeerFactory>(opts);
}

void answer_written(sfu::relay::Producer& peer) {
  if (auto* p = dynamic_cast<RtcProducer*>(&peer)) p->AnswerWritten();
}

void answer_written(sfu::relay::Consumer& peer) {
  if (auto* p = dynamic_cast<RtcConsumer*>(&peer)) p->AnswerWritten();
}

}  // namespace tv::rtc

namespace tv::sfu::relay {

std::unique_ptr<PeerFactory> make_rtc_peer_factory() { return rtc::make_peer_factory(); }

}  // namespace tv::sfu::relay

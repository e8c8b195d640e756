/*
 * Answers SDP offers from publishers and viewers and connects the resulting transports to the
 * relay's fan-outs. The factory makes the peer, then its transport, then calls negotiate(), which
 * builds the answer and starts ICE; local candidates stay held until the answer is written or the
 * quiet timer releases them. A publisher's packets pass through on_rtp(), which sorts them by
 * kind, repairs losses, keeps the feedback figures and publishes to the fan-out. A viewer's tracks
 * subscribe to the fan-outs before negotiation and are bound to their negotiated payload types
 * after it. In both peers mu_ guards the transport pointer and the track tables, and it is
 * released before packets are published or the session's callbacks are called.
 */
#include "rtc/peers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "control/log.h"
#include "control/protocol.h"
#include "relay/peer_factory.h"
#include "rtc/media.h"
#include "rtc/rtp.h"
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

// Each draw advances the engine's state, so the lock is needed when peers are made on different
// threads.
uint64_t random_u64() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lk(mu);
  return gen();
}

// The modulus must match the alphabet's length (26 + 26 + 10 = 62); change both together.
std::string random_token(size_t n) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[random_u64() % 62];
  return s;
}

// The switch has no default, so a compiler that checks enum switches can point out a state added
// to PeerState but not mapped here.
PeerConnectionState to_relay(PeerState s) {
  switch (s) {
    case PeerState::kNew:
      return PeerConnectionState::New;
    case PeerState::kConnecting:
      return PeerConnectionState::Connecting;
    case PeerState::kConnected:
      return PeerConnectionState::Connected;
    case PeerState::kDisconnected:
      return PeerConnectionState::Disconnected;
    case PeerState::kFailed:
      return PeerConnectionState::Failed;
    case PeerState::kClosed:
      return PeerConnectionState::Closed;
  }
  return PeerConnectionState::New;
}

std::string lower_name(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The match is case-sensitive. Other section kinds, such as "application", give nullopt, and
// attach() skips them.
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

// Does not close the transport on an error; the caller must. The parameters are taken by value
// because the credentials, session id and setup are filled in here.
sfu::Result<Negotiation> negotiate(PeerTransport& t, const SessionDescription& desc, AnswerParams params) {
  std::string type = desc.type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (type != "offer")
    return MakeError("set remote description: expected a description of type offer, got " +
                     sfu::control::Quote(desc.type));
  auto offer = SdpOffer::parse(desc.sdp);
  if (!offer) return Wrap("set remote description", offer.error());
  if (auto st = check_offer(offer.value()); !st) return Wrap("set remote description", st.error());
  params.ice_ufrag = t.ice_ufrag();
  params.ice_pwd = t.ice_pwd();
  params.fingerprint_sha256 = t.fingerprint();
  // Dropping two bits keeps the id below 2^62, so it also fits a signed 64-bit integer.
  params.session_id = random_u64() >> 2;
  // The DTLS role comes from the transport section; find it the way the answer does.
  AnswerParams probe = params;
  // The role is not known until the transport section is, and that section is picked while
  // building an answer. This first answer is built only for its transport_index; the second one
  // carries the real role.
  probe.setup = "active";
  auto answer = build_answer(offer.value(), probe);
  if (!answer) return Wrap("set local description", answer.error());
  // Refers into the offer, so the offer must not be moved before the last use of this reference.
  const SdpMedia& transport = offer.value().media[answer.value().transport_index];
  params.setup = PeerTransport::answer_setup(transport.setup);
  answer = build_answer(offer.value(), params);
  if (!answer) return Wrap("set local description", answer.error());
  // The remote credentials, fingerprint and DTLS role go in before the extra candidates below and
  // before start().
  if (auto st = t.set_remote(transport); !st) return Wrap("set remote description", st.error());
  // Candidates written into other sections count when they belong to the same ICE transport
  // (aiortc offers one transport per section until the answer bundles them).
  for (size_t i = 0; i < offer.value().media.size(); ++i) {
    const SdpMedia& m = offer.value().media[i];
    // The transport section's own candidates were already taken by set_remote(). A section with
    // another ufrag belongs to a different ICE transport, so its candidates are of no use here. A
    // candidate that is refused does not fail the negotiation.
    if (i == answer.value().transport_index || m.ice_ufrag != transport.ice_ufrag) continue;
    for (const auto& c : m.candidates) (void)t.add_remote_candidate(c);
  }
  // Must come before start(): gathering produces local candidates, and each is written with this
  // mid and index.
  t.set_candidate_section(answer.value().transport_mid, answer.value().transport_index);
  if (auto st = t.start(); !st) return Wrap("set local description", st.error());
  return Negotiation{std::move(offer.value()), std::move(answer.value())};
}

// Only the media source is named; the other field goes out as 0, while NACKs and reports carry
// local_ssrc_.
std::vector<uint8_t> pli_packet(uint32_t media_ssrc) {
  std::vector<uint8_t> out;
  rtp::write_pli(out, {0, media_ssrc});
  return out;
}

// RTP timestamp ticks per second: a 20 ms audio packet spans 960 ticks, a video frame at 30 per
// second 3000.
int clock_of(MediaKind k) { return k == MediaKind::Video ? 90000 : 48000; }

// A remote candidate for a peer's transport, refused once the transport is gone.
sfu::Status add_candidate(const std::shared_ptr<PeerTransport>& t, const IceCandidate& c) {
  // The pointer is null until attach() or set_transport() has stored a transport.
  if (!t) return MakeError("peer connection is closed");
  return t->add_remote_candidate(c.candidate);
}

// The transport's candidate, state and RTCP callbacks reach the peer only while it lives.
template <class Peer>
PeerTransport::Callbacks peer_callbacks(const std::shared_ptr<Peer>& peer) {
  // The peer holds its transport and the transport holds these callbacks, so a shared_ptr captured
  // here would form a cycle and the peer's destructor, which closes the transport, would not run.
  // Once the peer is being destroyed lock() fails, so its final "closed" is not reported to the
  // session.
  std::weak_ptr<Peer> weak = peer;
  PeerTransport::Callbacks cb;
  cb.on_candidate = [weak](const LocalCandidate& c) {
    if (auto p = weak.lock()) p->on_candidate(c);
  };
  cb.on_state = [weak](PeerState s) {
    if (auto p = weak.lock()) p->on_state(s);
  };
  cb.on_rtcp = [weak](std::vector<uint8_t>&& b) {
    if (auto p = weak.lock()) p->on_rtcp(std::move(b));
  };
  return cb;
}

// Transport-wide feedback 50 ms after the first packet it reports (a standard receiver's
// interval at broadcast rates), receiver reports every second.
constexpr auto kFeedbackPeriod = std::chrono::milliseconds(50);
constexpr auto kReportPeriod = std::chrono::milliseconds(1000);

// ---- publisher ----

class RtcProducer : public sfu::relay::Producer {
 public:
  RtcProducer(Fanouts fanouts, ProducerCallbacks cb)
      : fanouts_(std::move(fanouts)),
        cb_(std::move(cb)),
        local_ssrc_(uint32_t(random_u64()) | 1u),
        cname_(random_token(16)) {}
  // A virtual call in a destructor resolves to this class's own Close(), so dropping the last
  // reference to the peer closes its transport.
  ~RtcProducer() override { (void)Close(); }

  // Stores the transport and fills the tables on_rtp() sorts packets with. Until this has run the
  // tables are empty, so on_rtp() finds no kind for a packet and drops it.
  void attach(std::shared_ptr<PeerTransport> t, const SdpAnswer& answer) {
    std::lock_guard<std::mutex> lk(mu_);
    transport_ = std::move(t);
    for (const auto& m : answer.media) {
      auto k = kind_of(m.kind);
      if (!k || m.rejected) continue;
      for (const auto& c : m.codecs) {
        if (lower_name(c.name) == "rtx") {
          // An apt that is missing or not a number leaves -1. The payload type is still recorded
          // as RTX, so its packets count for the feedback, but recover() refuses them.
          long long apt = -1;
          try {
            apt = std::stoll(fmtp_value(c.fmtp, "apt"));
          } catch (...) {
          }
          rtx_apt_[c.pt] = int(apt);
          continue;
        }
        // RTX entries have left the loop body by now, so pt_kind_ holds media payload types only.
        // on_rtp() and recover() rely on that to tell media from repair packets.
        pt_kind_[c.pt] = *k;
        if (std::find(c.rtcp_fb.begin(), c.rtcp_fb.end(), "nack") != c.rtcp_fb.end()) nack_pts_.insert(c.pt);
      }
      for (auto ssrc : m.remote_ssrcs) ssrc_kind_[ssrc] = *k;
      for (auto [rtx, media] : m.remote_rtx_of) rtx_media_[rtx] = media;
      for (const auto& e : m.extmaps) extmap_.add(e.id, e.uri);
      mid_kind_[m.mid] = *k;
    }
  }
  void negotiated() { negotiated_ = true; }

  // Feedback, retransmission requests and reports run on the transport's loop until it closes.
  void start_feedback(const std::shared_ptr<RtcProducer>& self) {
    // Needs attach() to have run: without a transport nothing is started, and the null timers make
    // arm_feedback() and arm_nack() return at once.
    auto t = transport();
    if (!t) return;
    // The timers armed later from on_rtp() have no shared_ptr at hand, so they take their weak
    // reference from here.
    self_ = self;
    feedback_timer_ = t->new_timer();
    nack_timer_ = t->new_timer();
    std::weak_ptr<RtcProducer> weak = self;
    t->every(kReportPeriod, [weak] {
      if (auto p = weak.lock()) p->send_receiver_report();
    });
  }

  void on_state(PeerState s) {
    // States before the factory calls negotiated() are dropped. A failed negotiation closes the
    // transport, and the session learns of that from the returned error, not from a "closed"
    // state.
    if (!negotiated_) return;
    sfu::Log(std::string("producer: connection state ") + peer_state_name(s));
    if (cb_.onState) cb_.onState(sfu::relay::mapConnectionState(to_relay(s)));
  }
  void on_candidate(const LocalCandidate& c) {
    if (cb_.onCandidate) cb_.onCandidate(candidate_json(c));
  }

  // On the transport's loop, in arrival order.
  void on_rtp(std::vector<uint8_t>&& bytes, MediaClock::time_point arrival) {
    std::optional<MediaKind> kind;
    // Noted under the lock but acted on after it: RequestKeyFrame() locks mu_ itself, and
    // std::mutex is not recursive.
    bool key_frame = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Extension ids become the canonical ones in place, so every viewer can write its own.
      if (!rtp::canonicalize_extensions(bytes, extmap_)) return;
      const uint32_t ssrc = rtp::be32(&bytes[8]);
      // Byte 1 holds the marker bit above the 7-bit payload type: 0xE0 is marker plus type 96. The
      // sequence number is at byte 2, the timestamp at 4 and the SSRC at 8.
      const int pt = bytes[1] & 0x7f;
      // BUNDLE demultiplexing: the signalled SSRC, else the MID, else the payload type.
      if (auto it = ssrc_kind_.find(ssrc); it != ssrc_kind_.end()) {
        kind = it->second;
      } else if (auto mid = rtp::find_extension(bytes, rtp::Ext::kMid)) {
        auto m = mid_kind_.find(std::string(reinterpret_cast<const char*>(mid->data), mid->size));
        if (m != mid_kind_.end()) {
          kind = m->second;
          // Remembers the SSRC, since later packets of the stream may come without a MID.
          ssrc_kind_[ssrc] = *kind;
        }
      }
      if (!kind) {
        // The payload type is the last resort, and its result is not stored, so a later packet
        // with a MID can still settle the SSRC. An RTX type with no other clue counts as video. A
        // type in neither table drops the packet before it reaches the feedback.
        auto bypt = pt_kind_.find(pt);
        if (bypt != pt_kind_.end()) kind = bypt->second;
        else if (rtx_apt_.count(pt)) kind = MediaKind::Video;
        else return;
      }
      // Every packet counts for the feedback, padding and retransmissions too: the page's
      // bandwidth probes are made of them.
      if (auto tcc = rtp::find_extension(bytes, rtp::Ext::kTransportCc); tcc && tcc->size >= 2) {
        // The transport-wide sequence number fills two bytes, hence the size check before the
        // read.
        feedback_.on_packet(ssrc, rtp::be16(tcc->data), arrival);
        arm_feedback();
      }
      bool retransmitted = false;
      if (auto rtx = rtx_apt_.find(pt); rtx != rtx_apt_.end()) {
        // A retransmission we asked for is published as the original; anything else on RTX
        // (padding, a probe resending a packet we have) counted for the feedback only.
        if (!recover(bytes, ssrc, rtx->second, *kind, arrival)) return;
        retransmitted = true;
      } else if (!pt_kind_.count(pt)) {
        // Reached when the SSRC or MID is known but the payload type was not negotiated. The
        // packet has counted for the feedback and is not published.
        return;
      }
      // Read again because recover() has rewritten the header: after it, these are the repaired
      // packet's SSRC and sequence number, not those of the RTX stream.
      const uint32_t media_ssrc = rtp::be32(&bytes[8]);
      const uint16_t seq = rtp::be16(&bytes[2]);
      if (!retransmitted) {
        // The media SSRC of a kind is its track; a later one overwrites it, as a new track would.
        track_ssrc_[*kind] = media_ssrc;
        // Losses are tracked only for payload types negotiated with "nack". Recovered packets skip
        // this branch because recover() has already told the tracker about them.
        if (nack_pts_.count(pt)) {
          auto& n = nacks_.try_emplace(media_ssrc).first->second;
          n.on_packet(seq, arrival);
          // When the tracker reports an overflow, a key frame is requested to restart the picture.
          key_frame = n.take_overflow();
          if (n.missing()) arm_nack(arrival);
        }
      }
      auto st = stats_.try_emplace(media_ssrc, media_ssrc, clock_of(*kind)).first;
      st->second.on_packet(seq, rtp::be32(&bytes[4]), arrival, retransmitted);
    }
    if (key_frame) (void)RequestKeyFrame(*kind);
    // Takes over the buffer, so the header fields must be read before this.
    auto pkt = sfu::relay::RtpPacket::Parse(std::move(bytes));
    if (!pkt) return;
    // Read without mu_, because fanouts_ is set in the constructor and not changed afterwards. A
    // kind with no fan-out is still counted and repaired, but goes nowhere.
    auto f = fanouts_.find(*kind);
    if (f != fanouts_.end() && f->second) f->second->Publish(pkt.value());
  }

  void on_rtcp(std::vector<uint8_t>&& bytes) {
    rtp::Compound c;
    (void)rtp::parse_compound(bytes, c);
    // One arrival time serves every sender report in the packet. RFC 3550 receiver reports echo a
    // sender report's NTP time and the delay since it came. A report for an SSRC with no media yet
    // is ignored, because on_rtp() is what creates the stats_ entries.
    const auto now = MediaClock::now();
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& sr : c.srs)
      if (auto it = stats_.find(sr.ssrc); it != stats_.end()) it->second.on_sender_report(sr.ntp, now);
  }

  sfu::Status AddICECandidate(const IceCandidate& c) override { return add_candidate(transport(), c); }

  sfu::Status RequestKeyFrame(MediaKind kind) override {
    std::shared_ptr<PeerTransport> t;
    uint32_t ssrc = 0;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Filled by on_rtp(), so a request made before the first media packet of this kind returns
      // an error.
      auto it = track_ssrc_.find(kind);
      if (it == track_ssrc_.end())
        return MakeError("no producer track for kind " + std::string(sfu::relay::KindName(kind)));
      ssrc = it->second;
      t = transport_;
    }
    if (!t) return MakeError("peer connection is closed");
    return t->send_rtcp(pli_packet(ssrc));
  }

  sfu::Status Close() override {
    if (auto t = transport()) t->close();
    return {};
  }

  // The session calls this right after writing the answer: the held local candidates go out.
  void AnswerWritten() override {
    if (auto t = transport()) t->release_candidates();
  }

  // Returns a copy that callers use after the lock is released. Calling it with mu_ held would
  // deadlock.
  std::shared_ptr<PeerTransport> transport() {
    std::lock_guard<std::mutex> lk(mu_);
    return transport_;
  }

 private:
  // An RTX packet becomes the packet it repairs when that one is missing. Under mu_.
  bool recover(std::vector<uint8_t>& bytes, uint32_t rtx_ssrc, int apt, MediaKind kind,
               MediaClock::time_point arrival) {
    // Refuses an RTX type whose apt was unreadable (-1) or names a payload type that was not
    // negotiated.
    if (apt < 0 || !pt_kind_.count(apt)) return false;
    // The signalled RTX pairing decides which stream is repaired; without one, the current track
    // of the same kind is assumed.
    uint32_t media = 0;
    if (auto it = rtx_media_.find(rtx_ssrc); it != rtx_media_.end()) media = it->second;
    else if (auto tr = track_ssrc_.find(kind); tr != track_ssrc_.end()) media = tr->second;
    auto n = nacks_.find(media);
    // With nothing missing the packet cannot be a repair, so it is refused before its bytes are
    // touched.
    if (n == nacks_.end() || n->second.missing() == 0) return false;
    // Unwrapped in place: a packet that is not published is dropped anyway.
    return rtp::rtx_unwrap(bytes, uint8_t(apt), media) && n->second.recover(rtp::be16(&bytes[2]), arrival);
  }

  // Transport-wide feedback goes out 50 ms after the first packet it reports. Under mu_.
  void arm_feedback() {
    // An armed timer is left alone, so the period runs from the first packet: arrivals at 0, 10
    // and 45 ms all go out at 50 ms. Re-arming on each packet would keep pushing the report back
    // under steady traffic. Call on the loop thread only, as arm_timer() requires.
    if (!feedback_timer_ || feedback_timer_->armed() || !transport_) return;
    std::weak_ptr<RtcProducer> weak = self_;
    transport_->arm_timer(feedback_timer_, kFeedbackPeriod, [weak] {
      if (auto p = weak.lock()) p->send_feedback();
    });
  }

  // The retransmission timer runs while packets are missing, for the earliest one due. Under mu_.
  void arm_nack(MediaClock::time_point now) {
    if (!nack_timer_ || !transport_) return;
    std::optional<MediaClock::time_point> next;
    for (const auto& [ssrc, n] : nacks_)
      if (auto d = n.next_due(); d && (!next || *d < *next)) next = d;
    if (!next) return;
    // A timer that fires no later than needed stays: armed for 20 ms, a loss due at 30 ms waits
    // for send_nacks() to arm again, while one due at 10 ms replaces it.
    if (nack_timer_->armed() && nack_armed_for_ <= *next) return;
    nack_armed_for_ = *next;
    // Rounded up, because a timer that fired early would find nothing due: 2.3 ms becomes 3 ms. A
    // time already past becomes 0 rather than negative.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(*next - now, MediaClock::duration(0)));
    std::weak_ptr<RtcProducer> weak = self_;
    transport_->arm_timer(nack_timer_, wait, [weak] {
      if (auto p = weak.lock()) p->send_nacks();
    });
  }

  void send_feedback() {
    std::vector<uint8_t> out;
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = transport_;
      // Checked before take(), which drains the recorder; arrivals noted before the transport is
      // up stay there for a later report.
      if (!t || !t->connected_for_media()) return;
      while (auto fb = feedback_.take(local_ssrc_)) rtp::write_transport_feedback(out, *fb);
    }
    if (!out.empty()) (void)t->send_rtcp(std::move(out));
  }

  void send_nacks() {
    std::vector<uint8_t> out;
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      t = transport_;
      if (!t || !t->connected_for_media()) return;
      const auto now = MediaClock::now();
      // One NACK is written per media SSRC with packets due, all into a single buffer that is sent
      // after the lock is released.
      for (auto& [ssrc, n] : nacks_) {
        auto seqs = n.due(now);
        if (!seqs.empty()) rtp::write_nack(out, {local_ssrc_, ssrc, std::move(seqs)});
      }
      // Arms for what is still missing. After the early return above the timer stays unarmed until
      // on_rtp() next finds packets missing.
      arm_nack(now);
    }
    if (!out.empty()) (void)t->send_rtcp(std::move(out));
  }

  void send_receiver_report() {
    std::vector<uint8_t> out;
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Without media there is nothing to report on, so no report goes out.
      if (stats_.empty()) return;
      rtp::ReceiverReport rr;
      rr.ssrc = local_ssrc_;
      const auto now = MediaClock::now();
      for (auto& [ssrc, st] : stats_) rr.blocks.push_back(st.report(now));
      rtp::write_rr(out, rr);
      // RFC 3550 wants a CNAME in each compound packet, so the SDES follows the report.
      rtp::write_sdes(out, {{local_ssrc_, cname_}});
      t = transport_;
    }
    if (t && t->connected_for_media()) (void)t->send_rtcp(std::move(out));
  }

  Fanouts fanouts_;
  ProducerCallbacks cb_;
  // The constructor sets the lowest bit, so this cannot be 0.
  const uint32_t local_ssrc_;
  const std::string cname_;
  std::atomic<bool> negotiated_{false};
  std::weak_ptr<RtcProducer> self_;
  std::mutex mu_;
  std::shared_ptr<PeerTransport> transport_;
  LoopTimer* feedback_timer_ = nullptr;  // owned by the transport
  LoopTimer* nack_timer_ = nullptr;
  // Has a meaning only while nack_timer_ is armed.
  MediaClock::time_point nack_armed_for_{};
  std::map<int, MediaKind> pt_kind_;
  std::set<int> nack_pts_;
  std::map<int, int> rtx_apt_;              // RTX payload type -> the payload type it repairs
  std::map<uint32_t, uint32_t> rtx_media_;  // RTX SSRC -> media SSRC
  std::map<uint32_t, MediaKind> ssrc_kind_;
  std::map<std::string, MediaKind> mid_kind_;
  // The latest media SSRC of each kind, which is the target of key frame requests and the fallback
  // in recover().
  std::map<MediaKind, uint32_t> track_ssrc_;
  rtp::ExtMap extmap_;
  FeedbackRecorder feedback_;
  std::map<uint32_t, NackTracker> nacks_;
  std::map<uint32_t, ReceiveStats> stats_;
};

// ---- viewer ----

class RtcConsumer : public sfu::relay::Consumer {
 public:
  RtcConsumer(std::string id, ConsumerCallbacks cb) : id_(std::move(id)), cb_(std::move(cb)) {}
  ~RtcConsumer() override { (void)Close(); }

  // Called before negotiation, unlike the publisher's attach(), so Close() can clean up after a
  // failed one.
  void set_transport(std::shared_ptr<PeerTransport> t) {
    std::lock_guard<std::mutex> lk(mu_);
    transport_ = std::move(t);
  }
  void add_track(MediaKind kind, std::shared_ptr<ViewerTrack> w, sfu::relay::Fanout::Unsubscribe u) {
    std::lock_guard<std::mutex> lk(mu_);
    tracks_.push_back({kind, std::move(w)});
    subs_.Add(std::move(u));
  }
  // Returns a copy, so callers can loop over the tracks and call into them without holding mu_.
  std::vector<std::pair<MediaKind, std::shared_ptr<ViewerTrack>>> tracks() {
    std::lock_guard<std::mutex> lk(mu_);
    return tracks_;
  }
  void negotiated() { negotiated_ = true; }

  void start_reports(const std::shared_ptr<RtcConsumer>& self) {
    auto t = transport();
    if (!t) return;
    std::weak_ptr<RtcConsumer> weak = self;
    t->every(kReportPeriod, [weak] {
      if (auto p = weak.lock()) p->send_sender_reports();
    });
  }

  void on_state(PeerState s) {
    if (!negotiated_) return;
    sfu::Log("consumer " + sfu::control::Quote(id_) + ": connection state " + peer_state_name(s));

    // Also runs when a disconnected viewer comes back, so a track can get transport_up() more than
    // once.
    if (s == PeerState::kConnected)
      for (const auto& [kind, t] : tracks()) t->transport_up();
    // A viewer that is gone gets nothing more from the fan-outs, before the session hears of it.
    if (s == PeerState::kFailed || s == PeerState::kClosed) {
      // The lock ends with this block because the session's callback below may call Close(), which
      // takes it too.
      std::lock_guard<std::mutex> lk(mu_);
      subs_.UnsubscribeAll();
    }
    if (cb_.onState) cb_.onState(sfu::relay::mapConnectionState(to_relay(s)));
  }
  void on_candidate(const LocalCandidate& c) {
    if (cb_.onCandidate) cb_.onCandidate(candidate_json(c));
  }
  void on_rtcp(std::vector<uint8_t>&& p) {
    rtp::Compound c;
    (void)rtp::parse_compound(p, c);  // what parsed before a malformed part still counts
    // Only key frame requests and NACKs are acted on; a packet with neither, such as a plain
    // receiver report, ends here.
    if (c.plis.empty() && c.nacks.empty()) return;
    // Taken once without keeping mu_, so onPLI and retransmit() run unlocked. Feedback naming an
    // SSRC that is not one of this viewer's tracks matches nothing.
    const auto ts = tracks();
    for (const auto& pli : c.plis)
      for (const auto& [kind, t] : ts)
        if (t->ssrc() == pli.media_ssrc && cb_.onPLI) cb_.onPLI(kind);
    for (const auto& n : c.nacks)
      for (const auto& [kind, t] : ts)
        if (t->ssrc() == n.media_ssrc) t->retransmit(n.seqs);
  }

  // The viewer's video needs a key frame: when it was just answered (asked for now, the encoder
  // makes it while ICE and DTLS complete and the track keeps it until then), when a new publisher
  // starts (unless the one asked for on the answer is on its way), or again when the one kept was
  // too old by the time the transport came up.
  void want_key_frame(bool again) {
    if (!cb_.onPLI) return;
    const auto now = MediaClock::now().time_since_epoch().count();
    // With a request at 0 ms, a new publisher starting at 300 ms asks for nothing, and one at 600
    // ms asks again. `again` skips the wait.
    if (!again && now - asked_at_.load() < MediaClock::duration(kJoinKeyFrameWait).count()) return;
    asked_at_ = now;
    cb_.onPLI(MediaKind::Video);
  }
  static constexpr std::chrono::milliseconds kJoinKeyFrameWait{500};

  sfu::Status AddICECandidate(const IceCandidate& c) override { return add_candidate(transport(), c); }

  sfu::Status Close() override {
    std::shared_ptr<PeerTransport> t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The fan-outs stop feeding this viewer before its transport goes. close() comes after the
      // lock is released, because on_state() takes mu_ when it is told of the closed state.
      subs_.UnsubscribeAll();
      t = transport_;
    }
    if (t) t->close();
    return {};
  }

  void AnswerWritten() override {
    if (auto t = transport()) t->release_candidates();
    // Passes true because this is the join request itself and must not be held back by an earlier
    // one.
    if (has_video()) want_key_frame(true);
  }

  std::shared_ptr<PeerTransport> transport() {
    std::lock_guard<std::mutex> lk(mu_);
    return transport_;
  }

 private:
  // Sender reports of both tracks on one clock, with their CNAMEs, in one compound packet.
  void send_sender_reports() {
    auto t = transport();
    if (!t || !t->connected_for_media()) return;
    // Both clocks are read once for all tracks; separate readings would put a small offset between
    // the audio and video times the viewer uses for lip sync.
    const auto now = MediaClock::now();
    const uint64_t wall = unix_us_now();
    std::vector<uint8_t> out;
    std::vector<std::pair<uint32_t, std::string>> cnames;
    for (const auto& [kind, tr] : tracks()) {
      // A track with no report to give is left out of the SDES as well.
      auto sr = tr->sender_report(now, wall);
      if (!sr) continue;
      rtp::write_sr(out, *sr);
      cnames.push_back({tr->ssrc(), tr->cname()});
    }
    if (out.empty()) return;
    rtp::write_sdes(out, cnames);
    (void)t->send_rtcp(std::move(out));
  }

  bool has_video() {
    std::lock_guard<std::mutex> lk(mu_);
    // A video track counts only once bound, so a viewer whose offer gave it no usable video
    // section does not ask the publisher for a key frame.
    for (const auto& [kind, t] : tracks_)
      if (kind == MediaKind::Video && t->bound()) return true;
    return false;
  }

  std::string id_;
  ConsumerCallbacks cb_;
  std::atomic<bool> negotiated_{false};
  // Starts far in the past so the first request passes the wait. Half the minimum is used because
  // subtracting the full minimum from a positive time would overflow.
  std::atomic<MediaClock::rep> asked_at_{std::numeric_limits<MediaClock::rep>::min() / 2};
  std::mutex mu_;
  std::shared_ptr<PeerTransport> transport_;
  std::vector<std::pair<MediaKind, std::shared_ptr<ViewerTrack>>> tracks_;
  sfu::relay::Subscriptions subs_;
};

class RtcPeerFactory : public sfu::relay::PeerFactory {
 public:
  explicit RtcPeerFactory(PeerFactoryOptions opts) : opts_(opts) {}

  sfu::Result<Negotiated<sfu::relay::Producer>> NewProducer(const SessionDescription& offer, const Fanouts& fanouts,
                                                            ProducerCallbacks callbacks) override {
    auto peer = std::make_shared<RtcProducer>(fanouts, std::move(callbacks));
    std::weak_ptr<RtcProducer> weak = peer;
    PeerTransport::Callbacks cb = peer_callbacks(peer);
    cb.on_rtp = [weak](std::vector<uint8_t>&& b, MediaClock::time_point at) {
      if (auto p = weak.lock()) p->on_rtp(std::move(b), at);
    };
    cb.on_selected_pair = [](const std::string& pair) { sfu::Log("producer: ICE pair " + pair); };
    IceConfig cfg;
    // A publisher gets loopback only and no ICE servers, unlike a viewer, whose servers come from
    // the caller.
    cfg.loopback_only = true;
    // The arrival times feed the transport-wide feedback, the loss timers and the receive
    // statistics.
    cfg.arrival_stamps = true;
    PeerTransport::Options topts;
    topts.name = "producer";
    auto t = PeerTransport::create(cfg, std::move(cb), topts, EventLoop::publisher());
    if (!t) return Wrap("create producer peer connection", t.error());
    AnswerParams params;
    params.role = AnswerParams::Role::kPublisher;
    auto n = negotiate(*t.value(), offer, params);
    if (!n) {
      // The peer does not have the transport yet, so closing the peer would do nothing; the
      // transport is closed directly.
      t.value()->close();
      return n.error();
    }
    // attach() must come before start_feedback(), which returns without starting anything when
    // there is no transport.
    peer->attach(t.value(), n.value().answer);
    peer->negotiated();
    peer->start_feedback(peer);
    // AnswerWritten() may release the candidates sooner; this covers the case where that call does
    // not come.
    t.value()->release_candidates_when_quiet(opts_.answer_quiet, opts_.answer_limit);
    return Negotiated<sfu::relay::Producer>{peer, SessionDescription{"answer", n.value().answer.sdp},
                                            n.value().answer.rejected};
  }

  sfu::Result<Negotiated<sfu::relay::Consumer>> NewConsumer(const std::string& id, const SessionDescription& offer,
                                                            const std::vector<sfu::relay::IceServer>& servers,
                                                            const Fanouts& fanouts,
                                                            ConsumerCallbacks callbacks) override {
    auto peer = std::make_shared<RtcConsumer>(id, std::move(callbacks));
    std::weak_ptr<RtcConsumer> weak = peer;
    PeerTransport::Callbacks cb = peer_callbacks(peer);
    // Viewers only receive, so any RTP they send is discarded.
    cb.on_rtp = [](std::vector<uint8_t>&&, MediaClock::time_point) {};
    IceConfig cfg;
    for (const auto& s : servers) cfg.servers.push_back({s.urls, s.username, s.credential});
    PeerTransport::Options topts;
    topts.name = "consumer " + sfu::control::Quote(id);
    auto t = PeerTransport::create(cfg, std::move(cb), topts, EventLoop::next_viewer_loop());
    if (!t) return Wrap("create consumer peer connection", t.error());
    peer->set_transport(t.value());

    // Tracks first, video then audio, each subscribed under the viewer id.
    AnswerParams params;
    params.role = AnswerParams::Role::kViewer;
    const std::string stream = "sfu-" + id;
    const std::string cname = random_token(16);
    // Both tracks share this sender. It holds the transport weakly, so a writer still referenced
    // by a fan-out does not keep a finished transport alive.
    auto sender = std::make_shared<ViewerSender>(
        [wt = std::weak_ptr<PeerTransport>(t.value())](std::span<Datagram> packets, std::vector<sfu::Status>& failed) {
          if (auto tr = wt.lock()) return tr->send_rtp(packets, failed);
          // Keeps the contract of PeerTransport::send_rtp(), one error per packet not sent: five
          // packets add five errors.
          for (size_t i = 0; i < packets.size(); ++i) failed.push_back(MakeError("peer connection is closed"));
        });
    // Tells a track whether it can send: 1 for now, 0 for not yet, -1 for never again, because the
    // transport is closed, failed or gone.
    auto ready = [wt = std::weak_ptr<PeerTransport>(t.value())] {
      auto tr = wt.lock();
      if (!tr) return -1;
      if (tr->connected_for_media()) return 1;
      const PeerState s = tr->state();
      return s == PeerState::kClosed || s == PeerState::kFailed ? -1 : 0;
    };
    for (MediaKind kind : {MediaKind::Video, MediaKind::Audio}) {
      auto f = fanouts.find(kind);
      // A kind without a fan-out gets no track, so the answer does not offer it to the viewer.
      if (f == fanouts.end() || !f->second) continue;
      auto ssrc = static_cast<uint32_t>(random_u64());
      const bool video = kind == MediaKind::Video;
      auto writer = std::make_shared<ViewerTrack>(ViewerTrack::Config{ssrc, clock_of(kind), cname, video},
                                                  [weak, kind](bool again) {
                                                    if (auto p = weak.lock(); p && kind == MediaKind::Video)
                                                      p->want_key_frame(again);
                                                  });
      // Set before Subscribe(), since from then on the fan-out may call the writer.
      writer->set_ready(ready);
      peer->add_track(kind, writer, f->second->Subscribe(id, writer));
      std::string name(sfu::relay::KindName(kind));
      // The SSRC ties the answer's section back to its writer when the tracks are bound below.
      params.tracks.push_back(SdpTrack{name, stream, name, ssrc, cname});
    }
    auto n = negotiate(*t.value(), offer, params);
    // The tracks are already subscribed, so the peer is closed rather than just the transport:
    // that ends the subscriptions too.
    if (!n) {
      (void)peer->Close();
      return n.error();
    }
    // One transport: an id that names different extensions in two sections (aiortc numbers its
    // sections apart) would be read wrongly by the viewer, so it is not sent at all.
    std::map<int, std::set<std::string>> uris_of_id;
    // If id 3 names one URI in the audio section and another in the video section, its set has two
    // entries and both tracks leave it out. An id with the same URI in both has one entry and is
    // kept.
    for (const auto& m : n.value().answer.media)
      if (!m.rejected)
        for (const auto& e : m.extmaps) uris_of_id[e.id].insert(e.uri);
    for (const auto& m : n.value().answer.media) {
      // Binds only sections that send one of our tracks with an agreed codec; the writers of other
      // sections stay unbound.
      if (!m.track || !m.codec || m.direction != "sendonly") continue;
      rtp::ExtMap map;
      for (const auto& e : m.extmaps)
        if (uris_of_id[e.id].size() == 1) map.add(e.id, e.uri);
      for (const auto& [kind, w] : peer->tracks())
        if (w->ssrc() == m.track->ssrc) w->bind(sender, m.codec->pt, m.mid, map);
    }
    peer->negotiated();
    peer->start_reports(peer);
    t.value()->release_candidates_when_quiet(opts_.answer_quiet, opts_.answer_limit);
    return Negotiated<sfu::relay::Consumer>{peer, SessionDescription{"answer", n.value().answer.sdp}, {}};
  }

 private:
  PeerFactoryOptions opts_;
};

}  // namespace

std::unique_ptr<sfu::relay::PeerFactory> make_peer_factory(PeerFactoryOptions opts) {
  // The results are not used; the calls make sure the shared loop and the process certificate
  // exist before the first offer comes in.
  EventLoop::shared();
  (void)DtlsCertificate::process();
  return std::make_unique<RtcPeerFactory>(opts);
}

// A producer of another class fails the cast and is left alone.
void answer_written(sfu::relay::Producer& peer) {
  if (auto* p = dynamic_cast<RtcProducer*>(&peer)) p->AnswerWritten();
}

void answer_written(sfu::relay::Consumer& peer) {
  if (auto* p = dynamic_cast<RtcConsumer*>(&peer)) p->AnswerWritten();
}

}  // namespace tv::rtc

namespace tv::sfu::relay {

// Passes no options, so the defaults from the declaration of make_peer_factory() apply.
std::unique_ptr<PeerFactory> make_rtc_peer_factory() { return rtc::make_peer_factory(); }

}  // namespace tv::sfu::relay

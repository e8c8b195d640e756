/*
 * Turns the text of a browser's SDP offer into per-section records and builds our answer from
 * them. Parsing reads line by line, then makes a second pass that fills in session-level defaults
 * and reduces the codecs to those the m= line lists. Building the answer first runs the offer
 * check, then decides section by section what to accept, picks the section that carries the
 * transport, and prints the text. The printing loop reads the offer's sections and the negotiated
 * ones by the same index, so both lists must keep the same length and order. Malformed or
 * oversized input comes back as an error value.
 */
#include "rtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

namespace tv::rtc {
namespace {

// Goes through unsigned char because std::tolower is undefined for negative char values, which
// bytes above 127 may be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Runs of blanks count as one separator, so no word is empty; an empty or blank string gives an
// empty vector, which callers must check before taking w[0].
std::vector<std::string> split_ws(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Succeeds when strtoll consumes the whole string: "96" passes, "96x" and "" fail. A sign is
// accepted and there is no range check here, so a caller that needs a range tests it as parse_pt
// does.
bool parse_int(const std::string& s, long long& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return end && *end == '\0';
}

// A payload type: 0..127.
bool parse_pt(const std::string& s, long long& out) { return parse_int(s, out) && out >= 0 && out <= 127; }

std::string too_many(size_t limit, const std::string& what) {
  return "SDP offer has more than " + std::to_string(limit) + " " + what;
}

// Feedback and header extensions our RTP layer answers.
const std::set<std::string>& supported_feedback() {
  // Entries are compared with the whole text after the payload type, so "nack" and "nack pli" are
  // separate entries and offering one does not bring in the other.
  static const std::set<std::string> s = {"nack", "nack pli", "ccm fir", "transport-cc"};
  return s;
}

// URIs must match exactly. Audio level is taken for audio sections alone, time offset and video
// orientation for video alone; the rest apply to both kinds.
bool supported_extension(const std::string& kind, const std::string& uri) {
  if (uri == "urn:ietf:params:rtp-hdrext:sdes:mid") return true;
  if (uri == "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time") return true;
  if (uri == "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01") return true;
  if (kind == "audio" && uri == "urn:ietf:params:rtp-hdrext:ssrc-audio-level") return true;
  if (kind == "video" && (uri == "urn:ietf:params:rtp-hdrext:toffset" || uri == "urn:3gpp:video-orientation"))
    return true;
  return false;
}

// The pointer goes into m.codecs, so a later push_back on that vector may invalidate it. Null
// means no entry has this payload type yet, and the parser then adds one.
SdpCodec* find_codec(SdpMedia& m, int pt) {
  for (auto& c : m.codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

// Payload type, name, clock, channels and fmtp stay as offered, so the answer uses the offerer's
// numbering; feedback we do not support is dropped and the rest keeps its order.
SdpCodec answer_codec(const SdpCodec& offered) {
  SdpCodec c = offered;
  c.rtcp_fb.clear();
  for (const auto& fb : offered.rtcp_fb)
    if (supported_feedback().count(fb)) c.rtcp_fb.push_back(fb);
  return c;
}

// Removes a stereo parameter already there before appending ours, so the key does not appear
// twice: "minptime=10;stereo=0;useinbandfec=1" becomes "minptime=10;useinbandfec=1;stereo=1". An
// empty fmtp gives just "stereo=1".
std::string with_stereo(const std::string& fmtp) {
  std::vector<std::string> parts;
  std::istringstream in(fmtp);
  std::string p;
  while (std::getline(in, p, ';')) {
    if (p.empty() || lower(p.substr(0, p.find('='))) == "stereo") continue;
    parts.push_back(p);
  }
  parts.push_back("stereo=1");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

}  // namespace

const SdpCodec* SdpMedia::codec(int pt) const {
  for (const auto& c : codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

// The first matching key wins, compared without regard to case; the value comes back as written.
// Pieces without '=' are skipped. A key with an empty value looks the same as an absent one.
std::string fmtp_value(const std::string& fmtp, const std::string& key) {
  std::istringstream in(fmtp);
  std::string p;
  while (std::getline(in, p, ';')) {
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    auto eq = p.find('=');
    if (eq == std::string::npos) continue;
    if (lower(p.substr(0, eq)) == lower(key)) return p.substr(eq + 1);
  }
  return {};
}

// Remembers the first usable entry and returns early on a 42e01f profile. With VP8 at index 0,
// H.264 640c1f at 1 and H.264 42e01f at 2, both in mode 1, the result is 2; without the last it is
// 1. An fmtp without packetization-mode does not qualify, since the empty value is not "1".
int pick_h264(const SdpMedia& m) {
  int any = -1;
  for (size_t i = 0; i < m.codecs.size(); ++i) {
    const auto& c = m.codecs[i];
    if (lower(c.name) != "h264" || c.clock != 90000 || fmtp_value(c.fmtp, "packetization-mode") != "1") continue;
    if (lower(fmtp_value(c.fmtp, "profile-level-id")) == "42e01f") return static_cast<int>(i);
    if (any < 0) any = static_cast<int>(i);
  }
  return any;
}

// Channels must be written in the rtpmap: "opus/48000/2" matches, while "opus/48000" leaves
// channels at 0 and does not.
int pick_opus(const SdpMedia& m) {
  for (size_t i = 0; i < m.codecs.size(); ++i) {
    const auto& c = m.codecs[i];
    if (lower(c.name) == "opus" && c.clock == 48000 && c.channels == 2) return static_cast<int>(i);
  }
  return -1;
}

// While `cur` is null, attributes belong to the session; after the first m= line they belong to
// the latest section. Limits are checked before the item concerned is stored, and unknown
// attributes are ignored.
sfu::Result<SdpOffer> SdpOffer::parse(const std::string& text) {
  SdpOffer o;
  std::string s_ufrag, s_pwd, s_fp_alg, s_fp, s_setup;
  std::istringstream in(text);
  std::string line;
  bool saw_version = false;
  // Points into o.media, whose elements may move when it grows, so it is set again after each
  // push_back.
  SdpMedia* cur = nullptr;
  size_t lineno = 0, attributes = 0, candidates = 0;
  while (std::getline(in, line)) {
    // Counted before blank lines are skipped, so these use up the limit too and the numbers in
    // error messages match the text.
    if (++lineno > kMaxSdpLines) return sfu::MakeError(too_many(kMaxSdpLines, "lines"));
    // getline removes just the '\n'; dropping the '\r' here lets both CRLF and bare LF input
    // through.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return sfu::MakeError("malformed SDP line " + std::to_string(lineno));
    if (!saw_version) {
      if (line != "v=0") return sfu::MakeError("SDP must start with v=0");
      saw_version = true;
      continue;
    }
    char t = line[0];
    std::string v = line.substr(2);
    if (t == 'm') {
      auto w = split_ws(v);
      long long port = 0;
      // The port may carry a count, as in "9/2", so the number ends at the slash. Requiring three
      // words here also keeps w.size() - 3 below from wrapping around.
      if (w.size() < 3 || !parse_int(w[1].substr(0, w[1].find('/')), port))
        return sfu::MakeError("malformed m= line " + std::to_string(lineno));
      if (o.media.size() == kMaxMediaSections) return sfu::MakeError(too_many(kMaxMediaSections, "media sections"));
      if (w.size() - 3 > kMaxFormats)
        return sfu::MakeError("m= line " + std::to_string(lineno) + " lists more than " + std::to_string(kMaxFormats) +
                              " formats");
      // The attribute count starts again with each section, while the candidate count runs on over
      // the whole offer.
      attributes = 0;
      SdpMedia m;
      m.kind = w[0];
      m.port = static_cast<int>(port);
      m.proto = w[2];
      m.formats.assign(w.begin() + 3, w.end());
      o.media.push_back(std::move(m));
      cur = &o.media.back();
      continue;
    }
    if (t != 'a') continue;
    // Splits at the first colon only, so a fingerprint's own colons stay in the value. A flag such
    // as "rtcp-mux" has no colon and gets an empty value.
    std::string name = v.substr(0, v.find(':'));
    std::string val = v.find(':') == std::string::npos ? "" : v.substr(v.find(':') + 1);
    if (!cur) {
      if (name == "group") {
        auto w = split_ws(val);
        // Once a group with mids is stored, later BUNDLE groups are ignored. The word count
        // includes "BUNDLE" itself, hence the minus one.
        if (!w.empty() && w[0] == "BUNDLE" && o.bundle.empty()) {
          if (w.size() - 1 > kMaxMediaSections)
            return sfu::MakeError("SDP offer's BUNDLE group names more than " + std::to_string(kMaxMediaSections) +
                                  " media sections");
          o.bundle.assign(w.begin() + 1, w.end());
        }
      } else if (name == "extmap-allow-mixed") {
        o.extmap_allow_mixed = true;
      } else if (name == "ice-ufrag") {
        // Session-level credentials, fingerprint and setup are kept aside and handed to sections
        // that lack their own once all lines are read.
        s_ufrag = val;
      } else if (name == "ice-pwd") {
        s_pwd = val;
      } else if (name == "fingerprint") {
        auto w = split_ws(val);
        if (w.size() != 2) return sfu::MakeError("malformed fingerprint");
        s_fp_alg = lower(w[0]);
        s_fp = w[1];
      } else if (name == "setup") {
        s_setup = val;
      }
      continue;
    }
    SdpMedia& m = *cur;
    if (++attributes > kMaxSectionAttributes)
      return sfu::MakeError(
          too_many(kMaxSectionAttributes, "attributes in media section " + std::to_string(o.media.size())));
    if (name == "mid") m.mid = val;
    else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") m.direction = name;
    else if (name == "ice-ufrag") m.ice_ufrag = val;
    else if (name == "ice-pwd") m.ice_pwd = val;
    else if (name == "setup") m.setup = val;
    else if (name == "rtcp-mux") m.rtcp_mux = true;
    else if (name == "rtcp-rsize") m.rtcp_rsize = true;
    else if (name == "extmap-allow-mixed") o.extmap_allow_mixed = true;
    else if (name == "end-of-candidates") m.end_of_candidates = true;
    else if (name == "candidate") {
      if (++candidates > kMaxOfferCandidates) return sfu::MakeError(too_many(kMaxOfferCandidates, "candidates"));
      // The split above took the attribute name off; it is put back because the stored form is the
      // full "candidate:..." value.
      m.candidates.push_back("candidate:" + val);
    } else if (name == "msid") m.msids.push_back(val);
    else if (name == "fingerprint") {
      auto w = split_ws(val);
      if (w.size() != 2) return sfu::MakeError("malformed fingerprint");
      m.fingerprint_alg = lower(w[0]);
      m.fingerprint = w[1];
    } else if (name == "rtpmap") {
      auto sp = val.find(' ');
      long long pt = 0;
      if (sp == std::string::npos || !parse_pt(val.substr(0, sp), pt)) return sfu::MakeError("malformed rtpmap");
      std::string enc = val.substr(sp + 1);
      std::vector<std::string> parts;
      std::istringstream es(enc);
      std::string p;
      while (std::getline(es, p, '/')) parts.push_back(p);
      long long clock = 0, ch = 0;
      if (parts.size() < 2 || !parse_int(parts[1], clock)) return sfu::MakeError("malformed rtpmap");
      if (parts.size() > 2 && !parse_int(parts[2], ch)) return sfu::MakeError("malformed rtpmap");
      // An fmtp or rtcp-fb line may come before the rtpmap of its payload type, so whichever comes
      // first creates the entry and the others fill it in. An entry that never gets a name is
      // dropped in the final pass.
      SdpCodec* c = find_codec(m, static_cast<int>(pt));
      if (!c) {
        m.codecs.push_back({});
        c = &m.codecs.back();
        c->pt = static_cast<int>(pt);
      }
      c->name = parts[0];
      c->clock = static_cast<int>(clock);
      c->channels = static_cast<int>(ch);
    } else if (name == "fmtp" || name == "rtcp-fb") {
      auto sp = val.find(' ');
      if (sp == std::string::npos) continue;
      std::string key = val.substr(0, sp), rest = val.substr(sp + 1);
      long long pt = 0;
      // The wildcard is not a number, so it has to be handled before parse_pt would refuse it.
      // Feedback beyond kMaxFeedbackPerCodec is dropped without failing the offer, here and for
      // single payload types.
      if (key == "*" && name == "rtcp-fb") {
        for (auto& c : m.codecs)
          if (c.rtcp_fb.size() < kMaxFeedbackPerCodec) c.rtcp_fb.push_back(rest);
        continue;
      }
      if (!parse_pt(key, pt)) return sfu::MakeError("malformed a=" + name);
      SdpCodec* c = find_codec(m, static_cast<int>(pt));
      if (!c) {
        m.codecs.push_back({});
        c = &m.codecs.back();
        c->pt = static_cast<int>(pt);
      }
      if (name == "fmtp") c->fmtp = rest;
      else if (c->rtcp_fb.size() < kMaxFeedbackPerCodec) c->rtcp_fb.push_back(rest);
    } else if (name == "extmap") {
      auto w = split_ws(val);
      long long id = 0;
      // An id may have a direction after a slash: "3/sendonly" is stored as 3 and the direction is
      // not kept.
      if (w.size() < 2 || !parse_int(w[0].substr(0, w[0].find('/')), id)) return sfu::MakeError("malformed extmap");
      m.extmaps.push_back({static_cast<int>(id), w[1]});
    } else if (name == "ssrc") {
      long long ssrc = 0;
      if (!parse_int(val.substr(0, val.find(' ')), ssrc)) return sfu::MakeError("malformed ssrc line");
      auto u = static_cast<uint32_t>(ssrc);
      // An SSRC usually appears on several lines, one per source attribute such as cname and msid,
      // and is recorded once.
      if (std::find(m.ssrcs.begin(), m.ssrcs.end(), u) == m.ssrcs.end()) m.ssrcs.push_back(u);
    } else if (name == "ssrc-group") {
      // FID: a media SSRC and the RTX SSRC that repairs it. Other groups are not used.
      auto w = split_ws(val);
      // The group names the media SSRC first, but the pair stores RTX first: "FID 111 222" becomes
      // {222, 111}. A group that does not fit this form is ignored, not an error.
      long long media = 0, rtx = 0;
      if (w.size() == 3 && w[0] == "FID" && parse_int(w[1], media) && parse_int(w[2], rtx))
        m.rtx_of.push_back({static_cast<uint32_t>(rtx), static_cast<uint32_t>(media)});
    }
  }
  if (!saw_version) return sfu::MakeError("empty SDP");
  if (o.media.empty()) return sfu::MakeError("SDP has no media sections");
  // A section's own value wins over the session's. The fingerprint and its algorithm are replaced
  // together, so a digest is never paired with the algorithm of another line.
  for (auto& m : o.media) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = s_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = s_pwd;
    if (m.fingerprint.empty()) {
      m.fingerprint_alg = s_fp_alg;
      m.fingerprint = s_fp;
    }
    if (m.setup.empty()) m.setup = s_setup;
    // Codecs only count when they are listed on the m= line and have an rtpmap; a payload type
    // listed twice counts once.
    std::vector<SdpCodec> listed;
    // The result follows the order of the m= line, not of the rtpmap lines, which matters because
    // the pick functions return the first match. Formats "96 97 96" with rtpmaps for 97, 96 and 98
    // give 96, 97. m.codecs is replaced after the loop, since `c` points into it.
    for (const auto& f : m.formats) {
      long long pt = 0;
      if (!parse_pt(f, pt)) continue;
      const SdpCodec* c = m.codec(static_cast<int>(pt));
      if (!c || c->name.empty()) continue;
      if (std::none_of(listed.begin(), listed.end(), [&](const SdpCodec& l) { return l.pt == c->pt; }))
        listed.push_back(*c);
    }
    m.codecs = std::move(listed);
  }
  return o;
}

namespace {

// Without a BUNDLE group just the first section can be used, as there is one transport. Port 0
// marks a section as disabled, and the "RTP/" test leaves out data channel sections, whose
// protocol is SCTP.
bool carries_media(const SdpOffer& offer, size_t i) {
  const SdpMedia& m = offer.media[i];
  bool in_transport =
      offer.bundle.empty() ? i == 0 : std::find(offer.bundle.begin(), offer.bundle.end(), m.mid) != offer.bundle.end();
  return (m.kind == "audio" || m.kind == "video") && m.port != 0 && m.proto.find("RTP/") != std::string::npos &&
         in_transport;
}

}  // namespace

// Sections that carry no media are not checked, so a data channel section cannot fail the offer.
// Session-level defaults have been filled in by parse, so an empty field here means neither level
// had it.
sfu::Status check_offer(const SdpOffer& offer) {
  for (size_t i = 0; i < offer.media.size(); ++i) {
    if (!carries_media(offer, i)) continue;
    const SdpMedia& m = offer.media[i];
    if (m.ice_ufrag.empty() || m.ice_pwd.empty())
      return sfu::MakeError("media section " + m.mid + " has no ICE credentials");
    if (m.fingerprint.empty()) return sfu::MakeError("media section " + m.mid + " has no DTLS fingerprint");
    if (!m.rtcp_mux) return sfu::MakeError("media section " + m.mid + " lacks rtcp-mux");
  }
  return {};
}

// Viewer and publisher fail differently: a viewer's track that finds no usable codec fails the
// whole answer, while a publisher's section without one is rejected alone and the reason is added
// to `rejected`.
sfu::Result<SdpAnswer> build_answer(const SdpOffer& offer, const AnswerParams& p) {
  if (auto st = check_offer(offer); !st) return st.error();
  SdpAnswer a;
  const bool bundled = !offer.bundle.empty();
  // One flag per track, so that a track is sent on at most one section.
  std::vector<bool> bound(p.tracks.size(), false);
  std::vector<std::string> bundle_mids;

  for (size_t i = 0; i < offer.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    NegotiatedMedia n;
    n.mid = m.mid;
    n.kind = m.kind;
    n.remote_ssrcs = m.ssrcs;
    n.remote_rtx_of = m.rtx_of;
    bool usable = carries_media(offer, i);
    if (usable && p.role == AnswerParams::Role::kPublisher) {
      const bool sends = m.direction == "sendrecv" || m.direction == "sendonly";
      // Our direction mirrors the offer's. A section that does not send is still accepted, as
      // inactive, provided it has a usable codec.
      n.direction = sends ? "recvonly" : "inactive";
      if (m.kind == "video") {
        // H.264 packetization-mode 1 only, the preferred profile first.
        int first = pick_h264(m);
        // The preferred entry goes in first because the order here becomes the payload type order
        // on the answer's m= line, and the front entry becomes n.codec.
        if (first >= 0) n.codecs.push_back(answer_codec(m.codecs[first]));
        for (size_t k = 0; k < m.codecs.size(); ++k) {
          const auto& c = m.codecs[k];
          if (static_cast<int>(k) == first || lower(c.name) != "h264" ||
              fmtp_value(c.fmtp, "packetization-mode") != "1")
            continue;
          n.codecs.push_back(answer_codec(c));
        }
        // RTX of an accepted codec: the page's bandwidth probes ride on it as padding, so its
        // estimate can ramp up before (and regardless of) what the encoder produces.
        const size_t accepted = n.codecs.size();
        // `accepted` is fixed before RTX entries are appended, so apt is matched against H.264
        // entries alone. If H.264 is 102 and VP8 is 96, an RTX entry with apt=102 is kept and one
        // with apt=96 is dropped.
        for (const auto& c : m.codecs) {
          if (lower(c.name) != "rtx") continue;
          long long apt = -1;
          if (!parse_int(fmtp_value(c.fmtp, "apt"), apt)) continue;
          for (size_t k = 0; k < accepted; ++k)
            if (n.codecs[k].pt == apt) {
              n.codecs.push_back(answer_codec(c));
              break;
            }
        }
      } else {
        int op = pick_opus(m);
        if (op >= 0) {
          SdpCodec c = answer_codec(m.codecs[op]);
          // In an Opus fmtp, stereo=1 says that the receiver prefers stereo, so it is set where we
          // receive; the viewer branch leaves the offered fmtp alone.
          c.fmtp = with_stereo(c.fmtp);
          n.codecs.push_back(c);
        }
      }
      if (n.codecs.empty()) {
        usable = false;
        // A section that sends nothing loses nothing by being rejected, so no reason is reported
        // for it.
        if (sends)
          a.rejected.push_back(m.kind == "video" ? "video rejected: the offer has no H.264 with packetization-mode=1"
                                                 : "audio rejected: the offer has no opus/48000/2");
      }
    } else if (usable) {
      int pick = m.kind == "video" ? pick_h264(m) : pick_opus(m);
      std::optional<size_t> track;
      // Takes the first track of this kind that is still unbound. With one video track and two
      // video sections, the first section gets it and the second is answered as inactive.
      for (size_t t = 0; t < p.tracks.size(); ++t)
        if (!bound[t] && p.tracks[t].kind == m.kind) {
          track = t;
          break;
        }
      if (track) {
        if (pick < 0)
          return sfu::MakeError(m.kind == "video"
                                    ? "cannot bind the video track: the offer has no H.264 with packetization-mode=1"
                                    : "cannot bind the audio track: the offer has no opus/48000/2");
        bound[*track] = true;
        n.track = p.tracks[*track];
        // The track stays bound to a section that does not receive; the section is then inactive
        // and gets no msid or ssrc lines.
        const bool receives = m.direction == "sendrecv" || m.direction == "recvonly";
        n.direction = receives ? "sendonly" : "inactive";
      } else {
        n.direction = "inactive";
      }
      // Even a section without a track needs a codec to be accepted, since its m= line has to list
      // a format.
      if (pick >= 0) n.codecs.push_back(answer_codec(m.codecs[pick]));
      else usable = false;
    }
    if (!usable) {
      n.rejected = true;
      n.direction = "inactive";
      n.codecs.clear();
      n.track.reset();
    } else {
      // front() is valid here: both branches above clear `usable` when the codec list is empty.
      n.codec = n.codecs.front();
      for (const auto& e : m.extmaps)
        if (supported_extension(m.kind, e.uri)) n.extmaps.push_back(e);
      if (bundled) bundle_mids.push_back(m.mid);
    }
    // Rejected sections are added too, because an SDP answer must have one m= line for each
    // offered one, in the same order.
    a.media.push_back(std::move(n));
  }

  // The answer's group keeps the offer's order; the transport rides on its first section
  // (or, without a group, on the first section).
  if (bundled) {
    // bundle_mids was filled in section order. If the offer groups "1 0" and both are accepted,
    // the answer also says "1 0" and the transport rides on mid 1.
    std::vector<std::string> ordered;
    for (const auto& mid : offer.bundle)
      if (std::find(bundle_mids.begin(), bundle_mids.end(), mid) != bundle_mids.end()) ordered.push_back(mid);
    bundle_mids = std::move(ordered);
  }
  // Used when no section was accepted. front() relies on the offer having a section, which parse
  // guarantees.
  a.transport_mid = offer.media.front().mid;
  a.transport_index = 0;
  for (size_t i = 0; i < a.media.size(); ++i) {
    // With a group, looks for its first mid; without one, or when none of its sections was
    // accepted, for the first section that is not rejected.
    if (bundle_mids.empty() ? !a.media[i].rejected : a.media[i].mid == bundle_mids.front()) {
      a.transport_mid = a.media[i].mid;
      a.transport_index = static_cast<uint16_t>(i);
      break;
    }
  }

  std::ostringstream s;
  s << "v=0\r\n"
    << "o=- " << p.session_id << " 2 IN IP4 127.0.0.1\r\n"
    << "s=-\r\n"
    << "t=0 0\r\n";
  if (!bundle_mids.empty()) {
    s << "a=group:BUNDLE";
    for (const auto& mid : bundle_mids) s << ' ' << mid;
    s << "\r\n";
  }
  if (offer.extmap_allow_mixed) s << "a=extmap-allow-mixed\r\n";
  // A set, so audio and video tracks of the same stream name it once.
  std::set<std::string> streams;
  for (const auto& n : a.media)
    if (n.track) streams.insert(n.track->stream_id);
  s << "a=msid-semantic: WMS";
  for (const auto& st : streams) s << ' ' << st;
  s << "\r\n";

  for (size_t i = 0; i < a.media.size(); ++i) {
    const SdpMedia& m = offer.media[i];
    const NegotiatedMedia& n = a.media[i];
    if (n.rejected) {
      // Port 0 is how SDP rejects a section. The m= line still needs a format, so the first
      // offered one is repeated, or "0" when there was none.
      s << "m=" << m.kind << " 0 " << m.proto << ' ' << (m.formats.empty() ? "0" : m.formats.front()) << "\r\n"
        << "c=IN IP4 0.0.0.0\r\n";
      if (!m.mid.empty()) s << "a=mid:" << m.mid << "\r\n";
      s << "a=inactive\r\n";
      continue;
    }
    s << "m=" << m.kind << " 9 " << m.proto;
    for (const auto& c : n.codecs) s << ' ' << c.pt;
    s << "\r\n"
      << "c=IN IP4 0.0.0.0\r\n"
      << "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      << "a=ice-ufrag:" << p.ice_ufrag << "\r\n"
      << "a=ice-pwd:" << p.ice_pwd << "\r\n"
      << "a=ice-options:trickle\r\n"
      << "a=fingerprint:sha-256 " << p.fingerprint_sha256 << "\r\n"
      << "a=setup:" << p.setup << "\r\n"
      << "a=mid:" << m.mid << "\r\n";
    for (const auto& e : n.extmaps) s << "a=extmap:" << e.id << ' ' << e.uri << "\r\n";
    s << "a=" << n.direction << "\r\n";
    if (n.track && n.direction == "sendonly")
      s << "a=msid:" << n.track->stream_id << ' ' << n.track->track_id << "\r\n";
    s << "a=rtcp-mux\r\n";
    if (m.rtcp_rsize) s << "a=rtcp-rsize\r\n";
    for (const auto& c : n.codecs) {
      s << "a=rtpmap:" << c.pt << ' ' << c.name << '/' << c.clock;
      // Zero means the offer wrote no channel count, so H.264 prints as "H264/90000" and Opus as
      // "opus/48000/2".
      if (c.channels > 0) s << '/' << c.channels;
      s << "\r\n";
      for (const auto& fb : c.rtcp_fb) s << "a=rtcp-fb:" << c.pt << ' ' << fb << "\r\n";
      if (!c.fmtp.empty()) s << "a=fmtp:" << c.pt << ' ' << c.fmtp << "\r\n";
    }
    if (n.track && n.direction == "sendonly") {
      s << "a=ssrc:" << n.track->ssrc << " cname:" << n.track->cname << "\r\n"
        << "a=ssrc:" << n.track->ssrc << " msid:" << n.track->stream_id << ' ' << n.track->track_id << "\r\n";
    }
  }
  a.sdp = s.str();
  return a;
}

}  // namespace tv::rtc

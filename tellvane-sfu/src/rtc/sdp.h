#pragma once
// Browser offers and our answers (unified plan, BUNDLE, rtcp-mux).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/error.h"

namespace tv::rtc {

struct SdpCodec {
  int pt = -1;
  std::string name;  // as written, e.g. "H264", "opus"
  int clock = 0;
  int channels = 0;  // 0 when not written
  std::string fmtp;
  std::vector<std::string> rtcp_fb;  // "nack", "nack pli", "transport-cc", ...
};

struct SdpExtmap {
  int id = 0;
  std::string uri;
};

struct SdpMedia {
  std::string kind;  // "audio", "video", "application", ...
  int port = 0;
  std::string proto;
  std::vector<std::string> formats;  // as listed on the m= line
  std::string mid;
  std::string direction = "sendrecv";
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_alg, fingerprint;
  std::string setup;
  bool rtcp_mux = false;
  bool rtcp_rsize = false;
  std::vector<SdpCodec> codecs;
  std::vector<SdpExtmap> extmaps;
  std::vector<std::string> msids;
  std::vector<uint32_t> ssrcs;  // in order of first appearance
  // (RTX SSRC, media SSRC) of each ssrc-group FID.
  std::vector<std::pair<uint32_t, uint32_t>> rtx_of;
  std::vector<std::string> candidates;  // "candidate:..." attribute values
  bool end_of_candidates = false;

  const SdpCodec* codec(int pt) const;
};

// Bounds of an offer: an offer beyond them is refused, so no part of its handling grows with
// what a peer chooses to repeat.
inline constexpr size_t kMaxSdpLines = 16384;
inline constexpr size_t kMaxMediaSections = 64;
inline constexpr size_t kMaxSectionAttributes = 1024;  // a= lines in one media section
inline constexpr size_t kMaxFormats = 128;             // one per payload type
inline constexpr size_t kMaxFeedbackPerCodec = 32;
inline constexpr size_t kMaxOfferCandidates = 256;

struct SdpOffer {
  std::vector<std::string> bundle;  // mids of the first BUNDLE group
  bool extmap_allow_mixed = false;
  std::vector<SdpMedia> media;

  static sfu::Result<SdpOffer> parse(const std::string& text);
};

// Value of a key in an fmtp line ("a=1;b=2"), empty when absent.
std::string fmtp_value(const std::string& fmtp, const std::string& key);

// Index of the preferred H.264 packetization-mode 1 codec (profile 42e01f first), or -1.
int pick_h264(const SdpMedia& m);
// Index of Opus 48000/2, or -1.
int pick_opus(const SdpMedia& m);

// A send-only track of ours, bound to the first offered section of its kind.
struct SdpTrack {
  std::string kind;       // "video" or "audio"
  std::string stream_id;  // msid stream
  std::string track_id;
  uint32_t ssrc = 0;
  std::string cname;
};

struct AnswerParams {
  enum class Role { kPublisher, kViewer };
  Role role = Role::kPublisher;
  std::string ice_ufrag, ice_pwd;
  std::string fingerprint_sha256;
  std::string setup;             // "active" or "passive"
  std::vector<SdpTrack> tracks;  // viewers only
  uint64_t session_id = 0;
};

// What was agreed for one media section of the answer.
struct NegotiatedMedia {
  std::string mid;
  std::string kind;
  bool rejected = false;
  std::string direction;               // of the answer: "recvonly", "sendonly", "inactive"
  std::optional<SdpCodec> codec;       // the bound codec (viewer) or first accepted one (publisher)
  std::vector<SdpCodec> codecs;        // every codec in the answer, in order
  std::vector<SdpExtmap> extmaps;      // extensions in the answer
  std::vector<uint32_t> remote_ssrcs;  // the offerer's SSRCs for this section
  std::vector<std::pair<uint32_t, uint32_t>> remote_rtx_of;  // (RTX SSRC, media SSRC)
  std::optional<SdpTrack> track;                             // our track sent on it (viewer)
};

struct SdpAnswer {
  std::string sdp;
  std::vector<NegotiatedMedia> media;
  // The section carrying the transport: first mid of the BUNDLE group (or first section).
  std::string transport_mid;
  uint16_t transport_index = 0;
  // Publisher: why a section the offer sends on was rejected (no codec viewers can take).
  std::vector<std::string> rejected;
};

// The offer's sections that carry media have ICE credentials, a fingerprint and rtcp-mux.
sfu::Status check_offer(const SdpOffer& offer);

// Fails with the reason a track cannot be bound (viewer offer without H.264 or Opus).
sfu::Result<SdpAnswer> build_answer(const SdpOffer& offer, const AnswerParams& params);

}  // namespace tv::rtc

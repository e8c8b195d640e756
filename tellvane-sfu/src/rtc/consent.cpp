#include "rtc/consent.h"

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace tv::rtc {

namespace {

// A peer-reflexive candidate's priority (type preference 110, local preference 65535,
// component 1): what a check of ours says it would be learnt as.
constexpr uint32_t kCheckPriority = (110u << 24) | (65535u << 8) | 255u;

const uint16_t kKnownAttributes[] = {STUN_ATTRIBUTE_USERNAME,
                                     STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                     STUN_ATTRIBUTE_ERROR_CODE,
                                     STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                     STUN_ATTRIBUTE_MAPPED_ADDRESS,
                                     STUN_ATTRIBUTE_PRIORITY,
                                     STUN_ATTRIBUTE_USE_CANDIDATE,
                                     STUN_ATTRIBUTE_ICE_CONTROLLED,
                                     STUN_ATTRIBUTE_ICE_CONTROLLING,
                                     STUN_ATTRIBUTE_FINGERPRINT,
                                     0};

// Our checks carry the only key a response may be checked with; no other message is ours to
// authenticate.
bool no_validater(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t**, size_t*, void*) { return false; }

void init_agent(StunAgent* agent) {
  stun_agent_init(
      agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
      static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
}

}  // namespace

int stun_class_of(const uint8_t* d, size_t n) {
  if (n < 20 || (d[0] & 0xc0) != 0) return -1;
  const uint32_t cookie = (uint32_t(d[4]) << 24) | (uint32_t(d[5]) << 16) | (uint32_t(d[6]) << 8) | d[7];
  if (cookie != 0x2112a442 || 20 + ((size_t(d[2]) << 8) | d[3]) != n) return -1;
  const unsigned type = (unsigned(d[0]) << 8) | d[1];
  return int(((type >> 7) & 2) | ((type >> 4) & 1));
}

struct CheckAnswerer::Stun {
  StunAgent agent{};
  std::string ufrag, pwd;
  bool controlling = false;
  uint64_t tie_breaker = 0;
  // The peer's checks name us first ("our-ufrag:its-ufrag") and are keyed with our password.
  static bool validate(StunAgent*, StunMessage*, uint8_t* username, uint16_t username_len, uint8_t** password,
                       size_t* password_len, void* self) {
    auto* s = static_cast<Stun*>(self);
    const std::string_view name(reinterpret_cast<const char*>(username), username_len);
    if (name.size() <= s->ufrag.size() || name.compare(0, s->ufrag.size(), s->ufrag) != 0 ||
        name[s->ufrag.size()] != ':')
      return false;
    *password = reinterpret_cast<uint8_t*>(s->pwd.data());
    *password_len = s->pwd.size();
    return true;
  }
};

CheckAnswerer::CheckAnswerer(std::string local_ufrag, std::string local_pwd, bool controlling)
    : stun_(std::make_unique<Stun>()) {
  init_agent(&stun_->agent);
  stun_->ufrag = std::move(local_ufrag);
  stun_->pwd = std::move(local_pwd);
  stun_->controlling = controlling;
  stun_->tie_breaker = std::random_device{}() | (uint64_t(std::random_device{}()) << 32);
}

CheckAnswerer::~CheckAnswerer() = default;

std::optional<CheckAnswerer::Reply> CheckAnswerer::answer(const uint8_t* data, size_t len, const sockaddr_storage& from,
                                                          socklen_t from_len) {
  if (stun_class_of(data, len) != 0) return std::nullopt;
  std::vector<uint8_t> in(data, data + len);  // libnice's reader takes a writable buffer
  StunMessage req{};
  if (stun_agent_validate(&stun_->agent, &req, in.data(), in.size(), &Stun::validate, stun_.get()) !=
      STUN_VALIDATION_SUCCESS)
    return std::nullopt;  // not a check of our peer's: libnice would answer with an error, we say nothing
  Reply r;
  r.bytes.resize(1024);
  size_t out_len = r.bytes.size();
  StunMessage reply{};
  bool control = stun_->controlling;
  const auto status =
      stun_usage_ice_conncheck_create_reply(&stun_->agent, &req, &reply, r.bytes.data(), &out_len, &from, from_len,
                                            &control, stun_->tie_breaker, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  if (out_len == 0) return std::nullopt;
  r.bytes.resize(out_len);
  r.nominates = status == STUN_USAGE_ICE_RETURN_SUCCESS && stun_usage_ice_conncheck_use_candidate(&req);
  return r;
}

// libnice's STUN agent (the transactions it remembers, MESSAGE-INTEGRITY and FINGERPRINT) and
// the ids of the last two checks: a late answer to the one before still counts.
struct Consent::Stun {
  StunAgent agent{};
  std::array<StunTransactionId, 2> ids{};
  std::array<bool, 2> live{};
  size_t next = 0;
};

Consent::Consent(Credentials creds, Policy policy, Clock::time_point now)
    : creds_(std::move(creds)), policy_(policy), stun_(std::make_unique<Stun>()), rng_(std::random_device{}()) {
  init_agent(&stun_->agent);
  tie_breaker_ = rng_();
  last_heard_ = now;
  next_check_ = now + next_interval();
}

Consent::~Consent() = default;

Consent::Clock::duration Consent::next_interval() {
  std::uniform_real_distribution<double> spread(0.8, 1.2);
  return std::chrono::duration_cast<Clock::duration>(policy_.interval * spread(rng_));
}

void Consent::heard(Clock::time_point now) {
  if (now > last_heard_) last_heard_ = now;
}

void Consent::start_check(Clock::time_point now) {
  Stun& s = *stun_;
  // The slot of the check before last is reused: its late answers no longer count.
  if (s.live[s.next]) stun_agent_forget_transaction(&s.agent, s.ids[s.next]);
  const std::string username = creds_.remote_ufrag + ":" + creds_.local_ufrag;
  request_.assign(512, 0);
  StunMessage msg{};
  const size_t len = stun_usage_ice_conncheck_create(
      &s.agent, &msg, request_.data(), request_.size(), reinterpret_cast<const uint8_t*>(username.data()),
      username.size(), reinterpret_cast<const uint8_t*>(creds_.remote_pwd.data()), creds_.remote_pwd.size(), false,
      creds_.controlling, kCheckPriority, tie_breaker_, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  next_check_ = now + next_interval();
  if (len == 0) {
    open_ = false;
    s.live[s.next] = false;
    return;
  }
  request_.resize(len);
  stun_message_id(&msg, s.ids[s.next]);
  s.live[s.next] = true;
  s.next = (s.next + 1) % s.ids.size();
  open_ = true;
  rto_ = policy_.rto;
  retransmit_at_ = now + rto_;
  ++checks_;
}

std::span<const uint8_t> Consent::poll(Clock::time_point now) {
  // A new check when one is due, or at once when the peer has been quiet (no check of ours
  // open: a quiet peer is asked once, and again only when that check is replaced).
  if (now >= next_check_ || (!open_ && now - last_heard_ >= policy_.quiet)) {
    start_check(now);
    if (!open_) return {};
    ++sent_;
    return request_;
  }
  if (open_ && now >= retransmit_at_) {
    rto_ *= 2;
    retransmit_at_ = now + rto_;
    ++sent_;
    return request_;
  }
  return {};
}

bool Consent::on_stun(const uint8_t* data, size_t len, Clock::time_point now) {
  Stun& s = *stun_;
  StunMessage msg{};
  if (stun_agent_validate(&s.agent, &msg, data, len, no_validater, nullptr) != STUN_VALIDATION_SUCCESS) return false;
  if (stun_message_get_class(&msg) != STUN_RESPONSE || stun_message_get_method(&msg) != STUN_BINDING) return false;
  StunTransactionId id;
  stun_message_id(&msg, id);
  for (size_t i = 0; i < s.ids.size(); ++i) {
    if (!s.live[i] || std::memcmp(id, s.ids[i], sizeof id) != 0) continue;
    stun_agent_forget_transaction(&s.agent, s.ids[i]);
    s.live[i] = false;
    // The open check is answered: no more retransmissions of it.
    if (i == (s.next + s.ids.size() - 1) % s.ids.size()) open_ = false;
    ++answered_;
    heard(now);
    return true;
  }
  return false;
}

Consent::Clock::time_point Consent::next_wakeup(Clock::time_point now) const {
  auto t = std::min(next_check_, open_ ? retransmit_at_ : last_heard_ + policy_.quiet);
  for (auto edge : {last_heard_ + policy_.disconnect, last_heard_ + policy_.expire})
    if (edge > now) t = std::min(t, edge);
  return std::max(t, now + std::chrono::milliseconds(1));
}

Consent::Verdict Consent::verdict(Clock::time_point now) const {
  const auto quiet = now - last_heard_;
  if (quiet >= policy_.expire) return Verdict::kExpired;
  if (quiet >= policy_.disconnect) return Verdict::kQuiet;
  return Verdict::kFresh;
}

}  // namespace tv::rtc

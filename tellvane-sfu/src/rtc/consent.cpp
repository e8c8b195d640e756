#include "rtc/consent.h"

#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <algorithm>
#include <array>
#include <cstring>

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

}  // namespace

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
  stun_agent_init(
      &stun_->agent, kKnownAttributes, STUN_COMPATIBILITY_RFC5389,
      static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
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

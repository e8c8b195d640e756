// Consent on a fake clock: when checks go out and again, what answers count, and the verdicts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtc/consent.h"

using namespace tv::rtc;
using namespace std::chrono_literals;

namespace {

using Clock = Consent::Clock;

const uint16_t kAttributes[] = {STUN_ATTRIBUTE_USERNAME,        STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                                STUN_ATTRIBUTE_PRIORITY,        STUN_ATTRIBUTE_ICE_CONTROLLED,
                                STUN_ATTRIBUTE_ICE_CONTROLLING, STUN_ATTRIBUTE_USE_CANDIDATE,
                                STUN_ATTRIBUTE_FINGERPRINT,     0};

// The peer's ICE agent: answers a check keyed with its password, as a browser does.
struct Peer {
  StunAgent agent{};
  std::string ufrag = "peer", pwd;
  // An impostor that does not know the password still answers, without MESSAGE-INTEGRITY.
  explicit Peer(std::string password, bool impostor = false) : pwd(std::move(password)) {
    stun_agent_init(
        &agent, kAttributes, STUN_COMPATIBILITY_RFC5389,
        static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT |
                                         (impostor ? STUN_AGENT_USAGE_IGNORE_CREDENTIALS : 0)));
  }
  static bool validate(StunAgent*, StunMessage*, uint8_t*, uint16_t, uint8_t** password, size_t* len, void* self) {
    auto* p = static_cast<Peer*>(self);
    *password = reinterpret_cast<uint8_t*>(p->pwd.data());
    *len = p->pwd.size();
    return true;
  }
  std::vector<uint8_t> answer(std::span<const uint8_t> request) {
    std::vector<uint8_t> in(request.begin(), request.end());
    StunMessage req{};
    if (stun_agent_validate(&agent, &req, in.data(), in.size(), &Peer::validate, this) != STUN_VALIDATION_SUCCESS)
      return {};
    std::vector<uint8_t> out(1024);
    size_t len = out.size();
    StunMessage reply{};
    sockaddr_storage from{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(from);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(5000);
    bool control = true;
    stun_usage_ice_conncheck_create_reply(&agent, &req, &reply, out.data(), &len, &from, sizeof(sockaddr_in), &control,
                                          42, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    out.resize(len);
    return out;
  }
};

Consent::Credentials creds() { return {"mine", "peer", "the-peers-password-22c", false}; }

// Regular checks 8-12 s apart: the first ones these tests look at are the quiet ones.
Consent::Policy policy() {
  Consent::Policy p;
  p.interval = 10s;
  return p;
}

std::vector<uint8_t> copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(RtcConsent, ChecksGoOutWhenQuietAndRetransmitWithADoublingTimeout) {
  const auto t0 = Clock::now();
  Consent c(creds(), policy(), t0);
  // The peer was just heard: nothing to ask yet.
  EXPECT_TRUE(c.poll(t0).empty());
  EXPECT_TRUE(c.poll(t0 + 990ms).empty());
  // A second quiet: a check, then the same request again at +0.5, +1.5, +3.5 s.
  const auto first = copy(c.poll(t0 + 1000ms));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(c.checks(), 1u);
  std::vector<std::chrono::milliseconds> sent;
  for (auto at = 1010ms; at < 7900ms; at += 10ms) {
    auto r = c.poll(t0 + at);
    if (r.empty()) continue;
    EXPECT_EQ(copy(r), first);
    sent.push_back(at);
  }
  EXPECT_EQ(sent, (std::vector<std::chrono::milliseconds>{1500ms, 2500ms, 4500ms}));
  EXPECT_EQ(c.requests_sent(), 4u);
  EXPECT_EQ(c.checks(), 1u);
}

TEST(RtcConsent, AnAnswerCountsAsHeardAndEndsItsRetransmissions) {
  const auto t0 = Clock::now();
  Consent c(creds(), policy(), t0);
  Peer peer("the-peers-password-22c");
  const auto request = copy(c.poll(t0 + 1000ms));
  ASSERT_FALSE(request.empty());
  const auto answer = peer.answer(request);
  ASSERT_FALSE(answer.empty());
  EXPECT_TRUE(c.on_stun(answer.data(), answer.size(), t0 + 1100ms));
  EXPECT_EQ(c.last_heard(), t0 + 1100ms);
  EXPECT_EQ(c.answered(), 1u);
  // Answered: not sent again, and a second copy of the answer no longer counts.
  for (auto at = 1110ms; at < 2100ms; at += 10ms) EXPECT_TRUE(c.poll(t0 + at).empty());
  EXPECT_FALSE(c.on_stun(answer.data(), answer.size(), t0 + 1200ms));
  // Quiet again for a second after the answer: the next check.
  EXPECT_FALSE(c.poll(t0 + 2100ms).empty());
  EXPECT_EQ(c.checks(), 2u);
}

TEST(RtcConsent, OnlyAnAuthenticAnswerToOneOfTheLastTwoChecksCounts) {
  const auto t0 = Clock::now();
  Consent::Policy p;
  p.interval = 1s;  // checks at 0.8-1.2 s apart however the peer is heard
  Consent c(creds(), p, t0);
  Peer peer("the-peers-password-22c");
  Peer impostor("", true);

  std::vector<std::vector<uint8_t>> requests;
  for (auto at = 0ms; requests.size() < 3; at += 10ms) {
    c.heard(t0 + at);  // heard throughout: only the regular cadence makes checks
    auto r = c.poll(t0 + at);
    if (!r.empty() && (requests.empty() || copy(r) != requests.back())) requests.push_back(copy(r));
  }
  ASSERT_EQ(c.checks(), 3u);
  const auto now = t0 + 10s;
  // An answer without the password's integrity, a real one altered on the way, and one to the
  // check before last but one: none is consent.
  auto forged = impostor.answer(requests[2]);
  ASSERT_FALSE(forged.empty());
  EXPECT_FALSE(c.on_stun(forged.data(), forged.size(), now));
  auto altered = peer.answer(requests[2]);
  altered[altered.size() / 2] ^= 0x40;
  EXPECT_FALSE(c.on_stun(altered.data(), altered.size(), now));
  auto stale = peer.answer(requests[0]);
  ASSERT_FALSE(stale.empty());
  EXPECT_FALSE(c.on_stun(stale.data(), stale.size(), now));
  // Late answers to the last two checks both count.
  auto late = peer.answer(requests[1]);
  EXPECT_TRUE(c.on_stun(late.data(), late.size(), now));
  auto last = peer.answer(requests[2]);
  EXPECT_TRUE(c.on_stun(last.data(), last.size(), now));
  EXPECT_EQ(c.answered(), 2u);
  // A request (the peer's own check) or any other message is not an answer.
  EXPECT_FALSE(c.on_stun(requests[2].data(), requests[2].size(), now));
  const uint8_t junk[20] = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  EXPECT_FALSE(c.on_stun(junk, sizeof junk, now));
}

TEST(RtcConsent, VerdictsAtFiveAndThirtySecondsOfSilence) {
  const auto t0 = Clock::now();
  Consent c(creds(), Consent::Policy{}, t0);
  EXPECT_EQ(c.verdict(t0 + 4999ms), Consent::Verdict::kFresh);
  EXPECT_EQ(c.verdict(t0 + 5s), Consent::Verdict::kQuiet);
  EXPECT_EQ(c.verdict(t0 + 29999ms), Consent::Verdict::kQuiet);
  EXPECT_EQ(c.verdict(t0 + 30s), Consent::Verdict::kExpired);
  c.heard(t0 + 20s);
  EXPECT_EQ(c.verdict(t0 + 24s), Consent::Verdict::kFresh);
  // A time before the last one heard leaves it as it is.
  c.heard(t0 + 10s);
  EXPECT_EQ(c.last_heard(), t0 + 20s);
}

// Our answers to the peer's checks, where we read the selected pair's socket: a check of ours
// (a Consent on the peer's side) is answered, and the answer is good consent for that check.
TEST(RtcConsent, ChecksOfOurPeerAreAnsweredAndOthersAreNot) {
  sockaddr_storage from{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(from);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(40000);
  v4.sin_addr.s_addr = htonl(0x7f000001);
  CheckAnswerer ours("mine", "our-password-is-22-long", false);
  const auto t0 = Clock::now();
  // The peer asks us, as our consent checks ask it: USERNAME "mine:peer", keyed with our password.
  Consent peer({"peer", "mine", "our-password-is-22-long", true}, policy(), t0);
  const auto check = copy(peer.poll(t0 + 1000ms));
  ASSERT_EQ(stun_class_of(check.data(), check.size()), 0);
  auto reply = ours.answer(check.data(), check.size(), from, sizeof(sockaddr_in));
  ASSERT_TRUE(reply);
  EXPECT_EQ(stun_class_of(reply->bytes.data(), reply->bytes.size()), 2);
  EXPECT_FALSE(reply->nominates);
  EXPECT_TRUE(peer.on_stun(reply->bytes.data(), reply->bytes.size(), t0 + 1001ms));

  // Not ours to answer: another username fragment, another password, an answer, a fragment.
  Consent stranger({"peer", "someone", "our-password-is-22-long", true}, policy(), t0);
  const auto other_ufrag = copy(stranger.poll(t0 + 1000ms));
  EXPECT_FALSE(ours.answer(other_ufrag.data(), other_ufrag.size(), from, sizeof(sockaddr_in)));
  Consent guesser({"peer", "mine", "a-wrong-password-22-lon", true}, policy(), t0);
  const auto wrong_key = copy(guesser.poll(t0 + 1000ms));
  EXPECT_FALSE(ours.answer(wrong_key.data(), wrong_key.size(), from, sizeof(sockaddr_in)));
  EXPECT_FALSE(ours.answer(reply->bytes.data(), reply->bytes.size(), from, sizeof(sockaddr_in)));
  EXPECT_FALSE(ours.answer(check.data(), check.size() - 4, from, sizeof(sockaddr_in)));

  // A nominating check (USE-CANDIDATE) is answered and marked.
  StunAgent agent{};
  stun_agent_init(
      &agent, kAttributes, STUN_COMPATIBILITY_RFC5389,
      static_cast<StunAgentUsageFlags>(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  std::vector<uint8_t> nominate(512);
  StunMessage msg{};
  const std::string user = "mine:peer", pwd = "our-password-is-22-long";
  nominate.resize(stun_usage_ice_conncheck_create(&agent, &msg, nominate.data(), nominate.size(),
                                                  reinterpret_cast<const uint8_t*>(user.data()), user.size(),
                                                  reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size(), true, true,
                                                  1, 7, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245));
  reply = ours.answer(nominate.data(), nominate.size(), from, sizeof(sockaddr_in));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->nominates);
}

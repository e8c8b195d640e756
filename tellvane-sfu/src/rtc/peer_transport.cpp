/*
 * Takes one peer from ICE through a DTLS handshake to SRTP media. The working order is create(),
 * set_remote(), start(); once ICE has a pair the handshake begins, and its keys open the inbound
 * and outbound SRTP sessions. Incoming datagrams are sorted in on_data() into consent answers,
 * DTLS, and RTP or RTCP for the callbacks. After the handshake, consent checks move the state
 * between connected, disconnected and failed. Connection logic runs on the event loop, while
 * send_mu_ guards the outbound session and the agent for senders on other threads. Failure and
 * close both pass through teardown(), which hands the agent to a later loop task.
 */
#include "rtc/peer_transport.h"

#include "control/log.h"

namespace tv::rtc {

const char* peer_state_name(PeerState s) {
  switch (s) {
    case PeerState::kNew:
      return "new";
    case PeerState::kConnecting:
      return "connecting";
    case PeerState::kConnected:
      return "connected";
    case PeerState::kDisconnected:
      return "disconnected";
    case PeerState::kFailed:
      return "failed";
    case PeerState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the enumerators; without a default label the compiler can
  // warn when a new state lacks a name.
  return "new";
}

PeerTransport::PeerTransport(EventLoop& loop, Callbacks cb, Options opts)
    : loop_(loop),
      cb_(std::move(cb)),
      opts_(opts),
      dtls_timer_(loop),
      tick_timer_(loop),
      release_timer_(loop),
      consent_timer_(loop) {}

PeerTransport::~PeerTransport() {
  // The last reference may go on any thread, even inside one of the agent's own callbacks:
  // timers stop now, the agent is released by a later loop task.
  loop_.run_sync([&] {
    dtls_timer_.cancel();
    tick_timer_.cancel();
    release_timer_.cancel();
    consent_timer_.cancel();
    periodic_.clear();
  });
  // Both are null when teardown() already ran, and then nothing is posted.
  if (ice_ || dtls_) {
    // The shared holder keeps the lambda copyable, which capturing the unique pointers themselves
    // would not.
    auto holder = std::make_shared<std::pair<std::unique_ptr<IceAgent>, std::unique_ptr<DtlsTransport>>>(
        std::move(ice_), std::move(dtls_));
    loop_.post([holder] {
      holder->second.reset();
      holder->first.reset();
    });
  }
}

// Only an offer of "passive" makes this side active; "actpass", "active" and an empty value all
// give "passive". set_remote() derives the DTLS role from the same function, so the answer text
// and the real role cannot disagree: "actpass" gives "passive", hence the server role.
std::string PeerTransport::answer_setup(const std::string& offer_setup) {
  return offer_setup == "passive" ? "active" : "passive";
}

sfu::Result<std::shared_ptr<PeerTransport>> PeerTransport::create(const IceConfig& cfg, Callbacks cb, Options opts,
                                                                  EventLoop& loop) {
  auto resolved = resolve_ice_config(cfg);
  if (!resolved) return resolved.error();
  auto cert = DtlsCertificate::process();
  if (!cert) return sfu::MakeError("cannot make the DTLS certificate");
  std::shared_ptr<PeerTransport> t(new PeerTransport(loop, std::move(cb), opts));
  t->cert_ = cert;
  t->consent_creds_.controlling = cfg.controlling;
  // The agent's callbacks hold weak references: the transport owns the agent, so strong ones would
  // form a cycle and the destructor would never run.
  std::weak_ptr<PeerTransport> weak = t;
  IceAgent::Callbacks icb;
  icb.on_candidate = [weak](const std::string& c) {
    if (auto s = weak.lock()) s->on_local_candidate(c);
  };
  icb.on_state = [weak](IceAgent::State st) {
    if (auto s = weak.lock()) s->on_ice_state(st);
  };
  icb.on_data = [weak](const uint8_t* d, size_t n, std::chrono::steady_clock::time_point at) {
    if (auto s = weak.lock()) s->on_data(d, n, at);
  };
  icb.on_selected_pair = [weak](const std::string& p) {
    if (auto s = weak.lock())
      if (s->cb_.on_selected_pair) s->cb_.on_selected_pair(p);
  };
  // The result needs some value before the loop fills it in; this error is overwritten by what
  // IceAgent::create returns.
  sfu::Result<std::unique_ptr<IceAgent>> agent = sfu::MakeError("not created");
  loop.run_sync([&] { agent = IceAgent::create(loop, resolved.value(), std::move(icb)); });
  if (!agent) return agent.error();
  t->ice_ = std::move(agent.value());
  t->ufrag_ = t->ice_->local_ufrag();
  t->pwd_ = t->ice_->local_pwd();
  return t;
}

// Must succeed before start(), which refuses to run without the DTLS transport made here. The
// remote fingerprint is required, since it is what ties the DTLS peer to the signalled
// description.
sfu::Status PeerTransport::set_remote(const SdpMedia& m) {
  sfu::Status st;
  loop_.run_sync([&] {
    if (!ice_) {
      st = sfu::MakeError("transport is closed");
      return;
    }
    if (m.fingerprint.empty()) {
      st = sfu::MakeError("no DTLS fingerprint");
      return;
    }
    remote_fp_alg_ = m.fingerprint_alg;
    remote_fp_ = m.fingerprint;
    dtls_role_ = answer_setup(m.setup) == "active" ? DtlsTransport::Role::kClient : DtlsTransport::Role::kServer;
    if (auto s = ice_->set_remote_credentials(m.ice_ufrag, m.ice_pwd); !s) {
      st = s;
      return;
    }
    // Kept for the consent checks, which start only when DTLS connects in on_dtls_connected().
    consent_creds_.local_ufrag = ufrag_;
    consent_creds_.remote_ufrag = m.ice_ufrag;
    consent_creds_.remote_pwd = m.ice_pwd;
    // A candidate that cannot be added is logged and skipped, so one bad line does not reject a
    // description whose other candidates may work.
    for (const auto& c : m.candidates) {
      if (auto s = ice_->add_remote_candidate(c); !s)
        sfu::Log(opts_.name + ": ignoring offered candidate: " + s.error().message);
    }
    if (m.end_of_candidates) ice_->remote_gathering_done();
    auto self = weak_from_this();
    DtlsTransport::Callbacks dcb;
    dcb.send = [self](const uint8_t* d, size_t n) {
      if (auto s = self.lock())
        if (s->ice_) s->ice_->send(d, n);
    };
    dcb.on_connected = [self](const SrtpKeys& k) {
      if (auto s = self.lock()) s->on_dtls_connected(k);
    };
    dcb.on_failed = [self](const std::string& why) {
      if (auto s = self.lock()) {
        sfu::Log(s->opts_.name + ": " + why);
        s->set_state(PeerState::kFailed);
      }
    };
    dcb.on_closed = [self] {
      if (auto s = self.lock()) s->on_dtls_closed();
    };
    auto d = DtlsTransport::create(cert_, dtls_role_, remote_fp_alg_, remote_fp_, std::move(dcb));
    if (!d) {
      st = d.error();
      return;
    }
    dtls_ = std::move(d.value());
  });
  return st;
}

// The values are copied into each local candidate as it is found, so they apply to later
// candidates only; ones already held keep what they were given. Set them before start() begins
// gathering.
void PeerTransport::set_candidate_section(const std::string& mid, uint16_t index) {
  loop_.run_sync([&] {
    cand_mid_ = mid;
    cand_index_ = index;
  });
}

sfu::Status PeerTransport::start() {
  sfu::Status st;
  loop_.run_sync([&] {
    if (!ice_ || !dtls_) {
      st = sfu::MakeError("transport has no remote description");
      return;
    }
    set_state(PeerState::kConnecting);
    // Set before tick(), which measures the connect deadline from this moment.
    started_ = std::chrono::steady_clock::now();
    st = ice_->gather();
    if (st) tick();
  });
  return st;
}

sfu::Status PeerTransport::add_remote_candidate(const std::string& candidate) {
  sfu::Status st;
  loop_.run_sync([&] {
    if (!ice_) {
      st = sfu::MakeError("transport is closed");
      return;
    }
    // Restarts the quiet period that poll_release() waits for, even if the candidate is then
    // refused.
    last_touch_ = std::chrono::steady_clock::now();
    st = ice_->add_remote_candidate(candidate);
  });
  return st;
}

// Holds local candidates back until no remote candidate has come for `quiet`, but no longer than
// `limit`. With quiet 50 ms and limit 200 ms, remote candidates at 40 and 80 ms lead to a release
// at about 130 ms; if they kept coming every 40 ms, it would happen at about 200 ms. Polling every
// 10 ms adds a little to either. Calling again before the release restarts both periods.
void PeerTransport::release_candidates_when_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  loop_.run_sync([&] {
    if (released_) return;
    auto now = std::chrono::steady_clock::now();
    last_touch_ = now;
    release_by_ = now + limit;
    release_quiet_ = quiet;
    poll_release();
  });
}

void PeerTransport::poll_release() {
  if (released_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_touch_ >= release_quiet_ || now >= release_by_) {
    release_candidates();
    return;
  }
  std::weak_ptr<PeerTransport> weak = weak_from_this();
  release_timer_.arm(std::chrono::milliseconds(10), [weak] {
    if (auto t = weak.lock()) t->poll_release();
  });
}

// Readable from any thread without a lock. The acquire pairs with the release stores made under
// send_mu_.
bool PeerTransport::connected_for_media() { return media_up_.load(std::memory_order_acquire); }

void PeerTransport::release_candidates() {
  loop_.run_sync([&] {
    if (released_) return;
    // Set before the callbacks run, so a candidate found from here on goes straight out instead of
    // into a list nobody empties again. The held ones are moved to a local list first, so the loop
    // does not depend on the member, and they go out in the order they were found.
    released_ = true;
    auto held = std::move(held_);
    for (const auto& c : held)
      if (cb_.on_candidate) cb_.on_candidate(c);
  });
}

void PeerTransport::on_local_candidate(const std::string& c) {
  if (closed_) return;
  LocalCandidate lc{c, cand_mid_, cand_index_};
  if (!released_) {
    held_.push_back(std::move(lc));
    return;
  }
  if (cb_.on_candidate) cb_.on_candidate(lc);
}

void PeerTransport::on_ice_state(IceAgent::State s) {
  if (closed_) return;
  switch (s) {
    case IceAgent::State::kReady:
      // Nominated: no candidate the page trickles later is needed any more, and until libnice
      // hears that the remote side is done it runs its check timer every 20 ms for good.
      if (ice_) ice_->remote_gathering_done();
      [[fallthrough]];
    case IceAgent::State::kConnected:
      // Passed once, though the agent may report both connected and ready: a second start of the
      // handshake is ruled out here and by the kNew check.
      if (!ice_up_) {
        ice_up_ = true;
        if (dtls_ && dtls_->state() == DtlsTransport::State::kNew) {
          dtls_->start();
          // Replayed only after start(), in arrival order; the exchange leaves the member empty.
          // The timer is armed last because these datagrams can change the next DTLS deadline.
          for (const auto& p : std::exchange(early_dtls_, {})) dtls_->on_datagram(p.data(), p.size());
          arm_dtls_timer();
        }
      }
      // Once up, consent alone moves the state between connected and disconnected.
      if (dtls_ && dtls_->state() == DtlsTransport::State::kConnected && state() == PeerState::kConnecting)
        set_state(PeerState::kConnected);
      break;
    case IceAgent::State::kFailed:
      set_state(PeerState::kFailed);
      break;
    default:
      break;
  }
}

void PeerTransport::on_data(const uint8_t* d, size_t n, std::chrono::steady_clock::time_point arrival) {
  if (closed_) return;
  // STUN that libnice did not take as its own: perhaps the answer to a consent check of ours.
  if (n >= 20 && d[0] < 4) {
    if (!consent_) return;
    // Read before on_stun(), so the silence that heard() logs is measured from the previous sign
    // of life whatever on_stun() records.
    const auto before = consent_->last_heard();
    if (consent_->on_stun(d, n, arrival)) heard(arrival, before);
    return;
  }
  if (is_dtls_packet(d, n)) {
    if (!dtls_) return;
    if (!ice_up_) {
      // The page's first flight can come before our side of ICE has a pair to answer on: it
      // waits, or our answer would be lost and the page would send it again only after 1 s.
      if (early_dtls_.size() < 8) early_dtls_.emplace_back(d, d + n);
      return;
    }
    dtls_->on_datagram(d, n);
    arm_dtls_timer();
    return;
  }
  // Media that arrives before the handshake has produced keys is dropped, as it cannot be
  // authenticated yet.
  if (!is_rtp_or_rtcp(d, n) || !srtp_in_) return;
  // The input is const and unprotecting works in place, so it needs its own copy, which then moves
  // on to the callback.
  std::vector<uint8_t> p(d, d + n);
  // Only what authenticates counts as the peer's: anyone can send us a datagram.
  if (is_rtcp_packet(d, n)) {
    if (!srtp_in_->unprotect_rtcp(p)) return;
    // The empty time tells heard() to look up the previous time itself.
    heard(arrival, {});
    if (cb_.on_rtcp) cb_.on_rtcp(std::move(p));
  } else {
    if (!srtp_in_->unprotect_rtp(p)) return;
    heard(arrival, {});
    if (cb_.on_rtp) cb_.on_rtp(std::move(p), arrival);
  }
}

void PeerTransport::heard(std::chrono::steady_clock::time_point at, std::chrono::steady_clock::time_point before) {
  if (!consent_) return;
  // Must be read before the next line moves it. With the last packet at 1000 ms and this one at
  // 7200 ms, the log says 6200 ms.
  if (before == std::chrono::steady_clock::time_point{}) before = consent_->last_heard();
  consent_->heard(at);
  // Only a disconnected transport recovers here; while connecting, the handshake decides, and
  // failed or closed is final for traffic.
  if (state() != PeerState::kDisconnected) return;
  sfu::Log(opts_.name + ": the peer is heard again after " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - before).count()) +
           " ms: connection state connected");
  set_state(PeerState::kConnected);
}

// Sends the consent check that is due, judges, and sleeps until something may change.
void PeerTransport::judge_consent() {
  if (closed_ || !consent_) return;
  // One reading serves the poll, the verdict and the wake-up, so all three judge the same instant.
  const auto now = std::chrono::steady_clock::now();
  // Checks go out only where their answers are read here (not through a TURN server); there
  // the peer's authenticated packets alone show that it is there.
  if (ice_ && ice_->reads_selected()) {
    // The lock keeps this send apart from media sends on other threads, which use the same agent.
    std::lock_guard<std::mutex> lk(send_mu_);
    if (auto request = consent_->poll(now); !request.empty()) ice_->send(request.data(), request.size());
  }
  const auto checks = [&] {
    return " (consent checks: " + std::to_string(consent_->checks()) + " made, " +
           std::to_string(consent_->requests_sent()) + " requests sent, " + std::to_string(consent_->answered()) +
           " answered)";
  };
  const auto quiet_ms = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - consent_->last_heard()).count());
  };
  const PeerState s = state();
  switch (consent_->verdict(now)) {
    case Consent::Verdict::kExpired:
      sfu::Log(opts_.name + ": consent expired: nothing heard from the peer for " + quiet_ms() + " ms" + checks() +
               ": connection state failed");
      set_state(PeerState::kFailed);
      // No timer is armed again: set_state() has torn the transport down.
      return;
    case Consent::Verdict::kQuiet:
      // While still connecting or already disconnected, silence changes nothing, but the timer
      // below keeps running so that expiry is noticed.
      if (s != PeerState::kConnected) break;
      sfu::Log(opts_.name + ": nothing heard from the peer for " + quiet_ms() + " ms" + checks() +
               ": connection state disconnected");
      set_state(PeerState::kDisconnected);
      break;
    case Consent::Verdict::kFresh:
      break;
  }
  // set_state() calls the owner's on_state, which may close the transport; arming the timer after
  // that would undo teardown()'s cancel.
  if (closed_) return;
  // Rounded up so the timer does not fire before the moment: 12.3 ms left waits 13 ms, while 12 ms
  // would wake too early and find nothing due.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(consent_->next_wakeup(now) - now);
  std::weak_ptr<PeerTransport> weak = weak_from_this();
  consent_timer_.arm(wait, [weak] {
    if (auto t = weak.lock()) t->judge_consent();
  });
}

// The peer ended its DTLS transport (close_notify): nothing more goes to it.
void PeerTransport::on_dtls_closed() {
  // teardown() sets closed_ before it closes DTLS, so a close callback arising from our own
  // shutdown stops here.
  if (closed_) return;
  sfu::Log(opts_.name + ": the peer closed its transport (DTLS close_notify): connection state closed");
  close_here();
}

void PeerTransport::on_dtls_connected(const SrtpKeys& keys) {
  dtls_timer_.cancel();
  // Both directions are created before either is installed, so a failure leaves no half-open media
  // path.
  auto in = SrtpSession::create(keys.profile, keys.remote, SrtpSession::Direction::kInbound);
  auto out = SrtpSession::create(keys.profile, keys.local, SrtpSession::Direction::kOutbound);
  if (!in || !out) {
    sfu::Log(opts_.name + ": " + (!in ? in.error().message : out.error().message));
    set_state(PeerState::kFailed);
    return;
  }
  srtp_in_ = std::move(in.value());
  // Must exist before judge_consent(), which returns at once without it. Silence is counted from
  // now, not from the start of the connection.
  consent_ = std::make_unique<Consent>(consent_creds_, opts_.consent, std::chrono::steady_clock::now());
  judge_consent();
  {
    // Senders on other threads see the outbound session and the media flag change together. The
    // flag follows ice_, because a callback run from judge_consent() may already have torn the
    // agent down.
    std::lock_guard<std::mutex> lk(send_mu_);
    srtp_out_ = std::move(out.value());
    media_up_.store(ice_ != nullptr, std::memory_order_release);
  }
  // Comes last, so an on_state handler told "connected" can send at once.
  if (ice_up_) set_state(PeerState::kConnected);
}

// Call after anything that feeds DTLS, since each step can move its retransmission deadline; with
// no deadline left the timer is cancelled.
void PeerTransport::arm_dtls_timer() {
  if (!dtls_) return;
  auto next = dtls_->next_timeout();
  if (!next) {
    dtls_timer_.cancel();
    return;
  }
  std::weak_ptr<PeerTransport> weak = weak_from_this();
  dtls_timer_.arm(*next, [weak] {
    if (auto s = weak.lock()) {
      if (!s->dtls_) return;
      // If this fails the transport, teardown() moves dtls_ out, and the next call finds it null
      // and arms nothing.
      s->dtls_->on_timeout();
      s->arm_dtls_timer();
    }
  });
}

// Four times a second until connected: the connect deadline.
void PeerTransport::tick() {
  if (closed_) return;
  auto now = std::chrono::steady_clock::now();
  PeerState s = state();
  // Checked every 250 ms, so the failure comes up to about that much after connect_timeout has
  // passed.
  if ((s == PeerState::kConnecting || s == PeerState::kNew) && now - started_ > opts_.connect_timeout) {
    sfu::Log(opts_.name + ": connection timed out");
    set_state(PeerState::kFailed);
    return;
  }
  // Connected: consent takes over.
  if (s != PeerState::kConnecting && s != PeerState::kNew) return;
  std::weak_ptr<PeerTransport> weak = weak_from_this();
  tick_timer_.arm(std::chrono::milliseconds(250), [weak] {
    if (auto t = weak.lock()) t->tick();
  });
}

// Holds default values until DTLS connects. teardown() keeps the consent object, so the figures
// can still be read after a failure or close.
PeerTransport::ConsentFigures PeerTransport::consent_figures() {
  ConsentFigures f;
  loop_.run_sync([&] {
    if (consent_) f = {consent_->checks(), consent_->requests_sent(), consent_->answered()};
  });
  return f;
}

// Repeats are ignored, closed is final, and failed can only become closed, so a late "connected"
// after a failure has no effect. The callback runs outside the lock so that it may call state(),
// and after teardown(), so on failure the owner finds traffic already stopped.
void PeerTransport::set_state(PeerState s) {
  {
    std::lock_guard<std::mutex> lk(state_mu_);
    if (state_ == s || state_ == PeerState::kClosed) return;
    if (state_ == PeerState::kFailed && s != PeerState::kClosed) return;
    state_ = s;
  }
  if (s == PeerState::kFailed) teardown();
  if (cb_.on_state) cb_.on_state(s);
}

PeerState PeerTransport::state() const {
  std::lock_guard<std::mutex> lk(state_mu_);
  return state_;
}

// Stops traffic; the agent itself is released outside of its own callbacks.
void PeerTransport::teardown() {
  if (closed_) return;
  // Set first: timers and callbacks that run from here on see it and return, and a nested call
  // does nothing.
  closed_ = true;
  dtls_timer_.cancel();
  tick_timer_.cancel();
  release_timer_.cancel();
  consent_timer_.cancel();
  // Cancelled but not destroyed, because this may run inside one of these timers' functions and
  // new_timer() has handed out raw pointers to them.
  for (auto& t : periodic_) t->cancel();
  // Closed while ice_ is still in place, since whatever DTLS sends goes out through it.
  if (dtls_) dtls_->close();
  std::unique_ptr<IceAgent> ice;
  {
    // Waits for a send in progress; later senders find both pointers null and report an error.
    std::lock_guard<std::mutex> lk(send_mu_);
    srtp_out_.reset();
    media_up_.store(false, std::memory_order_release);
    ice = std::move(ice_);
  }
  auto dtls = std::move(dtls_);
  if (ice || dtls) {
    auto holder = std::make_shared<std::pair<std::unique_ptr<IceAgent>, std::unique_ptr<DtlsTransport>>>(
        std::move(ice), std::move(dtls));
    loop_.post([holder] {
      holder->first.reset();
      holder->second.reset();
    });
  }
}

// After a failure teardown() has nothing left to do, but the state still moves from failed to
// closed and is reported. A second close returns without a callback.
void PeerTransport::close_here() {
  teardown();
  {
    std::lock_guard<std::mutex> lk(state_mu_);
    if (state_ == PeerState::kClosed) return;
    state_ = PeerState::kClosed;
  }
  if (cb_.on_state) cb_.on_state(PeerState::kClosed);
}

void PeerTransport::close() {
  loop_.run_sync([this] { close_here(); });
}

// The first call comes one period from now, not at once. After close nothing is registered.
void PeerTransport::every(std::chrono::milliseconds period, std::function<void()> fn) {
  loop_.run_sync([&] {
    if (closed_) return;
    periodic_.push_back(std::make_unique<LoopTimer>(loop_));
    arm_periodic(periodic_.back().get(), period, std::make_shared<std::function<void()>>(std::move(fn)));
  });
}

// The transport owns the timer, and the pointer stays valid until the transport is destroyed:
// growing the list moves only the owning pointers, and teardown() merely cancels.
LoopTimer* PeerTransport::new_timer() {
  LoopTimer* timer = nullptr;
  loop_.run_sync([&] {
    periodic_.push_back(std::make_unique<LoopTimer>(loop_));
    timer = periodic_.back().get();
  });
  return timer;
}

// Runs on the calling thread, unlike every() and new_timer(), which go through the loop. The
// function is skipped if the transport has closed or gone by the time the timer fires.
void PeerTransport::arm_timer(LoopTimer* timer, std::chrono::milliseconds after, std::function<void()> fn) {
  if (closed_) return;
  std::weak_ptr<PeerTransport> weak = weak_from_this();
  timer->arm(after, [weak, fn = std::move(fn)] {
    auto t = weak.lock();
    if (t && !t->closed_) fn();
  });
}

void PeerTransport::arm_periodic(LoopTimer* timer, std::chrono::milliseconds period,
                                 std::shared_ptr<std::function<void()>> fn) {
  std::weak_ptr<PeerTransport> weak = weak_from_this();
  timer->arm(period, [weak, timer, period, fn] {
    // This strong reference keeps the transport, and with it the timer, alive while the function
    // runs.
    auto t = weak.lock();
    if (!t || t->closed_) return;
    (*fn)();
    // Armed only after the function returns, so the period counts from its end: 100 ms with a
    // function taking 10 ms repeats about every 110 ms. The second check is needed because the
    // function may close the transport.
    if (!t->closed_) t->arm_periodic(timer, period, fn);
  });
}

sfu::Status PeerTransport::send_rtp(std::vector<uint8_t> packet) { return send_protected(std::move(packet), false); }
sfu::Status PeerTransport::send_rtcp(std::vector<uint8_t> packet) { return send_protected(std::move(packet), true); }

// Adds one error to `failed` per packet that did not go. Of 16 packets, if one cannot be protected
// and the agent sends 13 of the other 15, three errors are added. The per-thread list keeps its
// memory between calls.
void PeerTransport::send_rtp(std::span<Datagram> packets, std::vector<sfu::Status>& failed) {
  thread_local std::vector<Datagram> out;
  out.clear();
  std::lock_guard<std::mutex> lk(send_mu_);
  if (!srtp_out_ || !ice_) {
    for (size_t i = 0; i < packets.size(); ++i) failed.push_back(sfu::MakeError("transport is not connected"));
    return;
  }
  for (Datagram& d : packets) {
    // Protection lengthens the packet in its own buffer, so `capacity` must leave room beyond
    // `len`; ViewerSender keeps 16 of its 2048 bytes free for this.
    auto n = srtp_out_->protect_rtp(d.data, d.len, d.capacity);
    if (!n) failed.push_back(n.error());
    else out.push_back({d.data, n.value(), d.capacity});
  }
  if (ice_->send(out) == out.size()) return;
  for (const Datagram& d : out)
    if (!d.sent) failed.push_back(sfu::MakeError("send failed"));
}

sfu::Status PeerTransport::send_protected(std::vector<uint8_t> p, bool rtcp) {
  // Held across protecting and sending, so packets leave in the order they were protected and
  // teardown() cannot take the agent in between.
  std::lock_guard<std::mutex> lk(send_mu_);
  if (!srtp_out_ || !ice_) return sfu::MakeError("transport is not connected");
  sfu::Status st = rtcp ? srtp_out_->protect_rtcp(p) : srtp_out_->protect_rtp(p);
  if (!st) return st;
  if (!ice_->send(p.data(), p.size())) return sfu::MakeError("send failed");
  return {};
}

}  // namespace tv::rtc

// The session's ICE servers over time, and peers nobody can reach.
//
// TURN credentials the room server issues expire (the TURN server refuses
// new allocations with them; allocations already made live on). The engine
// asks for fresh ones halfway to the expiry, so connections made later in a
// long call (a newcomer, a retry over the relay) still get a relay; a rejoin
// brings fresh ones too.
//
// An answerer whose first connection failed waits for the offerer to try
// again over relays alone (dispatch.cpp, onPeerFailed); when that offer does
// not come in time, the peer is reported unreachable.
//
// A first connection that never reaches "connected" may never fail either
// (an offer, answer or candidate lost on the way, checks the stack never
// gives up on): past kConnectDeadline it is treated as failed.

#include <charconv>

#include "engine/session.h"
#include "engine/webrtc/ice_settings.h"

namespace talvox::engine {
namespace {

// The member's own ICE settings, completed with what the room server offers.
webrtc::ICESettings SessionICESettings(const std::vector<signaling::IceServer>& offered) {
  std::vector<webrtc::OfferedICEServer> servers;
  servers.reserve(offered.size());
  for (const auto& o : offered) servers.push_back({o.URLs, o.Username, o.Credential});
  return webrtc::WithOfferedServers(webrtc::ICESettingsFromEnvironment(), servers);
}

}  // namespace

std::optional<int64_t> CredentialExpiry(const std::vector<signaling::IceServer>& offered) {
  std::optional<int64_t> earliest;
  for (const auto& s : offered) {
    if (s.Credential.empty()) continue;
    const std::string& user = s.Username;
    const auto colon = user.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    int64_t expiry = 0;
    const auto [end, ec] = std::from_chars(user.data(), user.data() + colon, expiry);
    if (ec != std::errc() || end != user.data() + colon) continue;
    if (!earliest || expiry < *earliest) earliest = expiry;
  }
  return earliest;
}

std::optional<std::chrono::seconds> RenewalDelay(int64_t expiry, int64_t unixNow) {
  const int64_t left = expiry - unixNow;
  if (left < 2) return std::nullopt;
  return std::chrono::seconds(left / 2);
}

void Session::setOfferedIceLocked(const std::vector<signaling::IceServer>& offered) {
  iceSettings_ = SessionICESettings(offered);
  if (relayOnly_.load()) iceSettings_->Policy = "relay";
  iceExpiry_.reset();
  const std::optional<int64_t> expiry = CredentialExpiry(offered);
  if (!expiry) return;
  if (auto delay = RenewalDelay(*expiry, clock_.UnixSeconds())) {
    iceExpiry_ = expiry;
    iceRenewAt_ = clock_.Steady() + *delay;
  }
}

void Session::takeOfferedIce(Stay& s, const std::vector<signaling::IceServer>& offered) {
  webrtc::ICESettings settings;
  std::shared_ptr<webrtc::Mesh> m;
  {
    std::lock_guard lk(mu_);
    if (stay_.get() != &s) return;
    setOfferedIceLocked(offered);
    settings = *iceSettings_;
    m = mesh_.load();
  }
  if (m) m->SetICESettings(std::move(settings));
}

void Session::IceUpkeepTick(std::chrono::steady_clock::time_point now, int64_t unixNow) {
  std::vector<std::string> unreachable, overdue;
  std::shared_ptr<signaling::Client> c;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    if (!stay_) return;
    gen = meshGen_.load();
    for (auto it = relayOfferDue_.begin(); it != relayOfferDue_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      unreachable.push_back(it->first);
      it = relayOfferDue_.erase(it);
    }
    // Peers connected or gone leave the watch; peers seen for the first time
    // join it.
    std::erase_if(connectDue_, [&](const auto& due) {
      return !presentPeers_.contains(due.first) || paths_.HasDecoder(due.first);
    });
    std::erase_if(connectGivenUp_, [&](const std::string& peer) { return !presentPeers_.contains(peer); });
    for (const auto& peer : presentPeers_) {
      if (paths_.HasDecoder(peer) || connectGivenUp_.contains(peer) || relayOfferDue_.contains(peer)) continue;
      auto [it, fresh] = connectDue_.try_emplace(peer, now + kConnectDeadline);
      if (fresh || it->second > now) continue;
      // onPeerFailed retries it over relays (watched anew from there) or
      // reports it unreachable (watched no more).
      overdue.push_back(peer);
      connectDue_.erase(it);
    }
    if (iceExpiry_ && now >= iceRenewAt_) {
      c = client_.load();
      // Asked again at half the time then left, until an answer comes.
      if (auto delay = RenewalDelay(*iceExpiry_, unixNow)) {
        iceRenewAt_ = now + *delay;
      } else {
        iceExpiry_.reset();
      }
    }
  }
  for (const auto& peer : unreachable) reportUnreachable(gen, peer);
  for (const auto& peer : overdue) onPeerFailed(gen, peer);
  if (c) (void)c->RequestIceServers();
}

void Session::startIceUpkeep() {
  auto stop = std::make_shared<StopSignal>();
  iceUpkeepDone_ = stop;
  Spawn([this, stop] {
    for (;;) {
      if (stop->WaitUntil(clock_.Steady() + kIceUpkeepPeriod)) return;
      IceUpkeepTick(clock_.Steady(), clock_.UnixSeconds());
    }
  });
}

void Session::stopIceUpkeep() {
  if (iceUpkeepDone_) iceUpkeepDone_->Close();
  iceUpkeepDone_.reset();
}

bool Session::IceUpkeepRunning() const {
  std::lock_guard lk(mu_);
  return iceUpkeepDone_ != nullptr;
}

}  // namespace talvox::engine

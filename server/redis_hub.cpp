#include "server/redis_hub.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <unordered_map>

#include "engine/signaling/messages.h"
#include "server/json_nesting.h"
#include "server/redis_connection.h"
#include "server/room_state.h"
#include "server/token_bucket.h"

namespace talvox::server {
namespace {

using signaling::ServerMessage;
using namespace std::chrono_literals;

// Keys (all under "talvox:"):
//   room:CODE      hash {seq, creator}: the room exists while this key does;
//                  expires at the end of the grace once the room is empty
//   room:CODE:m    hash peer id -> {"i": instance, "n": nickname, "t": token, "s": join order}
//   room:CODE:d    hash token -> peer id of departed members (rejoin with the old id)
//   inst:ID        heartbeat of a live instance (expires)
//   inst:ID:m      set of "CODE peer" of the members on instance ID
//   instances      set of instance ids that may have members
// Channel ch:ID carries JSON events for instance ID: "j" joined, "m" a member
// moved to another instance (silently, with its token), "l" left, "s" signal.

// Shared by the scripts: a member leaves its room; the other instances with
// members there hear of it, except `except`.
constexpr std::string_view kLeaveFunction = R"(
local function leave(code, peer, e, except, grace)
  local R = 'talvox:room:' .. code
  local M, D = R .. ':m', R .. ':d'
  redis.call('HDEL', M, peer)
  redis.call('SREM', 'talvox:inst:' .. e.i .. ':m', code .. ' ' .. peer)
  if e.t and e.t ~= '' then
    redis.call('HSET', D, e.t, peer)
    if redis.call('HLEN', D) > 32 then
      local f = redis.call('HRANDFIELD', D)
      if f ~= e.t then redis.call('HDEL', D, f) end
    end
  end
  local all = redis.call('HGETALL', M)
  if #all == 0 then
    if grace > 0 then
      redis.call('PEXPIRE', R, grace)
      redis.call('PEXPIRE', D, grace)
    else
      redis.call('DEL', R, D)
    end
    return
  end
  local insts = {}
  for k = 1, #all, 2 do
    local o = cjson.decode(all[k + 1])
    if o.i ~= except then insts[o.i] = true end
  end
  local ev = cjson.encode({k = 'l', r = code, p = peer})
  for i, _ in pairs(insts) do redis.call('PUBLISH', 'talvox:ch:' .. i, ev) end
end
local function reap(x, grace)
  local S = 'talvox:inst:' .. x .. ':m'
  for _, cp in ipairs(redis.call('SMEMBERS', S)) do
    local sp = string.find(cp, ' ', 1, true)
    local code, peer = string.sub(cp, 1, sp - 1), string.sub(cp, sp + 1)
    local raw = redis.call('HGET', 'talvox:room:' .. code .. ':m', peer)
    if raw then
      local e = cjson.decode(raw)
      if e.i == x then leave(code, peer, e, x, grace) end
    end
  end
  redis.call('DEL', S)
  redis.call('SREM', 'talvox:instances', x)
end
)";

// ARGV: code, peer, instance, nickname, token, creator. 1 when made, 0 when the code is taken.
constexpr std::string_view kCreate = R"(
local R = 'talvox:room:' .. ARGV[1]
if redis.call('EXISTS', R) == 1 then return 0 end
redis.call('HSET', R, 'seq', 1, 'creator', ARGV[6])
redis.call('HSET', R .. ':m', ARGV[2], cjson.encode({i = ARGV[3], n = ARGV[4], t = ARGV[5], s = 1}))
redis.call('SADD', 'talvox:inst:' .. ARGV[3] .. ':m', ARGV[1] .. ' ' .. ARGV[2])
return 1
)";

// ARGV: code, token, fresh peer id, fresh token, nickname, instance, members at most.
// {'notfound'} | {'full'} | {'ok', peer, token, announce, old instance, (peer, entry)...}
constexpr std::string_view kJoin = R"(
local code, token, inst = ARGV[1], ARGV[2], ARGV[6]
local R = 'talvox:room:' .. code
local M, D = R .. ':m', R .. ':d'
if redis.call('EXISTS', R) == 0 then return {'notfound'} end
local peer, announce, old = false, 1, ''
local all = redis.call('HGETALL', M)
if token ~= '' then
  for k = 1, #all, 2 do
    local e = cjson.decode(all[k + 1])
    if e.t == token then peer, announce, old = all[k], 0, e.i break end
  end
  if not peer then
    local p = redis.call('HGET', D, token)
    if p then peer = p; redis.call('HDEL', D, token) end
  end
end
if announce == 1 and #all / 2 >= tonumber(ARGV[7]) then return {'full'} end
local tok = token
if not peer then peer, tok = ARGV[3], ARGV[4] end
local seq = redis.call('HINCRBY', R, 'seq', 1)
local out = {'ok', peer, tok, tostring(announce), old}
local insts = {}
for k = 1, #all, 2 do
  if all[k] ~= peer then
    table.insert(out, all[k])
    table.insert(out, all[k + 1])
    local e = cjson.decode(all[k + 1])
    if e.i ~= inst then insts[e.i] = true end
  end
end
if old ~= '' then
  redis.call('SREM', 'talvox:inst:' .. old .. ':m', code .. ' ' .. peer)
  if old ~= inst then insts[old] = true end
end
redis.call('HSET', M, peer, cjson.encode({i = inst, n = ARGV[5], t = tok, s = seq}))
redis.call('SADD', 'talvox:inst:' .. inst .. ':m', code .. ' ' .. peer)
redis.call('PERSIST', R)
redis.call('PERSIST', D)
local ev = cjson.encode({k = (announce == 1) and 'j' or 'm', r = code, p = peer, i = inst, n = ARGV[5], s = seq})
for i, _ in pairs(insts) do redis.call('PUBLISH', 'talvox:ch:' .. i, ev) end
return out
)";

// ARGV: code, peer, instance, grace ms. 1 when the member was this instance's and left.
constexpr std::string_view kLeave = R"(
local raw = redis.call('HGET', 'talvox:room:' .. ARGV[1] .. ':m', ARGV[2])
if not raw then return 0 end
local e = cjson.decode(raw)
if e.i ~= ARGV[3] then return 0 end
leave(ARGV[1], ARGV[2], e, ARGV[3], tonumber(ARGV[4]))
return 1
)";

// ARGV: instance, grace ms, heartbeat ms, "1" to reap, "1" when it beat
// before. Refreshes the heartbeat and, when asked to, removes the members of
// instances whose heartbeat expired. Returns {how many instances went, 1 when
// this one had been taken for dead (its members removed)}.
constexpr std::string_view kBeat = R"(
local lost = 0
if ARGV[5] == '1' and redis.call('SISMEMBER', 'talvox:instances', ARGV[1]) == 0 then lost = 1 end
redis.call('SET', 'talvox:inst:' .. ARGV[1], '1', 'PX', ARGV[3])
redis.call('SADD', 'talvox:instances', ARGV[1])
local n = 0
if ARGV[4] ~= '1' then return {0, lost} end
for _, x in ipairs(redis.call('SMEMBERS', 'talvox:instances')) do
  if redis.call('EXISTS', 'talvox:inst:' .. x) == 0 then
    reap(x, tonumber(ARGV[2]))
    n = n + 1
  end
end
return {n, lost}
)";

// ARGV: instance, grace ms. A clean stop.
constexpr std::string_view kStop = R"(
reap(ARGV[1], tonumber(ARGV[2]))
redis.call('DEL', 'talvox:inst:' .. ARGV[1])
return 1
)";

// The limits per source address, shared by all instances: one token bucket
// per address and kind ("c" rooms created, "f" joins of unknown rooms) on
// Redis' clock. ARGV: kind, address, tokens a minute (as many saved up),
// cool-down ms (an address that takes its last token is refused that long),
// "take" or "check". take: 1 when a token was taken; check: 1 while cooling
// down. The key goes once the bucket is full again and the cool-down over.
constexpr std::string_view kAddress = R"(
local K = 'talvox:addr:' .. ARGV[1] .. ':' .. ARGV[2]
local per, cool = tonumber(ARGV[3]), tonumber(ARGV[4])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local h = redis.call('HMGET', K, 'n', 'at', 'cool')
local coolUntil = tonumber(h[3]) or 0
if ARGV[5] == 'check' then return (now < coolUntil) and 1 or 0 end
if now < coolUntil or per <= 0 then return 0 end
local n = math.min(per, (tonumber(h[1]) or per) + (now - (tonumber(h[2]) or now)) * per / 60000)
local took = 0
if n >= 1 then n, took = n - 1, 1 end
if cool > 0 and n < 1 then coolUntil = now + cool end
redis.call('HSET', K, 'n', tostring(n), 'at', tostring(now), 'cool', tostring(coolUntil))
redis.call('PEXPIRE', K, math.max(1, math.ceil((per - n) * 60000 / per), coolUntil - now))
return took
)";

constexpr std::string_view kUnavailable = "room service unavailable, try again later";
constexpr std::string_view kTakenForDead = "this server lost your place in the room, reconnect";

// Signals for another instance that did not reach it (Redis away, or the
// instance not yet subscribed again after Redis came back) wait this long at
// most, and this many at most in all, and go out in order once it listens.
constexpr auto kUnsentHold = 5s;
constexpr std::size_t kUnsentMax = 4096;

Text ErrorText(std::string message) { return RoomHub::ErrorMessage(std::move(message)); }

}  // namespace

struct RedisHub::Impl {
  RoomHub::IceServersFor iceServersFor;  // set before the first member connects
  struct Member {
    std::weak_ptr<Sink> sink;
    std::string room;  // empty until created or joined
    std::string peerId;
    std::string nickname;
    std::string token;
    std::string address;
    int failedJoins = 0;
    TokenBucket messages{0, 0};
    TokenBucket bytes{0, 0};
  };
  struct Peer {
    std::string instance;
    std::string nickname;
    std::int64_t order = 0;
  };
  // What this instance knows of a room it has members in.
  struct Room {
    std::map<std::string, Peer> peers;  // by peer id, all instances
    std::vector<MemberId> local;        // join order
  };

  RedisOptions options;
  RedisAddress address;
  HubLimits limits;
  std::function<void(const std::string&)> log;
  std::string instance = NewPeerId().substr(0, 16);

  mutable std::mutex mu;
  std::unique_ptr<RedisConnection> cmd;  // under mu
  std::chrono::steady_clock::time_point nextDial{};
  std::chrono::milliseconds dialPause = 100ms;
  // When the command connection was made: after Redis came back, the
  // heartbeats of live instances may have expired meanwhile, so none is
  // taken for dead before they all had the time to beat again.
  std::chrono::steady_clock::time_point dialedAt = std::chrono::steady_clock::now();
  struct Unsent {
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, std::deque<Unsent>> unsent;  // by channel, oldest first
  std::size_t unsentCount = 0;
  // Members that left while Redis was away: taken out of Redis once it is back.
  std::set<std::pair<std::string, std::string>> unsentLeaves;  // (room, peer)
  bool reportedLoss = false;
  MemberId nextId = 1;
  std::unordered_map<MemberId, Member> members;
  std::unordered_map<std::string, Room> rooms;
  bool shutDown = false;

  std::atomic<bool> stopping = false;
  std::mutex stopMu;
  std::condition_variable stopCv;
  std::mutex subMu;
  RedisConnection* subscriber = nullptr;  // under subMu, for Interrupt
  std::thread listener;
  std::thread beater;
  std::mutex settleMu;
  std::condition_variable settleCv;
  std::uint64_t settleSent = 0;  // under mu
  std::uint64_t settleSeen = 0;  // under settleMu

  std::int64_t GraceMillis() const { return limits.emptyRoomGraceNanos / 1'000'000; }
  std::chrono::milliseconds HeartbeatMillis() const {
    return std::chrono::milliseconds(std::max<long long>(300, static_cast<long long>(options.heartbeatSeconds * 1000)));
  }
  // The longest pause between dials of a lost Redis: an instance must try
  // at least as often as it beats, or its heartbeat lapses after Redis is back.
  std::chrono::milliseconds MaxDialPause() const { return std::min<std::chrono::milliseconds>(5s, HeartbeatMillis() / 3); }

  static void Send(const Member& to, Text text) {
    if (auto sink = to.sink.lock()) sink->Deliver(std::move(text));
  }

  // Runs a command on the shared connection, dialling again (with a growing
  // pause) after it was lost. Under mu.
  Result<RedisReply> RunLocked(const std::vector<std::string>& args) {
    // A connection found dead on its first use since Redis went away took
    // nothing: the command goes again on a fresh one.
    const bool wasOpen = cmd != nullptr;
    auto r = RunOnceLocked(args);
    if (!r && wasOpen && !cmd) r = RunOnceLocked(args);
    return r;
  }

  Result<RedisReply> RunOnceLocked(const std::vector<std::string>& args) {
    if (!cmd || cmd->Broken()) {
      cmd.reset();
      auto now = std::chrono::steady_clock::now();
      if (now < nextDial) return Fail("Redis unreachable");
      auto conn = RedisConnection::Open(address, 2s);
      if (!conn) {
        nextDial = now + dialPause;
        dialPause = std::min<std::chrono::milliseconds>(dialPause * 2, MaxDialPause());
        if (!reportedLoss) log("Redis lost: " + conn.error().Text() + "; retrying");
        reportedLoss = true;
        return std::unexpected(conn.error());
      }
      cmd = std::move(*conn);
      dialedAt = std::chrono::steady_clock::now();
      dialPause = 100ms;
      if (reportedLoss) log("Redis reachable again");
      reportedLoss = false;
    }
    auto r = cmd->Run(args);
    if (!r && cmd->Broken()) {
      log("Redis lost: " + r.error().Text() + "; retrying");
      reportedLoss = true;
      cmd.reset();
    }
    return r;
  }

  // Redis answered on another connection: the next command dials at once.
  void ReachableAgainLocked() {
    if (cmd) return;
    nextDial = {};
    dialPause = 100ms;
  }

  // Publishes on a channel of another instance. What does not reach a
  // listener waits (see kUnsentHold) and keeps the later ones for that
  // channel behind it, so each receiver gets them in the order sent.
  void PublishLocked(const std::string& channel, std::string payload) {
    auto& queue = unsent[channel];
    if (FlushLocked(channel, queue)) {
      auto r = RunLocked({"PUBLISH", channel, payload});
      if (r && r->integer > 0) {
        unsent.erase(channel);
        return;
      }
    }
    if (unsentCount >= kUnsentMax) return;
    queue.push_back({std::move(payload), std::chrono::steady_clock::now()});
    ++unsentCount;
  }

  // Sends what waits for one channel, oldest first; true when nothing is left.
  bool FlushLocked(const std::string& channel, std::deque<Unsent>& queue) {
    const auto now = std::chrono::steady_clock::now();
    while (!queue.empty()) {
      if (now - queue.front().at <= kUnsentHold) {
        auto r = RunLocked({"PUBLISH", channel, queue.front().payload});
        if (!r && !cmd) return false;                // Redis away
        if (r && r->integer == 0) return false;  // nobody listens yet
      }
      queue.pop_front();
      --unsentCount;
    }
    return true;
  }

  // Everything that waits: signals, and leaves Redis did not hear of.
  void FlushAllLocked() {
    for (auto it = unsent.begin(); it != unsent.end();) {
      if (FlushLocked(it->first, it->second) || it->second.empty()) {
        it = unsent.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = unsentLeaves.begin(); it != unsentLeaves.end();) {
      auto r = Script(kLeave, {it->first, it->second, instance, std::to_string(GraceMillis())}, true);
      if (!r && !cmd) return;
      it = unsentLeaves.erase(it);
    }
  }

  // The limits per address (see kAddress). Take: 1 taken, 0 refused, an
  // error when Redis is away.
  Result<RedisReply> AddressLocked(const char* kind, const std::string& source, double perMinute,
                                   std::int64_t coolDownNanos, const char* what) {
    return Script(kAddress,
                  {kind, source, std::to_string(perMinute), std::to_string(coolDownNanos / 1'000'000), what},
                  false);
  }
  bool CoolingDownLocked(const std::string& source) {
    if (source.empty()) return false;
    auto r = AddressLocked("f", source, limits.failedJoinsPerMinute, limits.failedJoinCoolDownNanos, "check");
    return r && r->integer == 1;  // with Redis away the join fails anyway
  }

  Result<RedisReply> Script(std::string_view body, std::vector<std::string> args, bool withFunctions) {
    std::vector<std::string> argv{"EVAL", (withFunctions ? std::string(kLeaveFunction) : std::string()) +
                                              std::string(body),
                                  "0"};
    for (auto& a : args) argv.push_back(std::move(a));
    return RunLocked(argv);
  }

  Member* LocalByPeer(const std::string& room, const std::string& peer) {
    auto r = rooms.find(room);
    if (r == rooms.end()) return nullptr;
    for (MemberId id : r->second.local) {
      Member& m = members.at(id);
      if (m.peerId == peer) return &m;
    }
    return nullptr;
  }

  // The member is no longer in its room here (it left, or took its place on another instance).
  void DetachLocked(MemberId id, Member& m) {
    auto r = rooms.find(m.room);
    if (r != rooms.end()) {
      auto& list = r->second.local;
      list.erase(std::remove(list.begin(), list.end(), id), list.end());
      if (list.empty()) rooms.erase(r);
    }
    m.room.clear();
    m.token.clear();
  }

  Outbox HandleLocked(MemberId id, Member& m, const nlohmann::json& j) {
    Outbox out;
    auto refuse = [&](std::string why) {
      Send(m, ErrorText(std::move(why)));
      return out;
    };
    if (j.is_discarded() || !j.is_object()) return refuse("invalid message");
    auto typeIt = j.find("type");
    if (typeIt == j.end() || !typeIt->is_string()) return refuse("missing type");
    const std::string& type = typeIt->get_ref<const std::string&>();
    if (type == "create" || type == "join") {
      if (!m.room.empty()) return refuse("already in a room");
      std::string nickname;
      if (!ReadOptionalString(j, "nickname", nickname)) return refuse("invalid nickname");
      if (nickname.size() > limits.maxNickname) return refuse("nickname too long");
      return type == "create" ? CreateLocked(id, m, std::move(nickname), out)
                              : JoinLocked(id, m, j, std::move(nickname), out);
    }
    if (type == "signal") return SignalLocked(id, m, j, out);
    if (type == "ice_servers") {
      // Fresh credentials for a member whose earlier ones are about to expire.
      if (m.room.empty()) return refuse("not in a room");
      ServerMessage fresh;
      fresh.Type = "ice_servers";
      if (iceServersFor) fresh.IceServers = iceServersFor(m.peerId);
      Send(m, MessageText(fresh));
      return out;
    }
    return refuse("unknown message type");
  }

  Outbox& CreateLocked(MemberId id, Member& m, std::string nickname, Outbox& out) {
    if (!m.address.empty()) {
      auto took = AddressLocked("c", m.address, limits.roomsPerMinute, 0, "take");
      if (!took || took->integer != 1) {
        Send(m, ErrorText(took ? "too many rooms, try again later" : std::string(kUnavailable)));
        return out;
      }
    }
    std::string peer = NewPeerId(), token = NewPeerId(), code;
    for (;;) {
      code = NewRoomCode();
      auto made = Script(kCreate, {code, peer, instance, nickname, token, m.address}, false);
      if (!made) {
        Send(m, ErrorText(std::string(kUnavailable)));
        return out;
      }
      if (made->integer == 1) break;
    }
    Room& room = rooms[code];
    room.peers[peer] = Peer{instance, nickname, 1};
    room.local.push_back(id);
    m.room = code;
    m.peerId = peer;
    m.nickname = std::move(nickname);
    m.token = token;
    ServerMessage created;
    created.Type = "created";
    created.Room = code;
    created.PeerID = peer;
    created.Token = token;
    if (iceServersFor) created.IceServers = iceServersFor(peer);
    Send(m, MessageText(created));
    out.roomsChanged = true;
    return out;
  }

  Outbox& JoinLocked(MemberId id, Member& m, const nlohmann::json& j, std::string nickname, Outbox& out) {
    auto refuse = [&](std::string why) -> Outbox& {
      Send(m, ErrorText(std::move(why)));
      return out;
    };
    if (CoolingDownLocked(m.address)) {
      out.dropSender = true;
      out.reason = std::string(kTooManyAttempts);
      return out;
    }
    auto roomIt = j.find("room");
    if (roomIt == j.end() || !roomIt->is_string()) return refuse("missing room");
    std::string code = UpperCase(roomIt->get<std::string>());
    std::string token, claimedId;
    if (!ReadOptionalString(j, "token", token) || !ReadOptionalString(j, "peer_id", claimedId)) {
      return refuse("invalid token");
    }
    RedisReply reply;
    if (IsRoomCode(code)) {
      auto r = Script(kJoin,
                      {code, token, NewPeerId(), NewPeerId(), nickname, instance, std::to_string(limits.maxMembers)},
                      false);
      if (!r) return refuse(std::string(kUnavailable));
      reply = std::move(*r);
    }
    const auto& e = reply.elements;
    if (e.empty() || e[0].str == "notfound") {
      ++m.failedJoins;
      refuse("room not found");
      if (!m.address.empty()) {
        (void)AddressLocked("f", m.address, limits.failedJoinsPerMinute, limits.failedJoinCoolDownNanos, "take");
      }
      if (m.failedJoins >= limits.maxFailedJoins) {
        out.dropSender = true;
        out.reason = "too many failed joins";
      }
      return out;
    }
    if (e[0].str == "full") return refuse("room is full");
    if (e.size() < 5) return refuse(std::string(kUnavailable));
    const std::string peer = e[1].str, oldInstance = e[4].str;
    const bool announce = e[3].str == "1";
    unsentLeaves.erase({code, peer});  // it is back before its leave reached Redis
    // A member that had this place here before (its connection not yet
    // gone) hands it over silently.
    if (!announce && oldInstance == instance) {
      for (auto& [otherId, other] : members) {
        if (otherId != id && other.room == code && other.peerId == peer) {
          DetachLocked(otherId, other);
          break;
        }
      }
    }
    Room& room = rooms[code];
    room.peers.clear();
    std::vector<std::pair<std::int64_t, signaling::PeerInfo>> listed;
    for (std::size_t k = 5; k + 1 < e.size(); k += 2) {
      auto entry = nlohmann::json::parse(e[k + 1].str, nullptr, false);
      if (!entry.is_object()) continue;
      Peer p{entry.value("i", ""), entry.value("n", ""), entry.value("s", std::int64_t{0})};
      listed.push_back({p.order, {e[k].str, p.nickname}});
      room.peers[e[k].str] = std::move(p);
    }
    room.peers[peer] = Peer{instance, nickname, 0};
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    m.room = code;
    m.peerId = peer;
    m.nickname = nickname;
    m.token = e[2].str;
    ServerMessage joined;
    joined.Type = "joined";
    joined.PeerID = peer;
    joined.Token = m.token;
    if (iceServersFor) joined.IceServers = iceServersFor(peer);
    for (auto& [order, info] : listed) joined.Peers.push_back(std::move(info));
    // The newcomer learns its id before anyone can offer to it.
    Send(m, MessageText(joined));
    if (announce) {
      ServerMessage arrived;
      arrived.Type = "peer_joined";
      arrived.PeerID = peer;
      arrived.Nickname = nickname;
      Text text = MessageText(arrived);
      for (MemberId other : room.local) Send(members.at(other), text);
    }
    room.local.push_back(id);
    return out;
  }

  Outbox& SignalLocked(MemberId id, Member& m, const nlohmann::json& j, Outbox& out) {
    auto refuse = [&](std::string why) -> Outbox& {
      Send(m, ErrorText(std::move(why)));
      return out;
    };
    if (m.room.empty()) return refuse("not in a room");
    auto toIt = j.find("to");
    if (toIt == j.end() || !toIt->is_string() || toIt->get_ref<const std::string&>().empty()) {
      return refuse("missing to");
    }
    std::string to = toIt->get<std::string>(), sdp, ice;
    if (!ReadOptionalString(j, "sdp", sdp) || !ReadOptionalString(j, "ice", ice)) return refuse("invalid signal");
    if (sdp.empty() && ice.empty()) return refuse("empty signal");
    const Room& room = rooms.at(m.room);
    auto target = room.peers.find(to);
    if (target == room.peers.end() || to == m.peerId) return refuse("peer not found");
    ServerMessage relayed;
    relayed.Type = "signal";
    relayed.From = m.peerId;
    relayed.SDP = std::move(sdp);
    relayed.ICE = std::move(ice);
    Text text = MessageText(relayed);
    if (target->second.instance == instance) {
      for (MemberId other : room.local) {
        if (other == id) continue;
        const Member& o = members.at(other);
        if (o.peerId == to) {
          Send(o, text);
          return out;
        }
      }
      return refuse("peer not found");
    }
    // One connection carries this instance's publications in the order sent,
    // and what has to wait keeps the later ones behind it, so a sender's
    // signals reach each receiver in order.
    nlohmann::json ev{{"k", "s"}, {"r", m.room}, {"p", to}, {"t", *text}};
    PublishLocked("talvox:ch:" + target->second.instance, ev.dump());
    return out;
  }

  void LeaveLocked(MemberId id, Member& m) {
    if (m.room.empty()) return;
    const std::string code = m.room, peer = m.peerId;
    auto r = Script(kLeave, {code, peer, instance, std::to_string(GraceMillis())}, true);
    if (!r) {
      log("member left while Redis was unreachable: " + r.error().Text() + "; it leaves there once Redis is back");
      unsentLeaves.emplace(code, peer);
    }
    DetachLocked(id, m);
    auto room = rooms.find(code);
    if (room == rooms.end()) return;
    room->second.peers.erase(peer);
    ServerMessage left;
    left.Type = "peer_left";
    left.PeerID = peer;
    Text text = MessageText(left);
    for (MemberId other : room->second.local) Send(members.at(other), text);
  }

  // An event from another instance (on the listener thread).
  void OnEvent(const std::string& payload) {
    auto ev = nlohmann::json::parse(payload, nullptr, false);
    if (!ev.is_object()) return;
    const std::string kind = ev.value("k", ""), code = ev.value("r", ""), peer = ev.value("p", "");
    if (kind == "b") {
      {
        std::lock_guard lock(settleMu);
        settleSeen = std::max(settleSeen, ev.value("n", std::uint64_t{0}));
      }
      settleCv.notify_all();
      return;
    }
    std::lock_guard lock(mu);
    auto room = rooms.find(code);
    if (room == rooms.end()) return;
    if (kind == "s") {
      if (Member* to = LocalByPeer(code, peer)) Send(*to, std::make_shared<const std::string>(ev.value("t", "")));
    } else if (kind == "j" || kind == "m") {
      const std::string where = ev.value("i", "");
      room->second.peers[peer] = Peer{where, ev.value("n", ""), ev.value("s", std::int64_t{0})};
      if (kind == "m") {
        // Its old connection here, if any, no longer speaks for it.
        for (MemberId local : room->second.local) {
          Member& m = members.at(local);
          if (m.peerId == peer && where != instance) {
            DetachLocked(local, m);
            break;
          }
        }
        return;
      }
      ServerMessage arrived;
      arrived.Type = "peer_joined";
      arrived.PeerID = peer;
      arrived.Nickname = ev.value("n", "");
      Text text = MessageText(arrived);
      for (MemberId local : room->second.local) {
        const Member& m = members.at(local);
        if (m.peerId != peer) Send(m, text);
      }
    } else if (kind == "l") {
      room->second.peers.erase(peer);
      ServerMessage left;
      left.Type = "peer_left";
      left.PeerID = peer;
      Text text = MessageText(left);
      for (MemberId local : room->second.local) {
        const Member& m = members.at(local);
        if (m.peerId != peer) Send(m, text);
      }
    }
  }

  bool WaitStop(std::chrono::milliseconds d) {
    std::unique_lock lock(stopMu);
    return stopCv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  // Subscribes a fresh connection to this instance's channel.
  Result<std::unique_ptr<RedisConnection>> Subscribe() {
    auto conn = RedisConnection::Open(address, 2s);
    if (!conn) return conn;
    {
      // Before the subscription shows, so whoever sees it may count on commands going through.
      std::lock_guard lock(mu);
      ReachableAgainLocked();
    }
    if (auto r = (*conn)->Run({"SUBSCRIBE", "talvox:ch:" + instance}); !r) return std::unexpected(r.error());
    (*conn)->WaitWithoutTimeout();
    return conn;
  }

  void Listen(std::unique_ptr<RedisConnection> conn) {
    auto pause = 100ms;
    while (!stopping) {
      if (!conn) {
        auto again = Subscribe();
        if (!again) {
          if (WaitStop(pause)) break;
          pause = std::min<std::chrono::milliseconds>(pause * 2, MaxDialPause());
          continue;
        }
        pause = 100ms;
        conn = std::move(*again);
      }
      {
        std::lock_guard lock(subMu);
        subscriber = conn.get();
        if (stopping) conn->Interrupt();
      }
      for (;;) {
        auto msg = conn->Read();
        if (!msg) break;
        if (msg->elements.size() == 3 && msg->elements[0].str == "message") OnEvent(msg->elements[2].str);
      }
      {
        std::lock_guard lock(subMu);
        subscriber = nullptr;
      }
      conn.reset();
    }
  }

  // This instance was silent long enough for the others to take it for dead
  // and remove its members from their rooms: they are told to reconnect,
  // and come back (through any instance) with their session tokens.
  void HandBackLocked() {
    std::size_t n = 0;
    for (auto& [id, m] : members) {
      if (m.room.empty()) continue;
      if (auto sink = m.sink.lock()) sink->Drop(std::string(kTakenForDead));
      ++n;
    }
    log("this instance was taken for dead; " + std::to_string(n) + " member(s) told to reconnect");
  }

  // Refreshes the heartbeat every third of it, and sends what waits (see
  // PublishLocked) as soon as it can.
  void Beat() {
    using Clock = std::chrono::steady_clock;
    const auto every = HeartbeatMillis() / 3;
    auto nextBeat = Clock::now() + every;
    bool waiting = false;
    while (!WaitStop(waiting ? std::min<std::chrono::milliseconds>(every, 100ms)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(nextBeat - Clock::now()))) {
      std::lock_guard lock(mu);
      if (shutDown) return;
      const auto now = Clock::now();
      if (now >= nextBeat) {
        nextBeat = now + every;
        const bool reap = now - dialedAt >= 2 * HeartbeatMillis();
        auto r = Script(kBeat,
                        {instance, std::to_string(GraceMillis()), std::to_string(HeartbeatMillis().count()),
                         reap ? "1" : "0", "1"},
                        true);
        if (r && r->elements.size() == 2) {
          const long long gone = r->elements[0].integer;
          if (gone > 0) log("removed the members of " + std::to_string(gone) + " silent instance(s)");
          if (r->elements[1].integer == 1) HandBackLocked();
        }
      }
      FlushAllLocked();
      waiting = unsentCount > 0 || !unsentLeaves.empty();
    }
  }

  void StopThreads() {
    {
      std::lock_guard lock(stopMu);
      stopping = true;
    }
    stopCv.notify_all();
    {
      std::lock_guard lock(subMu);
      if (subscriber) subscriber->Interrupt();
    }
    if (listener.joinable()) listener.join();
    if (beater.joinable()) beater.join();
  }
};

RedisHub::RedisHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void RedisHub::SetIceServers(RoomHub::IceServersFor issue) { impl_->iceServersFor = std::move(issue); }

RedisHub::~RedisHub() { impl_->StopThreads(); }

Result<std::unique_ptr<RedisHub>> RedisHub::New(const RedisOptions& options, const HubLimits& limits,
                                                std::function<void(const std::string&)> log) {
  auto address = ParseRedisUrl(options.url);
  if (!address) return FailWrap("--redis", address.error());
  if (!options.password.empty()) address->password = options.password;
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->address = *address;
  impl->limits = limits;
  impl->log = log ? std::move(log) : [](const std::string&) {};
  auto cmd = RedisConnection::Open(*address, 3s);
  if (!cmd) return std::unexpected(cmd.error());
  impl->cmd = std::move(*cmd);
  auto sub = impl->Subscribe();
  if (!sub) return FailWrap("subscribing on Redis at " + address->Describe(), sub.error());
  {
    std::lock_guard lock(impl->mu);
    auto first = impl->Script(kBeat,
                              {impl->instance, std::to_string(impl->GraceMillis()),
                               std::to_string(impl->HeartbeatMillis().count()), "0", "0"},
                              true);
    if (!first) return FailWrap("Redis at " + address->Describe(), first.error());
  }
  Impl* raw = impl.get();
  impl->listener = std::thread([raw, s = std::move(*sub)]() mutable { raw->Listen(std::move(s)); });
  impl->beater = std::thread([raw] { raw->Beat(); });
  impl->log("sharing rooms through Redis at " + address->Describe() + " as instance " + impl->instance);
  return std::unique_ptr<RedisHub>(new RedisHub(std::move(impl)));
}

MemberId RedisHub::Connect(std::shared_ptr<Sink> sink, std::string address) {
  std::lock_guard lock(impl_->mu);
  MemberId id = impl_->nextId++;
  Impl::Member m;
  m.sink = sink;
  m.address = std::move(address);
  m.messages = TokenBucket(impl_->limits.messagesPerSecond, impl_->limits.burst);
  m.bytes = TokenBucket(impl_->limits.bytesPerSecond, impl_->limits.byteBurst);
  impl_->members.emplace(id, std::move(m));
  return id;
}

Outbox RedisHub::Handle(MemberId id, std::string_view text, std::int64_t nowNanos) {
  const bool tooDeep = !NestingWithin(text, impl_->limits.maxNesting);
  nlohmann::json j;
  if (!tooDeep) j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->members.find(id);
  if (it == impl_->members.end()) return {};
  Impl::Member& m = it->second;
  Outbox out;
  if (!m.messages.Take(1, nowNanos)) {
    out.dropSender = true;
    out.reason = "too many messages";
    return out;
  }
  if (!m.bytes.Take(static_cast<double>(text.size()), nowNanos)) {
    out.dropSender = true;
    out.reason = "too much data";
    return out;
  }
  if (tooDeep) {
    Impl::Send(m, ErrorText("message nested too deeply"));
    return out;
  }
  return impl_->HandleLocked(id, m, j);
}

Outbox RedisHub::Disconnect(MemberId id, std::int64_t) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->members.find(id);
  if (it == impl_->members.end()) return {};
  if (!impl_->shutDown) impl_->LeaveLocked(id, it->second);
  impl_->members.erase(it);
  return {};
}

std::vector<std::string> RedisHub::RoomCodes() const {
  std::vector<std::string> codes;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [code, room] : impl_->rooms) codes.push_back(code);
  }
  std::sort(codes.begin(), codes.end());
  return codes;
}

bool RedisHub::InRoom(MemberId id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->members.find(id);
  return it != impl_->members.end() && !it->second.room.empty();
}

const std::string& RedisHub::Instance() const { return impl_->instance; }

bool RedisHub::Settle(std::chrono::milliseconds limit) {
  std::uint64_t n;
  {
    std::lock_guard lock(impl_->mu);
    n = ++impl_->settleSent;
    nlohmann::json ev{{"k", "b"}, {"n", n}};
    if (!impl_->RunLocked({"PUBLISH", "talvox:ch:" + impl_->instance, ev.dump()})) return false;
  }
  std::unique_lock lock(impl_->settleMu);
  return impl_->settleCv.wait_for(lock, limit, [&] { return impl_->settleSeen >= n; });
}

void RedisHub::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutDown) return;
    impl_->shutDown = true;
    auto r = impl_->Script(kStop, {impl_->instance, std::to_string(impl_->GraceMillis())}, true);
    if (!r) impl_->log("could not remove this instance's members from Redis: " + r.error().Text());
  }
  impl_->StopThreads();
}

}  // namespace talvox::server

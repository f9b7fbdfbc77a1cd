/*
 * An in-process room hub that keeps every room, member and limit behind a single mutex. Connect
 * registers a member with its sink and rate budgets. Handle charges the budgets, then parses
 * create, join, signal or ice_servers requests and answers through an Outbox of sends and drop
 * decisions returned to the caller instead of writing to sinks itself. Rooms that empty are
 * indexed by the time they emptied, in one global set and one set per creating address, so that
 * expiry and the empty-room caps can evict the oldest first. Tokens and a per-room list of
 * departed members let a reconnecting client keep its peer id.
 */
#include "server/room_hub.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/signaling/messages.h"
#include "server/json_nesting.h"
#include "server/room_state.h"

namespace talvox::server {
namespace {

using signaling::ServerMessage;

// getrandom may return fewer bytes than asked, so the loop advances and asks again for the rest,
// retrying only on EINTR.
void RandomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: refuse to hand out guessable codes
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

Text ErrorText(std::string message) {
  ServerMessage m;
  m.Type = "error";
  m.Message = std::move(message);
  return MessageText(m);
}

// 32 lower-case hex digits, as NewPeerId makes them (peer ids and tokens).
bool IsHexId(const std::string& s) {
  // Exactly 32 characters, all digits or lower-case a to f; an upper-case hex id is rejected.
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Departed members remembered per room.
constexpr std::size_t kMaxDeparted = 32;

}  // namespace

// The text is encoded once and shared, so one arrival or departure can be queued for many sinks
// from a single string.
Text MessageText(const ServerMessage& m) { return std::make_shared<const std::string>(signaling::Encode(m)); }

// An absent or null key leaves `out` untouched and counts as success; callers start `out` empty,
// so a missing field reads as an empty string. Only a non-string value fails.
bool ReadOptionalString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

std::string UpperCase(std::string s) {
  // The cast to unsigned char keeps std::toupper away from negative char values, which it does not
  // accept.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Each random byte yields one letter from its low five bits: a byte of 71 gives 71 & 31 = 7, the
// eighth letter of the alphabet.
std::string NewRoomCode() {
  unsigned char b[kRoomCodeLength];
  RandomBytes(b, sizeof b);
  std::string code;
  // The alphabet has 32 letters, so five bits pick one without bias.
  for (unsigned char c : b) code.push_back(kRoomCodeAlphabet[c & 31]);
  return code;
}

// Each of 16 random bytes becomes two hex digits, high nibble first, so a byte of 0xa3 adds "a3"
// and the result always passes IsHexId.
std::string NewPeerId() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char c : b) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

RoomHub::RoomHub(HubLimits limits)
    : limits_(limits),
      creations_(limits.roomsPerMinute, 0),
      failedJoins_(limits.failedJoinsPerMinute, limits.failedJoinCoolDownNanos) {}

Text RoomHub::ErrorMessage(std::string message) { return ErrorText(std::move(message)); }

// The sink is held weakly; if its connection is already gone, the message is silently not queued.
void RoomHub::Add(Outbox& out, const Member& to, Text text) {
  if (auto sink = to.sink.lock()) out.sends.emplace_back(std::move(sink), std::move(text));
}

// The message bucket starts full at `burst`. An empty address turns off every per-address limit
// below (room creations and failed-join cool down).
MemberId RoomHub::Connect(std::shared_ptr<Sink> sink, std::string address) {
  std::lock_guard lock(mu_);
  MemberId id = nextId_++;
  Member m;
  m.sink = sink;
  m.tokens = limits_.burst;
  m.address = std::move(address);
  m.bytes = TokenBucket(limits_.bytesPerSecond, limits_.byteBurst);
  members_.emplace(id, std::move(m));
  return id;
}

Outbox RoomHub::Handle(MemberId id, std::string_view text, std::int64_t nowNanos) {
  // Parsed before the lock: a large message costs its sender's thread, not everyone's.
  const bool tooDeep = !NestingWithin(text, limits_.maxNesting);
  nlohmann::json j;
  if (!tooDeep) j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);

  std::lock_guard lock(mu_);
  auto it = members_.find(id);
  if (it == members_.end()) return {};
  Member& m = it->second;

  // Token bucket: a connection that floods is dropped.
  if (m.lastRefill != 0 && nowNanos > m.lastRefill) {
    double elapsed = static_cast<double>(nowNanos - m.lastRefill) / 1e9;
    m.tokens = std::min(limits_.burst, m.tokens + elapsed * limits_.messagesPerSecond);
  }
  m.lastRefill = nowNanos;
  // The time of the first message this hub ever handled opens the window in which claims for lost
  // rooms are accepted.
  if (!firstMessage_) firstMessage_ = nowNanos;
  // With fewer than one token the sender is dropped and nothing is charged; the byte budget is
  // only checked once a token has been spent.
  if (m.tokens < 1) {
    Outbox out;
    out.dropSender = true;
    out.reason = "too many messages";
    return out;
  }
  m.tokens -= 1;
  // The byte budget is the sender's: whoever sends too much is dropped, not
  // the members whose queues it would fill.
  if (!m.bytes.Take(static_cast<double>(text.size()), nowNanos)) {
    Outbox out;
    out.dropSender = true;
    out.reason = "too much data";
    return out;
  }
  // A message that is too deep has already been charged against both budgets, so repeating it
  // still leads to a drop.
  if (tooDeep) {
    Outbox out;
    Add(out, m, ErrorText("message nested too deeply"));
    return out;
  }
  return handleLocked(id, m, j, nowNanos);
}

Outbox RoomHub::handleLocked(MemberId id, Member& m, const nlohmann::json& j, std::int64_t nowNanos) {
  Outbox out;
  // refuse queues an error for the sender and returns the Outbox as it stands, including anything
  // queued earlier, such as rooms removed by expiry.
  auto refuse = [&](std::string why) {
    Add(out, m, ErrorText(std::move(why)));
    return out;
  };

  if (j.is_discarded() || !j.is_object()) return refuse("invalid message");
  auto typeIt = j.find("type");
  if (typeIt == j.end() || !typeIt->is_string()) return refuse("missing type");
  const std::string& type = typeIt->get_ref<const std::string&>();

  if (type == "create" || type == "join") {
    // A member stays in its room until Disconnect; a second create or join on the same connection
    // is refused.
    if (!m.room.empty()) return refuse("already in a room");
    std::string nickname;
    if (!ReadOptionalString(j, "nickname", nickname)) return refuse("invalid nickname");
    if (nickname.size() > limits_.maxNickname) return refuse("nickname too long");

    // A room whose grace ended is gone before anyone can join it.
    expireLocked(out, nowNanos);
    if (type == "create") {
      // Room creations are counted per address; connections without an address are not limited.
      if (!m.address.empty() && !creations_.Take(m.address, nowNanos)) {
        return refuse("too many rooms, try again later");
      }
      std::string code = newRoomCodeLocked();
      Room& made = rooms_[code];
      made.members.push_back(id);
      // The creator's address is kept so that emptiedLocked can cap that address's empty rooms.
      made.creator = m.address;
      out.roomsChanged = true;
      m.room = code;
      m.peerId = NewPeerId();
      m.nickname = std::move(nickname);
      // The token is a second random id, kept apart from the public peer id, and only the member
      // itself receives it; presenting it later reclaims this place.
      m.token = NewPeerId();
      ServerMessage created;
      created.Type = "created";
      created.Room = code;
      created.PeerID = m.peerId;
      created.Token = m.token;
      if (iceServersFor_) created.IceServers = iceServersFor_(m.peerId);
      Add(out, m, MessageText(created));
      return out;
    }

    // An address that guessed too often is refused every join for a while,
    // a right guess included.
    if (!m.address.empty() && failedJoins_.CoolingDown(m.address, nowNanos)) {
      out.dropSender = true;
      out.reason = std::string(kTooManyAttempts);
      return out;
    }
    std::string code;
    auto roomIt = j.find("room");
    if (roomIt == j.end() || !roomIt->is_string()) return refuse("missing room");
    // Codes are upper-cased, so "abcd" and "ABCD" name the same room.
    code = UpperCase(roomIt->get<std::string>());
    std::string token, claimedId;
    if (!ReadOptionalString(j, "token", token) || !ReadOptionalString(j, "peer_id", claimedId)) {
      return refuse("invalid token");
    }
    auto room = rooms_.find(code);
    // An unknown but well-formed code is recreated as an empty room only if the request also
    // carries a well-formed token and peer id within the claim window.
    if (room == rooms_.end() && IsRoomCode(code) && IsHexId(token) && IsHexId(claimedId) &&
        claimsAcceptedLocked(nowNanos)) {
      // A room this server lost in a restart, named by one of its members.
      room = rooms_.try_emplace(code).first;
      out.roomsChanged = true;
    }
    // The failure is counted both for this connection and for the address; the error reply stays
    // queued even when the sender is dropped as well.
    if (room == rooms_.end()) {
      ++m.failedJoins;
      refuse("room not found");
      if (!m.address.empty()) failedJoins_.Take(m.address, nowNanos);
      if (m.failedJoins >= limits_.maxFailedJoins) {
        out.dropSender = true;
        out.reason = "too many failed joins";
      }
      return out;
    }
    std::optional<Placement> placed;
    // Placement runs before the full check, so a reconnect that replaces its own live connection
    // frees that slot first and is not refused as full.
    if (!token.empty()) placed = placeByTokenLocked(room->second, token, claimedId, nowNanos);
    if (room->second.members.size() >= limits_.maxMembers) return refuse("room is full");
    unmarkEmptyLocked(room->second);

    m.room = code;
    m.peerId = placed ? placed->peerId : NewPeerId();
    m.nickname = std::move(nickname);
    m.token = placed ? token : NewPeerId();
    // Only a silent replacement of a still-present member goes unannounced; the others keep their
    // connection to that peer id.
    const bool announce = !placed || placed->announce;
    ServerMessage joined;
    joined.Type = "joined";
    joined.PeerID = m.peerId;
    joined.Token = m.token;
    if (iceServersFor_) joined.IceServers = iceServersFor_(m.peerId);
    ServerMessage arrived;
    arrived.Type = "peer_joined";
    arrived.PeerID = m.peerId;
    arrived.Nickname = m.nickname;
    Text arrivedText = MessageText(arrived);
    // The peer list is built before the newcomer is appended, so it never lists the newcomer
    // itself.
    for (MemberId other : room->second.members) {
      const Member& o = members_.at(other);
      joined.Peers.push_back({o.peerId, o.nickname});
    }
    // The newcomer learns its id before anyone can offer to it.
    Add(out, m, MessageText(joined));
    if (announce) {
      // Existing members hear of the arrival only after the newcomer's joined message has been
      // queued.
      for (MemberId other : room->second.members) Add(out, members_.at(other), arrivedText);
    }
    room->second.members.push_back(id);
    return out;
  }

  if (type == "signal") {
    if (m.room.empty()) return refuse("not in a room");
    std::string to, sdp, ice;
    auto toIt = j.find("to");
    if (toIt == j.end() || !toIt->is_string() || toIt->get_ref<const std::string&>().empty()) {
      return refuse("missing to");
    }
    to = toIt->get<std::string>();
    if (!ReadOptionalString(j, "sdp", sdp) || !ReadOptionalString(j, "ice", ice)) return refuse("invalid signal");
    if (sdp.empty() && ice.empty()) return refuse("empty signal");
    // A member's room always exists: rooms are removed only once they are in the empty index, and
    // leaving clears m.room before a room can become empty.
    const Room& room = rooms_.at(m.room);
    const Member* target = nullptr;
    for (MemberId other : room.members) {
      // A member cannot signal itself; only other members of the same room are matched by peer id.
      if (other == id) continue;
      const Member& o = members_.at(other);
      if (o.peerId == to) {
        target = &o;
        break;
      }
    }
    if (!target) return refuse("peer not found");
    ServerMessage relayed;
    relayed.Type = "signal";
    relayed.From = m.peerId;
    relayed.SDP = std::move(sdp);
    relayed.ICE = std::move(ice);
    Add(out, *target, MessageText(relayed));
    return out;
  }

  if (type == "ice_servers") {
    // Fresh credentials for a member whose earlier ones are about to expire.
    if (m.room.empty()) return refuse("not in a room");
    ServerMessage fresh;
    fresh.Type = "ice_servers";
    if (iceServersFor_) fresh.IceServers = iceServersFor_(m.peerId);
    Add(out, m, MessageText(fresh));
    return out;
  }

  return refuse("unknown message type");
}

// leaveLocked needs the member entry, so the entry is erased only after leaving. An unknown id
// yields an empty Outbox.
Outbox RoomHub::Disconnect(MemberId id, std::int64_t nowNanos) {
  std::lock_guard lock(mu_);
  Outbox out;
  auto it = members_.find(id);
  if (it == members_.end()) return out;
  leaveLocked(id, it->second, out, nowNanos);
  members_.erase(it);
  return out;
}

Outbox RoomHub::Expire(std::int64_t nowNanos) {
  std::lock_guard lock(mu_);
  Outbox out;
  expireLocked(out, nowNanos);
  return out;
}

// Invalid codes and rooms already present are skipped. Each added room counts as emptied now, so
// the caps may evict it or older empty rooms again: with a cap of 2 empty rooms and 3 codes
// restored, the oldest is removed and 2 are returned.
std::size_t RoomHub::Restore(const std::vector<std::string>& codes, std::int64_t nowNanos) {
  std::lock_guard lock(mu_);
  Outbox ignored;
  std::vector<std::string> added;
  for (const auto& code : codes) {
    if (!IsRoomCode(code)) continue;
    auto [room, inserted] = rooms_.try_emplace(code);
    if (!inserted) continue;
    added.push_back(code);
    emptiedLocked(room, ignored, nowNanos);
  }
  // What the limit on empty rooms or a zero grace removed again does not count.
  return static_cast<std::size_t>(
      std::count_if(added.begin(), added.end(), [&](const std::string& c) { return rooms_.contains(c); }));
}

void RoomHub::emptiedLocked(std::unordered_map<std::string, Room>::iterator room, Outbox& out,
                            std::int64_t nowNanos) {
  // A zero grace or a zero cap on empty rooms removes the room at once instead of keeping it.
  if (limits_.emptyRoomGraceNanos <= 0 || limits_.maxEmptyRooms == 0) {
    removeLocked(room, out);
    return;
  }
  // The sequence number orders rooms that emptied at the same nanosecond by insertion, so every
  // key is unique.
  EmptyKey key{nowNanos, nextEmptySeq_++};
  room->second.emptySince = key;
  empty_.emplace(key, room->first);
  // The creator is copied because eviction below may erase this very room, which would leave a
  // reference dangling.
  const std::string creator = room->second.creator;
  if (!creator.empty()) {
    emptyByCreator_[creator].insert(key);
    for (;;) {
      // The creator's set is looked up again on every pass because removeLocked erases it once it
      // becomes empty. With a per-address cap of 2, a third empty room of one address evicts that
      // address's oldest.
      auto mine = emptyByCreator_.find(creator);
      if (mine == emptyByCreator_.end() || mine->second.size() <= limits_.maxEmptyRoomsPerAddress) break;
      removeLocked(rooms_.find(empty_.at(*mine->second.begin())), out);
    }
  }
  while (empty_.size() > limits_.maxEmptyRooms) removeLocked(rooms_.find(empty_.begin()->second), out);
}

void RoomHub::unmarkEmptyLocked(Room& room) {
  if (!room.emptySince) return;
  empty_.erase(*room.emptySince);
  if (!room.creator.empty()) {
    if (auto mine = emptyByCreator_.find(room.creator); mine != emptyByCreator_.end()) {
      mine->second.erase(*room.emptySince);
      if (mine->second.empty()) emptyByCreator_.erase(mine);
    }
  }
  room.emptySince.reset();
}

void RoomHub::expireLocked(Outbox& out, std::int64_t nowNanos) {
  // The index is ordered by emptying time, so the scan stops at the first room whose grace has not
  // yet run out; a room goes exactly when grace nanoseconds have passed.
  while (!empty_.empty() && nowNanos - empty_.begin()->first.first >= limits_.emptyRoomGraceNanos) {
    removeLocked(rooms_.find(empty_.begin()->second), out);
  }
}

void RoomHub::removeLocked(std::unordered_map<std::string, Room>::iterator room, Outbox& out) {
  // The room must leave both empty indexes before it is erased, or they would keep its code.
  unmarkEmptyLocked(room->second);
  rooms_.erase(room);
  out.roomsChanged = true;
}

bool RoomHub::claimsAcceptedLocked(std::int64_t nowNanos) const {
  // No claims are accepted before any message has arrived, when grace is zero, or once grace
  // nanoseconds have passed since the first message.
  return firstMessage_ && limits_.emptyRoomGraceNanos > 0 && nowNanos - *firstMessage_ < limits_.emptyRoomGraceNanos;
}

// A token that belongs to a member still in the room (its old connection not
// yet gone): the new connection takes its place silently, so the others keep
// their connection to it. A token of a departed member: its old peer id,
// announced again. A token the server never issued (it restarted): the
// claimed peer id, if it is well-formed and free, within the claim period.
std::optional<RoomHub::Placement> RoomHub::placeByTokenLocked(Room& room, const std::string& token,
                                                              const std::string& claimedId, std::int64_t nowNanos) {
  for (auto it = room.members.begin(); it != room.members.end(); ++it) {
    Member& old = members_.at(*it);
    if (old.token != token) continue;
    Placement p{old.peerId, false};
    // Clearing the old connection's room and token makes its later Disconnect leave nothing behind
    // and send no peer_left.
    old.room.clear();
    old.token.clear();
    room.members.erase(it);
    return p;
  }
  for (auto it = room.departed.begin(); it != room.departed.end(); ++it) {
    if (it->token != token) continue;
    Placement p{it->peerId, true};
    // A departed entry is used up on the first reconnect that presents its token.
    room.departed.erase(it);
    return p;
  }
  if (!IsHexId(token) || !IsHexId(claimedId) || !claimsAcceptedLocked(nowNanos)) return std::nullopt;
  // A claimed id already used by a member or by a departed member is refused, so two peers never
  // share an id.
  for (MemberId other : room.members) {
    if (members_.at(other).peerId == claimedId) return std::nullopt;
  }
  for (const auto& d : room.departed) {
    if (d.peerId == claimedId) return std::nullopt;
  }
  return Placement{claimedId, true};
}

void RoomHub::leaveLocked(MemberId id, Member& m, Outbox& out, std::int64_t nowNanos) {
  if (m.room.empty()) return;
  auto room = rooms_.find(m.room);
  m.room.clear();
  if (room == rooms_.end()) return;
  if (!m.token.empty()) {
    auto& departed = room->second.departed;
    // Only members that got a token are remembered; past kMaxDeparted the oldest is dropped, so
    // the 33rd departure forgets the first.
    departed.push_back({m.token, m.peerId});
    if (departed.size() > kMaxDeparted) departed.erase(departed.begin());
  }
  auto& list = room->second.members;
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
  // The last member leaving tells no one; the room goes into the empty-room handling instead.
  if (list.empty()) {
    emptiedLocked(room, out, nowNanos);
    return;
  }
  ServerMessage left;
  left.Type = "peer_left";
  left.PeerID = m.peerId;
  Text text = MessageText(left);
  for (MemberId other : list) Add(out, members_.at(other), text);
}

std::string RoomHub::newRoomCodeLocked() {
  // Codes are drawn until one is unused; this ends only while unused codes remain.
  for (;;) {
    std::string code = NewRoomCode();
    if (!rooms_.contains(code)) return code;
  }
}

std::size_t RoomHub::RoomCount() const {
  std::lock_guard lock(mu_);
  return rooms_.size();
}

std::size_t RoomHub::EmptyRoomCount() const {
  std::lock_guard lock(mu_);
  return empty_.size();
}

std::vector<std::string> RoomHub::RoomCodes() const {
  std::vector<std::string> codes;
  {
    std::lock_guard lock(mu_);
    codes.reserve(rooms_.size());
    for (const auto& [code, room] : rooms_) codes.push_back(code);
  }
  // Sorting happens after the lock is released, so other callers do not wait for it.
  std::sort(codes.begin(), codes.end());
  return codes;
}

std::int64_t RoomHub::SteadyNanos() {
  // A steady clock never jumps backwards, which the refill, grace and claim arithmetic rely on.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool RoomHub::InRoom(MemberId id) const {
  std::lock_guard lock(mu_);
  auto it = members_.find(id);
  return it != members_.end() && !it->second.room.empty();
}

std::size_t RoomHub::MemberCount(const std::string& room) const {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room);
  // An unknown room has zero members rather than being an error.
  return it == rooms_.end() ? 0 : it->second.members.size();
}

}  // namespace talvox::server

/*
 * Turns the signaling structs into compact JSON text and parses server text back into a
 * ServerMessage. Encoding builds an ordered_json so keys come out in insertion order, which is the
 * order the Encode bodies write them; empty strings and empty lists are skipped by PutIfSet.
 * Decoding parses without exceptions and reads each known string key through ReadString, where
 * absent or null means empty and any other non-string means an error. It then checks the "peers"
 * and "ice_servers" arrays entry by entry, and the first bad value ends decoding with its error.
 */
#include "engine/signaling/messages.h"

#include <nlohmann/json.hpp>

namespace talvox::signaling {
namespace {

using ordered_json = nlohmann::ordered_json;

// Empty strings are never written, so an empty field and an absent key look the same on the wire.
void PutIfSet(ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

std::string Dump(const ordered_json& j) {
  // Invalid UTF-8 in a field is replaced rather than thrown about.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads a string field; absent or null leaves `out` empty.
Status ReadString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A JSON null counts the same as a missing key and leaves `out` untouched.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(std::string("\"") + key + "\" is not a string");
  out = it->get_ref<const std::string&>();
  return {};
}

}  // namespace

std::string Encode(const CreateMessage& m) {
  ordered_json j;
  j["type"] = "create";
  PutIfSet(j, "nickname", m.Nickname);
  return Dump(j);
}

std::string Encode(const JoinMessage& m) {
  ordered_json j;
  j["type"] = "join";
  // "room" is written even when empty, unlike the optional keys below it.
  j["room"] = m.Room;
  PutIfSet(j, "nickname", m.Nickname);
  PutIfSet(j, "token", m.Token);
  PutIfSet(j, "peer_id", m.PeerID);
  return Dump(j);
}

std::string Encode(const SignalMessage& m) {
  ordered_json j;
  j["type"] = "signal";
  // "to" is always written; "sdp" and "ice" appear only when non-empty, so a message with neither
  // carries just type and to.
  j["to"] = m.To;
  PutIfSet(j, "sdp", m.SDP);
  PutIfSet(j, "ice", m.ICE);
  return Dump(j);
}

std::string Encode(const IceServersRequest&) {
  ordered_json j;
  j["type"] = "ice_servers";
  return Dump(j);
}

std::string NewSignalMessage(const std::string& to, const std::string& sdp, const std::string& ice) {
  return Encode(SignalMessage{to, sdp, ice});
}

std::string Encode(const ServerMessage& m) {
  ordered_json j;
  // "type" is optional here too, so a ServerMessage with every field empty adds no keys at all.
  PutIfSet(j, "type", m.Type);
  PutIfSet(j, "room", m.Room);
  PutIfSet(j, "peer_id", m.PeerID);
  PutIfSet(j, "from", m.From);
  PutIfSet(j, "sdp", m.SDP);
  PutIfSet(j, "ice", m.ICE);
  PutIfSet(j, "message", m.Message);
  PutIfSet(j, "nickname", m.Nickname);
  if (!m.Peers.empty()) {
    ordered_json peers = ordered_json::array();
    for (const auto& p : m.Peers) {
      ordered_json e;
      e["id"] = p.ID;
      PutIfSet(e, "nickname", p.Nickname);
      peers.push_back(std::move(e));
    }
    j["peers"] = std::move(peers);
  }
  PutIfSet(j, "token", m.Token);
  if (!m.IceServers.empty()) {
    ordered_json servers = ordered_json::array();
    for (const auto& s : m.IceServers) {
      ordered_json e;
      // "urls" is always written as an array, even for one URL, and as [] when the list is empty.
      e["urls"] = s.URLs;
      PutIfSet(e, "username", s.Username);
      PutIfSet(e, "credential", s.Credential);
      servers.push_back(std::move(e));
    }
    j["ice_servers"] = std::move(servers);
  }
  // With no keys added, `j` is still null and would print as null, so it becomes an empty object
  // and prints as {}.
  if (j.is_null()) j = ordered_json::object();
  return Dump(j);
}

Result<ServerMessage> DecodeServerMessage(std::string_view text) {
  // On bad syntax this returns a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("not JSON");
  if (!j.is_object()) return Fail("not a JSON object");

  ServerMessage m;
  struct Field {
    const char* key;
    std::string ServerMessage::*member;
  };
  // Pointers to members let one loop fill every plain string field; `m.*(f.member)` names the
  // field of this `m`.
  static constexpr Field kFields[] = {
      {"type", &ServerMessage::Type},     {"room", &ServerMessage::Room},
      {"peer_id", &ServerMessage::PeerID}, {"from", &ServerMessage::From},
      {"sdp", &ServerMessage::SDP},       {"ice", &ServerMessage::ICE},
      {"message", &ServerMessage::Message}, {"nickname", &ServerMessage::Nickname},
      {"token", &ServerMessage::Token},
  };
  for (const auto& f : kFields) {
    // The first field with a non-string value stops decoding and passes its error on.
    if (auto st = ReadString(j, f.key, m.*(f.member)); !st) return std::unexpected(st.error());
  }

  auto peers = j.find("peers");
  if (peers != j.end() && !peers->is_null()) {
    if (!peers->is_array()) return Fail("\"peers\" is not a list");
    for (const auto& e : *peers) {
      if (!e.is_object()) return Fail("a peer is not an object");
      PeerInfo p;
      // A peer without "id" is kept with an empty ID; only a non-string "id" fails.
      if (auto st = ReadString(e, "id", p.ID); !st) return std::unexpected(st.error());
      if (auto st = ReadString(e, "nickname", p.Nickname); !st) return std::unexpected(st.error());
      m.Peers.push_back(std::move(p));
    }
  }

  auto servers = j.find("ice_servers");
  if (servers != j.end() && !servers->is_null()) {
    if (!servers->is_array()) return Fail("\"ice_servers\" is not a list");
    for (const auto& e : *servers) {
      if (!e.is_object()) return Fail("an ICE server is not an object");
      IceServer s;
      auto urls = e.find("urls");
      // "urls" is the one required key in an ICE server entry; username and credential may be
      // absent.
      if (urls == e.end() || urls->is_null()) return Fail("an ICE server has no \"urls\"");
      // A lone string is accepted and stored as a one-URL list.
      if (urls->is_string()) {
        s.URLs.push_back(urls->get<std::string>());
      } else if (urls->is_array()) {
        for (const auto& u : *urls) {
          if (!u.is_string()) return Fail("an ICE server URL is not a string");
          s.URLs.push_back(u.get<std::string>());
        }
      } else {
        return Fail("\"urls\" is neither a string nor a list");
      }
      if (auto st = ReadString(e, "username", s.Username); !st) return std::unexpected(st.error());
      if (auto st = ReadString(e, "credential", s.Credential); !st) return std::unexpected(st.error());
      m.IceServers.push_back(std::move(s));
    }
  }
  return m;
}

}  // namespace talvox::signaling

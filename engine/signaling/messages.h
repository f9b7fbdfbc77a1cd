#pragma once

// The JSON messages spoken with the room server. Every message is one
// WebSocket text message holding one JSON object with a "type" key. Keys are
// written in a fixed order and empty strings (or empty lists) are left out.

#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace talvox::signaling {

// A member of a room as the server lists it.
struct PeerInfo {
  std::string ID;        // "id"
  std::string Nickname;  // "nickname"

  bool operator==(const PeerInfo&) const = default;
};

// One relay or address-discovery server the room server recommends, in the
// shape browsers use: "urls" (stun:, turn: or turns: URLs), and for TURN the
// "username" and "credential" to present.
struct IceServer {
  std::vector<std::string> URLs;  // "urls" (a single string is read as one URL)
  std::string Username;           // "username", omitted when empty
  std::string Credential;         // "credential", omitted when empty

  bool operator==(const IceServer&) const = default;
};

// Every message from the server, decoded into one record. A key the server
// leaves out leaves its field empty.
struct ServerMessage {
  std::string Type;             // "type"
  std::string Room;             // "room"
  std::string PeerID;           // "peer_id"
  std::string From;             // "from"
  std::string SDP;              // "sdp"
  std::string ICE;              // "ice"
  std::string Message;          // "message"
  std::string Nickname;         // "nickname"
  std::vector<PeerInfo> Peers;  // "peers"
  // "token": the member's secret session token, in "created" and "joined".
  // It is presented again with every rejoin so the server gives the member
  // back its peer id; servers that do not issue one leave it empty.
  std::string Token{};
  // "ice_servers": servers the room server hands its members in "created",
  // "joined" and "ice_servers"; empty when it has none to offer.
  std::vector<IceServer> IceServers{};

  bool operator==(const ServerMessage&) const = default;
};

// Client requests.
struct CreateMessage {
  std::string Nickname;  // omitted when empty
};

struct JoinMessage {
  std::string Room;
  std::string Nickname;  // omitted when empty
  // A rejoin: the session token and peer id the server handed out before
  // ("token", "peer_id"); both omitted when empty.
  std::string Token{};
  std::string PeerID{};
};

struct SignalMessage {
  std::string To;
  std::string SDP;  // omitted when empty
  std::string ICE;  // omitted when empty
};

// Asks for fresh ICE servers (TURN credentials expire); the server answers
// with an "ice_servers" message carrying the "ice_servers" key.
struct IceServersRequest {};

// JSON bytes of each request, keys in wire order.
std::string Encode(const CreateMessage& m);
std::string Encode(const JoinMessage& m);
std::string Encode(const SignalMessage& m);
std::string Encode(const IceServersRequest& m);

// The bytes of a "signal" request to `to` carrying `sdp` and/or `ice`.
std::string NewSignalMessage(const std::string& to, const std::string& sdp, const std::string& ice);

// JSON bytes of a server message, keys in field order, empty fields omitted.
// Used by the room server and by test servers.
std::string Encode(const ServerMessage& m);

// Decodes one server message. Unknown keys are ignored and absent keys (or
// null values) leave their field empty; text that is not a JSON object, or a
// listed key holding a value of the wrong kind, is an error.
Result<ServerMessage> DecodeServerMessage(std::string_view text);

}  // namespace talvox::signaling

#pragma once

// The room-server client: one WebSocket connection (ws:// or wss://) that
// sends "create", "join" and "signal" requests and delivers every server
// message, in arrival order, into a bounded queue. When the connection drops
// (or stays silent past the idle timeout) after a room was created or joined,
// the client redials with growing pauses until its retry budget is spent and
// rejoins the room with "join", presenting the session token the server gave
// it, so the server hands back the same peer id. The rejoin counts as done
// only when the server answers "joined"; a refusal ends the client.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/signaling/messages.h"

namespace talvox::signaling {

// The cancellation token that bounds every dial. The engine keeps a
// std::stop_source and passes its token; requesting stop aborts a dial in
// progress (and the waits between redials).
using CancelToken = std::stop_token;

// Capacity of a client's message queue.
inline constexpr std::size_t kMessageQueueCapacity = 32;

// A bounded, closable, blocking FIFO of server messages. Safe from any thread.
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity = kMessageQueueCapacity);

  // Waits until there is room, then appends and returns true. Returns false
  // without appending when the queue is closed or `cancel` is requested
  // before there is room.
  bool Push(ServerMessage m, std::stop_token cancel = {});

  // Waits for the next message. Returns nullopt once the queue is closed and
  // every message before the closing has been taken.
  std::optional<ServerMessage> Pop();

  // As Pop, but also returns nullopt when nothing arrives within `timeout`.
  std::optional<ServerMessage> PopFor(std::chrono::milliseconds timeout);

  // Takes a message if one is waiting.
  std::optional<ServerMessage> TryPop();

  // Closes the queue: waiting pushes fail, waiting pops drain what is left
  // and then return nullopt. Idempotent.
  void Close();

  bool Closed() const;

  // Waits until the queue is closed; false if `timeout` passes first.
  bool WaitClosedFor(std::chrono::milliseconds timeout) const;

  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  std::deque<ServerMessage> items_;
  bool closed_ = false;
};

// Pauses before the redials and the limits of an outage. The engine uses the
// defaults (1 s, doubling, capped at 10 s, for two minutes); tests shorten them.
struct RedialTiming {
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds maxDelay{10000};
  // How long an outage may last, from the drop until the server accepts the
  // rejoin; then the client gives up ("lost the room server").
  std::chrono::milliseconds budget{120000};
  // Longest wait for one dial (a server behind a black hole never answers).
  std::chrono::milliseconds dialTimeout{10000};
  // A connection on which nothing arrives for this long, although the client
  // pings it after half the time, counts as dropped. Zero: no limit.
  std::chrono::milliseconds idleTimeout{20000};
};

// Why a client stopped by itself (Client::EndReason).
inline constexpr const char* kLostServer = "lost the room server";
inline constexpr const char* kRoomGone = "the room no longer exists on the server";

class Client {
 public:
  // Hooks, called on the client's reading thread. Set them right after
  // NewClient returns and before the first request.
  std::function<void(int attempt)> OnReconnecting;  // attempt 1, 2, ... of one outage, before each pause
  std::function<void()> OnReconnected;  // the server accepted the rejoin ("joined"; queued after the call)

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the client and waits for its threads.
  ~Client();

  // Stores the nickname, marks the client as host and sends "create".
  Status CreateRoom(const std::string& nickname);
  // Stores room code and nickname, clears the host mark and sends "join".
  Status JoinRoom(const std::string& room, const std::string& nickname);
  // Sends NewSignalMessage(to, sdp, ice).
  Status Signal(const std::string& to, const std::string& sdp, const std::string& ice);
  // Sends Encode(IceServersRequest{}): fresh TURN credentials, please.
  Status RequestIceServers();

  // Closes the connection at once (no closing handshake). The reading thread
  // then stops and closes Messages, also when it is blocked in a read, a
  // full queue, a pause or a redial. A second call does nothing.
  Status Close();

  // Requested (stop_requested() true) once Close has been called.
  std::stop_token Done() const;

  // Every decodable server message in arrival order; closed when the client
  // stops reading for good.
  std::shared_ptr<MessageQueue> Messages() const;

  // The room to rejoin: set by JoinRoom and by every "created" message.
  std::string RoomCode() const;
  std::string Nickname() const;
  bool IsHost() const;
  // The session token and peer id of the last "created" or "joined".
  std::string Token() const;
  std::string PeerID() const;
  // Why the client stopped reading by itself (kLostServer, kRoomGone or
  // "the room server refused the rejoin: <message>"); empty while it runs
  // and after Close. Set before Messages is closed.
  std::string EndReason() const;

  struct Impl;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(CancelToken, const std::string&, RedialTiming);
  Client();
  std::shared_ptr<Impl> impl_;
};

// The server URLs of a comma-separated list, blanks around them removed.
std::vector<std::string> SplitServerUrls(const std::string& list);

// Dials `url` ("ws://host[:port]/path" or "wss://…") under `ctx` and starts
// reading. wss verifies the server's certificate against the system trust
// store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and its host name.
// Fails with "can't reach server: <reason>". `url` may list several servers
// separated by commas (instances sharing their rooms): they are tried in
// turn on connect and on every redial, each redial from the one after the
// server last used.
Result<std::shared_ptr<Client>> NewClient(CancelToken ctx, const std::string& url,
                                          RedialTiming timing = {});

}  // namespace talvox::signaling

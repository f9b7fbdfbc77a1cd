#pragma once

// A WebSocket server on 127.0.0.1 (free port) that answers each text message
// it receives with whatever its script returns: for the engine's failure
// paths that the real room server never takes (an unexpected first answer, a
// server that stays silent).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvox::testing {

class ScriptedServer {
 public:
  // Given one received message, the texts to send back (possibly none).
  using Script = std::function<std::vector<std::string>(const std::string& received)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();  // closes every connection
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "ws://127.0.0.1:<port>/ws"
  std::string URL() const;
  // Every text received so far, in order.
  std::vector<std::string> Received() const;
  // Connections accepted so far, and how many of them the client has closed.
  int Accepted() const;
  int ClosedByClient() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvox::testing

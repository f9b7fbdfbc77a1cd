#pragma once

// One blocking connection to Redis (hiredis), with the address parsed from a
// "redis://[:password@]host[:port][/db]" URL. Not thread-safe: one user at a
// time, except Interrupt, which any thread may call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

struct redisContext;

namespace talvox::server {

struct RedisAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  int db = 0;
  std::string password;  // never printed
  // "host:port/db", without the password: for messages.
  std::string Describe() const;
};

// Parses "redis://[[user]:password@]host[:port][/db]"; errors never quote the password.
Result<RedisAddress> ParseRedisUrl(std::string_view url);

// A reply, converted from hiredis' tree.
struct RedisReply {
  enum class Kind { Nil, Integer, String, Array };
  Kind kind = Kind::Nil;
  long long integer = 0;
  std::string str;  // String (also status replies)
  std::vector<RedisReply> elements;
};

class RedisConnection {
 public:
  // Connects, authenticates and selects the database, each step bounded by `timeout`.
  static Result<std::unique_ptr<RedisConnection>> Open(const RedisAddress& address,
                                                       std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and waits for its reply; an error reply is an error.
  Result<RedisReply> Run(const std::vector<std::string>& args);
  // Sends one command without reading a reply (for SUBSCRIBE).
  Status Send(const std::vector<std::string>& args);
  // Waits for the next reply or pushed message; no timeout.
  Result<RedisReply> Read();
  // Lifts the timeout of later reads (a subscriber waits without end).
  void WaitWithoutTimeout();
  // A transport error happened: the connection is of no further use.
  bool Broken() const { return broken_; }
  // Makes a blocked Read return with an error; safe from any thread.
  void Interrupt();

 private:
  explicit RedisConnection(redisContext* c) : c_(c) {}
  Result<RedisReply> failure();
  redisContext* c_;
  std::atomic<bool> broken_ = false;
};

}  // namespace talvox::server

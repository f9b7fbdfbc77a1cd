#pragma once

// Test support: a private redis-server on a free loopback port with its own
// data directory (append-only file on, written out when it stops, so a
// restart finds the data again).
// The destructor stops it (also when the test failed) and removes the directory.
//
//   auto redis = talvox::testing::TestRedis::Start();
//   ASSERT_TRUE(redis) << redis.error().Text();
//   TestServer::Start({"--redis", (*redis)->Url()});

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/error.h"

namespace talvox::testing {

class TestRedis {
 public:
  static Result<std::unique_ptr<TestRedis>> Start();
  ~TestRedis();
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Url() const;  // "redis://127.0.0.1:<port>/0"
  // Stops it cleanly (SIGTERM: the data is written) and waits.
  void Stop();
  // Starts it again on the same port and directory; waits until it answers.
  Status Restart();
  // Removes every key (between cases).
  Status Flush();

 private:
  TestRedis() = default;
  Status launch();
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace talvox::testing

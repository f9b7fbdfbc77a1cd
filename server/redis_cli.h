#pragma once

// The command-line options of talvox-server that share rooms through Redis.

#include <string>

#include "engine/error.h"
#include "server/redis_hub.h"

namespace CLI {
class App;
}

namespace talvox::server {

class RedisCli {
 public:
  // Adds --redis, --redis-password-file and --redis-heartbeat to `app`, filling `options`.
  RedisCli(CLI::App& app, RedisOptions& options);
  // After parsing: reads the password file (or TALVOX_SERVER_REDIS_PASSWORD).
  Status Finish();

 private:
  RedisOptions& options_;
  std::string passwordFile_;
};

}  // namespace talvox::server

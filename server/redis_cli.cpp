/*
 * Registers the Redis options on the shared CLI::App, binding --redis and --redis-heartbeat
 * straight into the caller's RedisOptions and keeping the password file name in a member. Finish
 * must run after parsing, because only then is the file name known; it fills the password from the
 * file or from the environment.
 */
#include "server/redis_cli.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace talvox::server {

// Only a reference to options is kept, so the RedisOptions must outlive both parsing and Finish.
RedisCli::RedisCli(CLI::App& app, RedisOptions& options) : options_(options) {
  app.add_option("--redis", options.url,
                 "Share rooms with other talvox-server instances through the Redis at this URL, "
                 "redis://[:password@]host:port/db (members of one room may then use different instances). "
                 "Redis must be reachable at start. Off when unset")
      ->envname("TALVOX_SERVER_REDIS");
  app.add_option("--redis-password-file", passwordFile_,
                 "File whose first line is the Redis password (replaces one in the URL); the environment "
                 "variable TALVOX_SERVER_REDIS_PASSWORD may hold it instead")
      ->envname("TALVOX_SERVER_REDIS_PASSWORD_FILE");
  app.add_option("--redis-heartbeat", options.heartbeatSeconds,
                 "Seconds after which the members of an instance that stopped without a goodbye (killed, cut "
                 "off) are removed from their rooms by the other instances (at most a third more)")
      ->envname("TALVOX_SERVER_REDIS_HEARTBEAT")
      ->check(CLI::Range(0.3, 3600.0));
}

Status RedisCli::Finish() {
  // The file wins over TALVOX_SERVER_REDIS_PASSWORD; an empty first line yields an empty password,
  // and an empty variable is ignored.
  if (!passwordFile_.empty()) {
    std::ifstream in(passwordFile_);
    if (!in) return Fail("--redis-password-file: cannot read " + passwordFile_);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    options_.password = line;
  } else if (const char* env = std::getenv("TALVOX_SERVER_REDIS_PASSWORD"); env && *env) {
    options_.password = env;
  }
  return {};
}

}  // namespace talvox::server

// talvox-server: the room server Talvox clients meet through. It hands out
// room codes and peer ids, announces arrivals and departures and relays
// session descriptions and ICE candidates between the members of a room.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <CLI/CLI.hpp>
#include <string>

#include "server/redis_cli.h"
#include "server/room_server.h"

int main(int argc, char** argv) {
  using talvox::server::ServerOptions;
  // The defaults of ServerOptions become the defaults shown by --help, so the values kept in
  // milliseconds or nanoseconds are first turned into the seconds the options take.
  ServerOptions o;
  // Milliseconds to seconds: an idle timeout of 30000 ms shows as 30.
  double idleSeconds = static_cast<double>(o.idleTimeout.count()) / 1000.0;
  double holdSeconds = static_cast<double>(o.silenceHold.count()) / 1000.0;
  // Parsed as unsigned so CLI::Range can check it; it is narrowed to the 16-bit field only after
  // parsing.
  unsigned port = o.port;
  // Nanoseconds to seconds: a grace of 1500000000 ns shows as 1.5.
  double graceSeconds = static_cast<double>(o.limits.emptyRoomGraceNanos) / 1e9;
  double joinSeconds = static_cast<double>(o.joinTimeout.count()) / 1000.0;
  double coolDownSeconds = static_cast<double>(o.limits.failedJoinCoolDownNanos) / 1e9;

  CLI::App app{
      "talvox-server: room server for Talvox voice chat.\n"
      "Serves WebSocket connections on the path /ws (wss:// with --tls-cert and --tls-key)\n"
      "and answers GET /healthz with \"ok\". Prints the port it listens on as the first\n"
      "line of standard output (useful with --port 0) and logs one line per connection\n"
      "event to standard error. Stops cleanly on SIGINT or SIGTERM.\n"
      "Every option can also be set through the environment variable shown."};
  // Makes every option below record its starting value, so --help shows the defaults taken from
  // ServerOptions.
  app.option_defaults()->always_capture_default();
  app.add_option("--address", o.address, "Address to listen on")->envname("TALVOX_SERVER_ADDRESS");
  app.add_option("--port", port, "Port to listen on; 0 picks a free port")
      ->envname("TALVOX_SERVER_PORT")
      ->check(CLI::Range(0u, 65535u));
  app.add_option("--max-members", o.limits.maxMembers, "Members per room")
      ->envname("TALVOX_SERVER_MAX_MEMBERS")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000}));
  app.add_option("--max-message", o.maxMessage, "Largest message in bytes; a larger one drops the connection")
      ->envname("TALVOX_SERVER_MAX_MESSAGE")
      ->check(CLI::Range(std::size_t{256}, std::size_t{16} << 20));
  // No range check: any size_t the parser accepts is taken.
  app.add_option("--max-nickname", o.limits.maxNickname, "Longest nickname in bytes")
      ->envname("TALVOX_SERVER_MAX_NICKNAME");
  app.add_option("--max-failed-joins", o.limits.maxFailedJoins,
                 "Joins of unknown rooms a connection may try before it is dropped")
      ->envname("TALVOX_SERVER_MAX_FAILED_JOINS")
      ->check(CLI::PositiveNumber);
  app.add_option("--rate", o.limits.messagesPerSecond, "Messages per second a connection may send on average")
      ->envname("TALVOX_SERVER_RATE")
      ->check(CLI::PositiveNumber);
  app.add_option("--burst", o.limits.burst, "Messages a connection may send at once; beyond rate and burst it is dropped")
      ->envname("TALVOX_SERVER_BURST")
      ->check(CLI::Range(1.0, 1e9));
  app.add_option("--byte-rate", o.limits.bytesPerSecond,
                 "Bytes per second a connection may send on average (relayed descriptions and candidates "
                 "included)")
      ->envname("TALVOX_SERVER_BYTE_RATE")
      ->check(CLI::Range(1.0, 1e12));
  app.add_option("--byte-burst", o.limits.byteBurst,
                 "Bytes a connection may send at once (at least --max-message); beyond byte rate and burst the "
                 "sender is told \"too much data\" and dropped, its receivers are untouched")
      ->envname("TALVOX_SERVER_BYTE_BURST")
      ->check(CLI::Range(1.0, 1e12));
  // No range check, so 0 passes through to the server, which gives it its own meaning.
  app.add_option("--max-connections", o.maxConnections,
                 "Connections held at once; more are closed at once. 0: the descriptor limit less 64")
      ->envname("TALVOX_SERVER_MAX_CONNECTIONS");
  app.add_option("--max-connections-per-address", o.maxConnectionsPerAddress,
                 "Connections held at once from one address (IPv6: one /64 network); more are closed at once")
      ->envname("TALVOX_SERVER_MAX_CONNECTIONS_PER_ADDRESS")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30));
  app.add_option("--join-timeout", joinSeconds,
                 "Seconds a connection has, from its accept, to create or join a room before it is dropped")
      ->envname("TALVOX_SERVER_JOIN_TIMEOUT")
      ->check(CLI::Range(0.1, 86400.0));
  app.add_option("--rooms-per-minute", o.limits.roomsPerMinute,
                 "Rooms one address may create a minute (as many at once); more are refused with "
                 "\"too many rooms, try again later\"")
      ->envname("TALVOX_SERVER_ROOMS_PER_MINUTE")
      ->check(CLI::Range(0.01, 1e9));
  app.add_option("--failed-joins-per-minute", o.limits.failedJoinsPerMinute,
                 "Joins of unknown rooms one address may try a minute across its connections (as many at "
                 "once); then every join from it is refused with \"too many attempts, try again later\" for "
                 "the cool-down")
      ->envname("TALVOX_SERVER_FAILED_JOINS_PER_MINUTE")
      ->check(CLI::Range(0.01, 1e9));
  app.add_option("--failed-join-cool-down", coolDownSeconds,
                 "Seconds an address that used up its failed joins is refused any join")
      ->envname("TALVOX_SERVER_FAILED_JOIN_COOL_DOWN")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--max-empty-rooms", o.limits.maxEmptyRooms,
                 "Empty rooms kept for their grace at most; beyond it the one empty longest goes first")
      ->envname("TALVOX_SERVER_MAX_EMPTY_ROOMS");
  app.add_option("--max-empty-rooms-per-address", o.limits.maxEmptyRoomsPerAddress,
                 "Empty rooms kept per address that created them; beyond it that address's room empty "
                 "longest goes first, so no address can push out the rooms of others")
      ->envname("TALVOX_SERVER_MAX_EMPTY_ROOMS_PER_ADDRESS");
  app.add_option("--idle-timeout", idleSeconds,
                 "Seconds of silence after which a connection is dropped; it is pinged at half of it")
      ->envname("TALVOX_SERVER_IDLE_TIMEOUT")
      ->check(CLI::Range(0.2, 3600.0));
  app.add_option("--silence-hold", holdSeconds,
                 "Seconds a member whose connection went silent keeps its place before the others are told "
                 "it left, so one that stalled comes back unnoticed; a closed connection leaves at once; "
                 "0: silent ones too")
      ->envname("TALVOX_SERVER_SILENCE_HOLD")
      ->check(CLI::Range(0.0, 3600.0));
  app.add_option("--empty-room-grace", graceSeconds,
                 "Seconds an emptied room stays joinable with its code, so members who all lost their "
                 "connection (or a restarted server) find it again; 0 removes it at once (see --max-empty-rooms)")
      ->envname("TALVOX_SERVER_EMPTY_ROOM_GRACE")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option("--state-file", o.stateFile,
                 "Keep the room codes in this file (written with mode 0600, replaced atomically) and load "
                 "them at start, so rooms survive a restart; loaded rooms start empty with the grace period. "
                 "A missing file is fine; an unreadable or malformed one is reported and the server starts "
                 "with no rooms. Off when unset")
      ->envname("TALVOX_SERVER_STATE_FILE");
  app.add_option("--threads", o.threads, "Worker threads")
      ->envname("TALVOX_SERVER_THREADS")
      ->check(CLI::Range(1, 64));
  app.add_option("--tls-cert", o.tlsCert, "PEM certificate chain file; serve wss:// (needs --tls-key)")
      ->envname("TALVOX_SERVER_TLS_CERT");
  app.add_option("--tls-key", o.tlsKey, "PEM private key file for --tls-cert")->envname("TALVOX_SERVER_TLS_KEY");
  // With the delimiter, both repeated flags and one comma-separated value, from the command line
  // or the environment, end up as separate list entries.
  app.add_option("--stun-url", o.ice.stunUrls,
                 "STUN server handed to members with \"created\" and \"joined\" (stun:HOST:PORT); repeatable "
                 "or comma-separated")
      ->envname("TALVOX_SERVER_STUN_URL")
      ->delimiter(',');
  app.add_option("--turn-url", o.ice.turnUrls,
                 "TURN server handed to members with credentials of their own (turn:HOST:PORT?transport=udp, "
                 "turns:...); repeatable or comma-separated; needs the secret it shares with the TURN server")
      ->envname("TALVOX_SERVER_TURN_URL")
      ->delimiter(',');
  // Kept outside ServerOptions: only the secret read from this file goes into the options, after
  // parsing.
  std::string secretFile;
  app.add_option("--turn-secret-file", secretFile,
                 "File holding the secret shared with the TURN server (coturn: static-auth-secret with "
                 "use-auth-secret), one line. Alternatively the environment variable TALVOX_SERVER_TURN_SECRET "
                 "holds the secret itself; it is never taken from the command line")
      ->envname("TALVOX_SERVER_TURN_SECRET_FILE");
  app.add_option("--turn-ttl", o.ice.turnTtlSeconds,
                 "Seconds an issued TURN credential stays valid; members ask for fresh ones halfway to the "
                 "expiry. Choose it longer than calls last: a relay already set up keeps the credential it "
                 "was made with")
      ->envname("TALVOX_SERVER_TURN_TTL")
      ->check(CLI::Range(std::int64_t{2}, std::int64_t{7} * 86400));

  // Registers the Redis options on the same app, so it must be made before parse; its Finish runs
  // after parse.
  talvox::server::RedisCli redis(app, o.redis);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Prints the help text or the parse error and returns the matching exit status, which is zero
    // for --help.
    return app.exit(e);
  }
  // The Range check on --port keeps the value within 0 to 65535, so the narrowing keeps it whole.
  o.port = static_cast<std::uint16_t>(port);
  // The TURN secret comes from a file or the environment, never from an
  // argument (those are visible to every user of the machine).
  const char* secretEnv = std::getenv("TALVOX_SERVER_TURN_SECRET");
  // An empty variable does not count as a second source, so it may coexist with
  // --turn-secret-file.
  if (secretEnv && *secretEnv && !secretFile.empty()) {
    std::fprintf(stderr, "Error: the TURN secret comes from --turn-secret-file or TALVOX_SERVER_TURN_SECRET, not both\n");
    return 1;
  }
  if (!secretFile.empty()) {
    // Only the file's contents go into the options; a file that cannot be read stops the start
    // with its error.
    auto secret = talvox::server::ReadSecretFile(secretFile);
    if (!secret) {
      std::fprintf(stderr, "Error: %s\n", secret.error().Text().c_str());
      return 1;
    }
    o.ice.turnSecret = std::move(*secret);
  } else if (secretEnv) {
    o.ice.turnSecret = secretEnv;
  }
  // Seconds back to the units the options keep; the cast truncates, so 0.2505 s of idle timeout
  // becomes 250 ms.
  o.idleTimeout = std::chrono::milliseconds(static_cast<long long>(idleSeconds * 1000.0));
  o.silenceHold = std::chrono::milliseconds(static_cast<long long>(holdSeconds * 1000.0));
  // Seconds to nanoseconds: a grace of 2.5 s becomes 2500000000 ns.
  o.limits.emptyRoomGraceNanos = static_cast<std::int64_t>(graceSeconds * 1e9);
  o.joinTimeout = std::chrono::milliseconds(static_cast<long long>(joinSeconds * 1000.0));
  o.limits.failedJoinCoolDownNanos = static_cast<std::int64_t>(coolDownSeconds * 1e9);

  // Must run after parsing and before the server is made, since the password it fills is read from
  // o.redis by RoomServer::New.
  if (auto ok = redis.Finish(); !ok) {
    std::fprintf(stderr, "Error: %s\n", ok.error().Text().c_str());
    return 1;
  }
  // Writing to a socket whose peer is gone then fails with an error the server can handle instead
  // of ending the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  auto server = talvox::server::RoomServer::New(o);
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().Text().c_str());
    return 1;
  }
  // The port actually bound, which differs from o.port when it was 0; flushed at once because
  // stdout is block-buffered when it goes to a pipe, and a reader waits for this line.
  std::printf("%u\n", static_cast<unsigned>((*server)->Port()));
  std::fflush(stdout);
  std::fprintf(stderr, "talvox-server: listening on %s port %u%s\n", o.address.c_str(),
               static_cast<unsigned>((*server)->Port()), o.tlsCert.empty() ? "" : " (TLS)");
  (*server)->Run(/*handleSignals=*/true);
  std::fprintf(stderr, "talvox-server: stopped\n");
  return 0;
}

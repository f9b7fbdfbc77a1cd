#include "server/redis_connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>

namespace talvox::server {
namespace {

// True only when the whole string is a number: "", "12x" and a value too big for out all fail.
bool Number(std::string_view s, auto& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Status and error replies both become String; Read tells an error apart by the hiredis type. Nil
// and any other type keep the default Kind::Nil, and arrays are converted element by element,
// recursively.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.kind = RedisReply::Kind::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::Array;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      break;
  }
  return out;
}

timeval ToTimeval(std::chrono::milliseconds t) {
  // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}.
  return timeval{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
}

}  // namespace

std::string RedisAddress::Describe() const { return host + ":" + std::to_string(port) + "/" + std::to_string(db); }

Result<RedisAddress> ParseRedisUrl(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return Fail("Redis address must start with redis://");
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // "user:password" or ":password" or "password"; only the password is used.
    auto colon = credentials.find(':');
    // "user:pw", ":pw" and "pw" all give the password "pw".
    a.password = std::string(colon == std::string_view::npos ? credentials : credentials.substr(colon + 1));
  }
  std::string_view hostPort = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hostPort = rest.substr(0, slash);
    std::string_view db = rest.substr(slash + 1);
    // A slash with nothing after it keeps database 0; "-1" or "x" is refused.
    if (!db.empty() && (!Number(db, a.db) || a.db < 0)) return Fail("bad Redis database \"" + std::string(db) + "\"");
  }
  std::string_view host = hostPort, port;
  // "[::1]:6380" gives host "::1" and port "6380"; "[::1]" alone keeps the default port.
  if (hostPort.starts_with('[')) {  // [IPv6]:port
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return Fail("bad Redis host");
    host = hostPort.substr(1, close - 1);
    if (close + 1 < hostPort.size()) {
      if (hostPort[close + 1] != ':') return Fail("bad Redis host");
      port = hostPort.substr(close + 2);
    }
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  // "host:" with nothing after the colon is refused, because Number fails on an empty string; port
  // 0 and values above 65535 are refused too.
  if (!port.empty() || hostPort.ends_with(':')) {
    if (!Number(port, a.port) || a.port == 0) return Fail("bad Redis port \"" + std::string(port) + "\"");
  }
  if (host.empty()) return Fail("Redis address has no host");
  a.host = std::string(host);
  return a;
}

Result<std::unique_ptr<RedisConnection>> RedisConnection::Open(const RedisAddress& address,
                                                               std::chrono::milliseconds timeout) {
  timeval tv = ToTimeval(timeout);
  redisContext* c = redisConnectWithTimeout(address.host.c_str(), address.port, tv);
  // hiredis returns no context only when it could not allocate one.
  if (c == nullptr) return Fail("connecting to Redis at " + address.Describe() + ": out of memory");
  if (c->err) {
    std::string why = c->errstr;
    redisFree(c);
    return Fail("connecting to Redis at " + address.Describe() + ": " + why);
  }
  // The same bound then applies to every later read and write, AUTH and SELECT included.
  redisSetTimeout(c, tv);
  // From here the unique_ptr owns the context, so any early return below frees it through the
  // destructor.
  std::unique_ptr<RedisConnection> conn(new RedisConnection(c));
  if (!address.password.empty()) {
    if (auto r = conn->Run({"AUTH", address.password}); !r) {
      return FailWrap("authenticating to Redis at " + address.Describe(), r.error());
    }
  }
  if (address.db != 0) {
    if (auto r = conn->Run({"SELECT", std::to_string(address.db)}); !r) {
      return FailWrap("selecting Redis database " + std::to_string(address.db), r.error());
    }
  }
  return conn;
}

RedisConnection::~RedisConnection() { redisFree(c_); }

// Marks the connection unusable; hiredis' message is used when it has one, and "connection lost"
// otherwise.
Result<RedisReply> RedisConnection::failure() {
  broken_ = true;
  return Fail(c_->err ? std::string(c_->errstr[0] ? c_->errstr : "connection lost") : "connection lost");
}

Status RedisConnection::Send(const std::vector<std::string>& args) {
  if (broken_) return Fail("connection lost");
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // Appending only fills hiredis' output buffer; the loop below writes it to the socket until done
  // is set, with each write bounded by the timeout.
  if (redisAppendCommandArgv(c_, static_cast<int>(args.size()), argv.data(), lens.data()) != REDIS_OK) {
    return std::unexpected(failure().error());
  }
  int done = 0;
  while (!done) {
    if (redisBufferWrite(c_, &done) != REDIS_OK) return std::unexpected(failure().error());
  }
  return {};
}

Result<RedisReply> RedisConnection::Read() {
  if (broken_) return Fail("connection lost");
  void* raw = nullptr;
  // A missing reply with an OK status is also treated as a lost connection.
  if (redisGetReply(c_, &raw) != REDIS_OK || raw == nullptr) return failure();
  auto* r = static_cast<redisReply*>(raw);
  RedisReply out = Convert(r);
  bool error = r->type == REDIS_REPLY_ERROR;
  freeReplyObject(r);
  // An error reply leaves the connection usable: the transport worked, so broken_ stays false and
  // only this command fails, with Redis' message.
  if (error) return Fail(out.str);
  return out;
}

Result<RedisReply> RedisConnection::Run(const std::vector<std::string>& args) {
  if (auto sent = Send(args); !sent) return std::unexpected(sent.error());
  return Read();
}

// A zero timeval removes the bound on later reads.
void RedisConnection::WaitWithoutTimeout() { redisSetTimeout(c_, timeval{0, 0}); }

void RedisConnection::Interrupt() {
  // Shutting the socket makes a read blocked in another thread return, and that read then marks
  // the connection broken; with no socket (fd below 0) nothing is done.
  if (c_->fd >= 0) ::shutdown(c_->fd, SHUT_RDWR);
}

}  // namespace talvox::server

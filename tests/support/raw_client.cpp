/*
 * Drives a hand-made WebSocket client over one blocking TCP socket. The constructor connects,
 * Write sends bytes, and fill is the only reader: it appends to in_, which Upgrade, Next, Http and
 * EndedWithin each parse or drain. Bytes one call leaves in in_ stay there for the next call, so
 * frames that arrive in the same read as the upgrade reply are kept. Once fill sees the end of the
 * stream it sets ended_, and every later fill returns false at once.
 */
#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvox::testing {

RawClient::RawClient(std::uint16_t port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // inet_pton returns 1 only for a numeric dotted address, so a host name fails here.
  if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawClient::~RawClient() { Close(); }

void RawClient::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE in the test process.
bool RawClient::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (fd_ < 0 || ended_) return false;
    // May be negative when the deadline has already passed; the clamp below handles that.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A deadline already passed still looks once, without waiting.
    int r = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is a timeout. It returns false without setting ended_, so the connection still counts
    // as open.
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Both an orderly end (0) and a read error such as a reset count as the end of the connection.
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    // Returns after one read even if the data is incomplete; callers loop until their own
    // condition holds.
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

bool RawClient::Upgrade(std::chrono::milliseconds limit) {
  if (!Write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end;
  // The reply headers may arrive over several reads, so this keeps filling until the blank line
  // appears.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return false;
  }
  // Only the status line is checked; the other reply headers are not examined.
  bool ok = in_.starts_with("HTTP/1.1 101");
  // Removes the status line and headers but keeps anything after them, such as frames the server
  // sent right away.
  in_.erase(0, end + 4);
  return ok;
}

bool RawClient::SendText(const std::string& payload) {
  std::string f;
  // 0x81 is FIN plus opcode 1, a complete text message.
  f.push_back(static_cast<char>(0x81));
  // Payload length encoding: below 126 it goes in the second byte; below 65536 the marker 126 is
  // followed by 16 bits; otherwise 127 is followed by 64 bits, big-endian. Example: a 300-byte
  // payload gives 0xFE, 0x01, 0x2C.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  f.append(4, '\0');  // mask key 0: the payload goes as is
  f += payload;
  return Write(f);
}

// Reads a frame header out of in_ but consumes nothing until the whole frame is buffered. The
// header is taken to have no mask key after the length, as for frames sent by a server.
std::optional<RawClient::Frame> RawClient::Next(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (in_.size() >= 2) {
      auto b = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
      std::size_t len = b(1) & 0x7f, head = 2;
      bool complete = true;
      // Example: bytes 0x7E 0x01 0x00 give a 256-byte payload starting at offset 4.
      if (len == 126) {
        complete = in_.size() >= 4;
        if (complete) len = (std::size_t{b(2)} << 8) | b(3);
        head = 4;
      } else if (len == 127) {
        complete = in_.size() >= 10;
        if (complete) {
          len = 0;
          for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
        }
        head = 10;
      }
      // When the frame is still incomplete, control falls through to fill and the header is parsed
      // again next time.
      if (complete && in_.size() >= head + len) {
        const bool fin = (b(0) & 0x80) != 0;
        const int opcode = b(0) & 0x0f;
        std::string payload = in_.substr(head, len);
        in_.erase(0, head + len);
        // Long messages come in fragments: a first frame, continuations (opcode 0), the last with FIN.
        if (opcode == 0 || (opcode < 8 && !fin)) {
          // Continuation frames keep the opcode of the first fragment. A control frame (opcode 8
          // or above) can arrive between fragments; it is returned on its own and leaves partial_
          // untouched.
          if (opcode != 0) partialOpcode_ = opcode;
          partial_ += payload;
          if (!fin) continue;
          Frame f;
          f.opcode = partialOpcode_;
          f.payload.swap(partial_);
          return f;
        }
        Frame f;
        f.opcode = opcode;
        f.payload = std::move(payload);
        // The close code is big-endian: payload bytes 0x03 0xE8 give 1000.
        if (f.opcode == 8 && f.payload.size() >= 2) {
          f.closeCode = (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
          f.payload.erase(0, 2);
        }
        return f;
      }
    }
    // Any frame already complete in in_ was returned above, so nullopt here means a timeout or the
    // end of the connection with nothing whole left.
    if (!fill(deadline)) return std::nullopt;
  }
}

RawClient::Ending RawClient::ReadToEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  Ending e;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each Next gets only the time left, clamped to zero, so the whole call stays within `limit`.
    // Frames other than text and close, pings included, are dropped without an answer.
    auto f = Next(std::max(left, std::chrono::milliseconds(0)));
    if (!f) break;
    if (f->opcode == 1) e.texts.push_back(f->payload);
    if (f->opcode == 8) {
      e.close = f;
      // Answer as a client does (masked, key 0, echoing the code), so the
      // closing handshake completes; then the server ends the connection.
      std::string reply = {static_cast<char>(0x88), static_cast<char>(0x82), 0, 0, 0, 0,
                           static_cast<char>(f->closeCode >> 8), static_cast<char>(f->closeCode & 0xff)};
      Write(reply);
      EndedWithin(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                               deadline - std::chrono::steady_clock::now()),
                           std::chrono::milliseconds(0)));
      break;
    }
  }
  // This is true only if fill saw the end of the stream, whether before the close frame or after
  // answering it.
  e.ended = ended_;
  return e;
}

std::string RawClient::Http(const std::string& request, const std::string& stop, std::chrono::milliseconds limit) {
  // Returns empty when the request could not be written. After a timeout it returns whatever
  // arrived so far.
  if (!Write(request)) return {};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_.find(stop) == std::string::npos && fill(deadline)) {
  }
  std::string got;
  // Swapping hands over and clears in_, so bytes after `stop` are returned too rather than kept
  // for later calls.
  got.swap(in_);
  return got;
}

bool RawClient::EndedWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) in_.clear();
  return ended_;
}

}  // namespace talvox::testing

#include "engine/signaling/client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

namespace talvox::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Largest server message we accept; a real one is a few kilobytes.
constexpr std::size_t kMaxServerMessage = 1 << 20;

struct Url {
  bool secure = false;
  std::string host;        // without brackets
  std::string port;        // numeric
  std::string hostHeader;  // as sent in "Host"
  std::string target;      // path and query
};

}  // namespace

std::vector<std::string> SplitServerUrls(const std::string& list) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = list.find(',', from);
    std::string one = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const auto first = one.find_first_not_of(" \t");
    const auto last = one.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(one.substr(first, last - first + 1));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

namespace {

Result<Url> ParseUrl(const std::string& text) {
  Url u;
  std::string rest;
  auto lower = text.substr(0, std::min<std::size_t>(text.size(), 6));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.starts_with("wss://")) {
    u.secure = true;
    rest = text.substr(6);
  } else if (lower.starts_with("ws://")) {
    rest = text.substr(5);
  } else {
    return Fail("unsupported URL \"" + text + "\" (want ws:// or wss://)");
  }
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  if (authority.find('@') != std::string::npos) return Fail("URL with user information is not supported");

  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return Fail("malformed URL host");
    u.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("malformed URL host");
      portText = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail("URL without host");
  if (portText.empty()) {
    u.port = u.secure ? "443" : "80";
  } else {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return Fail("bad port in URL");
    }
    u.port = std::to_string(port);
  }
  bool v6 = u.host.find(':') != std::string::npos;
  u.hostHeader = (v6 ? "[" + u.host + "]" : u.host);
  if (!portText.empty()) u.hostHeader += ":" + u.port;
  u.target = target;
  return u;
}

bool IsAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One WebSocket connection. Every operation on the stream runs on the
// client's I/O thread; the blocking wrappers below wait for it and must never
// be called on that thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  // Connects, performs TLS (wss) and the WebSocket handshake. Completion runs on the I/O thread.
  virtual void AsyncDial(const Url& url, std::function<void(Status)> done) = 0;
  virtual void AsyncRead(std::function<void(Result<std::string>)> done) = 0;
  virtual void AsyncWrite(std::string text, std::function<void(Status)> done) = 0;
  // Closes the socket at once, without a closing handshake; aborts whatever is pending.
  virtual Status ShutdownNow() = 0;

  explicit Conn(asio::io_context& ioc) : ioc_(ioc) {}

  Result<std::string> Read() {
    auto p = std::make_shared<std::promise<Result<std::string>>>();
    auto f = p->get_future();
    asio::post(ioc_, [self = shared_from_this(), p] {
      self->AsyncRead([p](Result<std::string> r) { p->set_value(std::move(r)); });
    });
    return f.get();
  }

  Status Write(std::string text) {
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    asio::post(ioc_, [self = shared_from_this(), p, t = std::move(text)]() mutable {
      self->AsyncWrite(std::move(t), [p](Status s) { p->set_value(std::move(s)); });
    });
    return f.get();
  }

  Status Shutdown() {
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    asio::post(ioc_, [self = shared_from_this(), p] { p->set_value(self->ShutdownNow()); });
    return f.get();
  }

 protected:
  asio::io_context& ioc_;
};

template <bool Secure>
class ConnImpl final : public Conn {
  using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Stream = websocket::stream<Next>;

 public:
  ConnImpl(asio::io_context& ioc, asio::ssl::context* tls, std::chrono::milliseconds idle)
      : Conn(ioc), resolver_(ioc), idle_(idle) {
    if constexpr (Secure) {
      ws_.emplace(ioc, *tls);
    } else {
      (void)tls;
      ws_.emplace(ioc);
    }
    ws_->read_message_max(kMaxServerMessage);
    ws_->text(true);
  }

  void AsyncDial(const Url& url, std::function<void(Status)> done) override {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    url_ = url;
    dialDone_ = std::move(done);
    if (shut_) return finishDial("canceled");
    resolver_.async_resolve(url_.host, url_.port,
                            [self](error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->finishDial(self->shut_ ? "canceled" : ec.message());
                              self->onResolved(results);
                            });
  }

  void AsyncRead(std::function<void(Result<std::string>)> done) override {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    if (shut_) return done(Fail("connection closed"));
    ws_->async_read(buffer_, [self, done = std::move(done)](error_code ec, std::size_t) {
      if (ec) return done(Fail(ec.message()));
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      done(std::move(text));
    });
  }

  void AsyncWrite(std::string text, std::function<void(Status)> done) override {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    if (shut_) return done(Fail("connection closed"));
    auto owned = std::make_shared<std::string>(std::move(text));
    ws_->async_write(asio::buffer(*owned), [self, owned, done = std::move(done)](error_code ec, std::size_t) {
      if (ec) return done(Fail(ec.message()));
      done(Status{});
    });
  }

  Status ShutdownNow() override {
    shut_ = true;
    resolver_.cancel();
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    if (!sock.is_open()) return {};
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (ec) return Fail(ec.message());
    return {};
  }

 private:
  void finishDial(const std::string& failure) {
    auto done = std::move(dialDone_);
    dialDone_ = nullptr;
    if (!done) return;
    if (failure.empty()) {
      done(Status{});
    } else {
      done(Fail(failure));
    }
  }

  void onResolved(const tcp::resolver::results_type& results) {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    if (shut_) return finishDial("canceled");
    beast::get_lowest_layer(*ws_).async_connect(results, [self](error_code ec, const tcp::endpoint&) {
      if (ec) return self->finishDial(self->shut_ ? "canceled" : ec.message());
      self->onConnected();
    });
  }

  void onConnected() {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    if (shut_) return finishDial("canceled");
    beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true));
    if constexpr (Secure) {
      SSL* ssl = ws_->next_layer().native_handle();
      // SNI carries host names only, never address literals.
      if (!IsAddress(url_.host) && !SSL_set_tlsext_host_name(ssl, url_.host.c_str())) {
        return finishDial("setting the TLS server name failed");
      }
      // OpenSSL checks the name itself, so a mismatch shows in the verify
      // result like any other reason to refuse the certificate.
      const bool named = IsAddress(url_.host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url_.host.c_str()) == 1
                                              : SSL_set1_host(ssl, url_.host.c_str()) == 1;
      if (!named) return finishDial("setting the TLS server name failed");
      ws_->next_layer().set_verify_mode(asio::ssl::verify_peer);
      ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [self](error_code ec) {
        if (ec) return self->finishDial(self->shut_ ? "canceled" : self->handshakeFailure(ec));
        self->onSecured();
      });
    } else {
      onSecured();
    }
  }

  // Why the TLS handshake failed, in words a user can act on: the
  // certificate is for another name, or nobody here trusts it (with
  // OpenSSL's reason), or the handshake itself failed (not TLS at all, no
  // common protocol).
  std::string handshakeFailure(const error_code& ec) {
    const long verify = SSL_get_verify_result(ws_->next_layer().native_handle());
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return "the server's certificate is not for " + url_.host;
    }
    if (verify != X509_V_OK) {
      return std::string("the server's certificate is not trusted (") + X509_verify_cert_error_string(verify) + ")";
    }
    return "TLS handshake failed: " + ec.message();
  }

  void onSecured() {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    if (shut_) return finishDial("canceled");
    ws_->async_handshake(url_.hostHeader, url_.target, [self](error_code ec) {
      if (ec) return self->finishDial(self->shut_ ? "canceled" : ec.message());
      // From here the stream pings a quiet server and gives up on a silent one.
      if (self->idle_.count() > 0) {
        beast::get_lowest_layer(*self->ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(5);
        t.idle_timeout = self->idle_;
        t.keep_alive_pings = true;
        self->ws_->set_option(t);
      }
      self->finishDial("");
    });
  }

  tcp::resolver resolver_;
  std::optional<Stream> ws_;
  beast::flat_buffer buffer_;
  Url url_;
  std::function<void(Status)> dialDone_;
  const std::chrono::milliseconds idle_;
  bool shut_ = false;  // I/O thread only
};

}  // namespace

struct Client::Impl {
  // Declared first so it outlives every stream the I/O context may still hold.
  std::optional<asio::ssl::context> tls;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread ioThread;

  // The servers to try, in turn; `current` is the one dialled last
  // (reading thread, or NewClient before it starts).
  std::vector<Url> urls;
  std::size_t current = 0;
  CancelToken ctx;
  RedialTiming timing;
  std::shared_ptr<MessageQueue> messages = std::make_shared<MessageQueue>(kMessageQueueCapacity);
  std::stop_source done;

  // Serialises writes to the connection, its replacement and Close.
  std::mutex mu;
  // Guards the pointer alone, so Close can reach a connection while a write holds `mu`.
  std::mutex connPtrMu;
  // Replaced only on the reading thread, under both locks; read there without a lock.
  std::shared_ptr<Conn> conn;

  mutable std::mutex stateMu;
  std::string roomCode;
  std::string nickname;
  bool isHost = false;
  std::string token;   // from "created"/"joined"
  std::string peerId;  // from "created"/"joined"
  std::string endReason;

  // The outage in progress (reading thread only): its deadline, the attempts
  // so far, and whether a rejoin waits for the server's answer.
  std::optional<std::chrono::steady_clock::time_point> outageDeadline;
  int attempts = 0;
  bool rejoinPending = false;

  std::weak_ptr<Client> owner;  // for the hooks
  std::thread reader;

  ~Impl() {
    work.reset();
    ioc.stop();
    if (ioThread.joinable()) {
      if (ioThread.get_id() == std::this_thread::get_id()) {
        ioThread.detach();
      } else {
        ioThread.join();
      }
    }
  }

  Status Init() {
    if (std::any_of(urls.begin(), urls.end(), [](const Url& u) { return u.secure; })) {
      try {
        tls.emplace(asio::ssl::context::tls_client);
        tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
        tls->set_default_verify_paths();
        tls->set_verify_mode(asio::ssl::verify_peer);
      } catch (const std::exception& e) {
        return Fail(std::string("TLS setup: ") + e.what());
      }
    }
    ioThread = std::thread([this] { ioc.run(); });
    return {};
  }

  // Dials the servers in turn, from the one that answered last, until one
  // takes the connection; each gets `limit`.
  Result<std::shared_ptr<Conn>> Dial(std::chrono::milliseconds limit) {
    Error last("no server");
    for (std::size_t k = 0; k < urls.size(); ++k) {
      const std::size_t i = (current + k) % urls.size();
      auto c = DialOne(urls[i], limit);
      if (c) {
        current = i;
        return c;
      }
      last = c.error();
      if (ctx.stop_requested() || done.stop_requested()) break;
    }
    return std::unexpected(last);
  }

  // Dials one server; aborted by `ctx`, by Close and after `limit`.
  Result<std::shared_ptr<Conn>> DialOne(const Url& url, std::chrono::milliseconds limit) {
    if (ctx.stop_requested() || done.stop_requested()) return Fail("canceled");
    std::shared_ptr<Conn> c;
    if (url.secure) {
      c = std::make_shared<ConnImpl<true>>(ioc, &*tls, timing.idleTimeout);
    } else {
      c = std::make_shared<ConnImpl<false>>(ioc, nullptr, timing.idleTimeout);
    }
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    asio::post(ioc, [c, p, u = url] { c->AsyncDial(u, [p](Status s) { p->set_value(std::move(s)); }); });
    auto cancel = [this, c] { asio::post(ioc, [c] { (void)c->ShutdownNow(); }); };
    std::stop_callback onCtx(ctx, cancel);
    std::stop_callback onClose(done.get_token(), cancel);
    bool timedOut = false;
    if (f.wait_for(limit) != std::future_status::ready) {
      timedOut = true;
      cancel();
    }
    Status st = f.get();
    if (timedOut && !ctx.stop_requested() && !done.stop_requested()) return Fail("timed out");
    if (!st) return std::unexpected(st.error());
    return c;
  }

  Status Send(std::string text) {
    std::lock_guard lock(mu);
    if (done.stop_requested()) return Fail("connection closed");
    return conn->Write(std::move(text));
  }

  void SetConn(std::shared_ptr<Conn> c) {
    std::lock_guard lock(connPtrMu);
    conn = std::move(c);
  }

  Status Close() {
    if (!done.request_stop()) return {};  // already closed
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lock(connPtrMu);
      c = conn;
    }
    // Shut down before taking `mu`, so a write stuck on a dead peer ends first.
    Status st = c->Shutdown();
    std::lock_guard lock(mu);
    // A redial may have installed a new connection meanwhile; no later one can.
    if (conn != c) (void)conn->Shutdown();
    return st;
  }

  template <class... A>
  void CallHook(std::function<void(A...)> Client::*hook, A... args) {
    auto client = owner.lock();
    if (!client) return;
    if (auto& f = (*client).*hook; f) f(args...);
  }

  // Pause between redials; cut short by Close or by `ctx`.
  void Pause(std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::stop_callback wake(ctx, [&] {
      std::lock_guard l(m);
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait_for(l, done.get_token(), d, [&] { return ctx.stop_requested(); });
  }

  void SetEndReason(std::string why) {
    std::lock_guard lock(stateMu);
    endReason = std::move(why);
  }

  // Redials until a connection takes the rejoin request, or until the
  // outage's budget is spent (then the client ends with kLostServer). The
  // budget runs from the first drop until the server accepts the rejoin, so
  // a connection that drops again before the answer continues the outage.
  bool Reconnect() {
    using Clock = std::chrono::steady_clock;
    JoinMessage rejoin;
    {
      std::lock_guard lock(stateMu);
      rejoin = JoinMessage{roomCode, nickname, token, peerId};
    }
    if (rejoin.Room.empty()) {
      SetEndReason(kLostServer);
      return false;
    }
    if (!outageDeadline) {
      outageDeadline = Clock::now() + timing.budget;
      attempts = 0;
    }
    rejoinPending = false;
    auto delay = timing.firstDelay;
    for (int i = 0; i < attempts; ++i) delay = std::min(delay * 2, timing.maxDelay);
    for (;;) {
      if (done.stop_requested()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*outageDeadline - Clock::now());
      if (left.count() <= 0) break;
      CallHook<int>(&Client::OnReconnecting, ++attempts);
      Pause(std::min(delay, left));
      if (done.stop_requested()) return false;
      const auto now = Clock::now();
      if (now >= *outageDeadline) break;
      const auto limit = std::max(std::chrono::milliseconds(500),
                                  std::min(timing.dialTimeout, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                   *outageDeadline - now)));
      // With several servers, each redial starts at the next one: the last
      // may be gone, or accept and drop again.
      current = (current + 1) % urls.size();
      auto dialed = Dial(limit);
      if (dialed) {
        std::shared_ptr<Conn> c = *dialed;
        std::unique_lock lock(mu);
        if (done.stop_requested()) {
          // Completed after Close: not kept.
          lock.unlock();
          (void)c->Shutdown();
          return false;
        }
        SetConn(c);
        Status st = c->Write(Encode(rejoin));
        lock.unlock();
        if (st) {
          rejoinPending = true;
          return true;
        }
        (void)c->Shutdown();
      }
      delay = std::min(delay * 2, timing.maxDelay);
    }
    SetEndReason(kLostServer);
    return false;
  }

  // The server's answer to a rejoin: true to deliver the message, false when
  // the rejoin was refused and the client ends.
  bool OnRejoinAnswer(const ServerMessage& m) {
    if (m.Type == "joined") {
      rejoinPending = false;
      outageDeadline.reset();
      attempts = 0;
      CallHook<>(&Client::OnReconnected);
      return true;
    }
    if (m.Type == "error") {
      SetEndReason(m.Message == "room not found" ? std::string(kRoomGone)
                                                 : "the room server refused the rejoin: " + m.Message);
      return false;
    }
    return true;
  }

  void ReadLoop() {
    for (;;) {
      auto text = conn->Read();
      if (!text) {
        if (done.stop_requested()) break;
        if (!Reconnect()) break;
        continue;
      }
      auto m = DecodeServerMessage(*text);
      if (!m) continue;
      if (m->Type == "created" || m->Type == "joined") {
        std::lock_guard lock(stateMu);
        if (m->Type == "created") roomCode = m->Room;
        if (!m->Token.empty()) token = m->Token;
        if (!m->PeerID.empty()) peerId = m->PeerID;
      }
      if (rejoinPending && !OnRejoinAnswer(*m)) break;
      if (!messages->Push(std::move(*m), done.get_token())) break;
    }
    messages->Close();
  }
};

Client::Client() = default;

Client::~Client() {
  if (!impl_) return;
  (void)impl_->Close();
  if (impl_->reader.joinable()) {
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      impl_->reader.detach();  // dropped from a hook; the thread keeps its own reference
    } else {
      impl_->reader.join();
    }
  }
}

Status Client::CreateRoom(const std::string& nickname) {
  {
    std::lock_guard lock(impl_->stateMu);
    impl_->nickname = nickname;
    impl_->isHost = true;
  }
  return impl_->Send(Encode(CreateMessage{nickname}));
}

Status Client::JoinRoom(const std::string& room, const std::string& nickname) {
  {
    std::lock_guard lock(impl_->stateMu);
    impl_->roomCode = room;
    impl_->nickname = nickname;
    impl_->isHost = false;
  }
  return impl_->Send(Encode(JoinMessage{room, nickname}));
}

Status Client::Signal(const std::string& to, const std::string& sdp, const std::string& ice) {
  return impl_->Send(NewSignalMessage(to, sdp, ice));
}

Status Client::RequestIceServers() { return impl_->Send(Encode(IceServersRequest{})); }

Status Client::Close() { return impl_->Close(); }

std::stop_token Client::Done() const { return impl_->done.get_token(); }

std::shared_ptr<MessageQueue> Client::Messages() const { return impl_->messages; }

std::string Client::RoomCode() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->roomCode;
}

std::string Client::Nickname() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->nickname;
}

bool Client::IsHost() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->isHost;
}

std::string Client::Token() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->token;
}

std::string Client::PeerID() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->peerId;
}

std::string Client::EndReason() const {
  std::lock_guard lock(impl_->stateMu);
  return impl_->endReason;
}

Result<std::shared_ptr<Client>> NewClient(CancelToken ctx, const std::string& url, RedialTiming timing) {
  auto impl = std::make_shared<Client::Impl>();
  for (const std::string& one : SplitServerUrls(url)) {
    auto parsed = ParseUrl(one);
    if (!parsed) return FailWrap("can't reach server", parsed.error());
    impl->urls.push_back(std::move(*parsed));
  }
  if (impl->urls.empty()) return Fail("can't reach server: no server URL");
  impl->ctx = std::move(ctx);
  impl->timing = timing;
  if (auto st = impl->Init(); !st) return FailWrap("can't reach server", st.error());
  auto c = impl->Dial(timing.dialTimeout);
  if (!c) return FailWrap("can't reach server", c.error());
  impl->conn = std::move(*c);

  std::shared_ptr<Client> client(new Client());
  client->impl_ = impl;
  impl->owner = client;
  impl->reader = std::thread([impl] { impl->ReadLoop(); });
  return client;
}

}  // namespace talvox::signaling

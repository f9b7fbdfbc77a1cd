#include "server/room_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/resource.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "server/connection_limiter.h"
#include "server/local_rooms.h"
#include "server/room_state.h"
#include "server/state_writer.h"

namespace talvox::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void Log(const std::string& line) { std::fprintf(stderr, "talvox-server: %s\n", line.c_str()); }

std::string Describe(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// A dropped member gets this long to take its last messages and the close
// frame; then the connection is cut.
constexpr auto kGoodbyeTime = std::chrono::seconds(5);
// Once the close frame is sent, how long the peer has to answer it.
constexpr auto kCloseReplyTime = std::chrono::seconds(1);

// Logs what may happen thousands of times a second (failed accepts, refused
// connections) at most once a second, with how often it happened meanwhile.
class ThrottledLog {
 public:
  void Write(const std::string& line) {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    if (written_ && now - last_ < std::chrono::seconds(1)) {
      ++skipped_;
      return;
    }
    std::string suffix = skipped_ > 0 ? " (and " + std::to_string(skipped_) + " more since the last report)" : "";
    Log(line + suffix);
    written_ = true;
    last_ = now;
    skipped_ = 0;
  }

 private:
  std::mutex mu_;
  bool written_ = false;
  std::chrono::steady_clock::time_point last_;
  long skipped_ = 0;
};

struct Shared {
  ServerOptions options;
  std::unique_ptr<Rooms> hub;  // LocalRooms, or RedisHub with --redis
  ConnectionLimiter connections;
  ThrottledLog refusals;
  // Declared after the hub, so it goes (with a last write) before the hub.
  std::unique_ptr<StateWriter> writer;
  explicit Shared(const ServerOptions& o)
      : options(o),
        hub(std::make_unique<LocalRooms>(o.limits)),
        connections(o.maxConnections, o.maxConnectionsPerAddress) {}

  // Delivers what a hub call produced and has a changed set of rooms written.
  void Apply(const Outbox& out) {
    out.Deliver();
    if (out.roomsChanged && writer) writer->Changed();
  }
};

// One client connection: first an HTTP request, then (on "/ws") a WebSocket.
// Every handler runs on the connection's strand.
template <bool Secure>
class Session final : public Sink, public std::enable_shared_from_this<Session<Secure>> {
  using Next = std::conditional_t<Secure, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  // `address` is the admitted connection's address group, released when the session ends.
  Session(tcp::socket socket, asio::ssl::context* tls, std::shared_ptr<Shared> shared, std::string address)
      : shared_(std::move(shared)), address_(std::move(address)), accepted_(std::chrono::steady_clock::now()) {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown") : Describe(ep);
    timer_.emplace(socket.get_executor());
    if constexpr (Secure) {
      ws_.emplace(std::move(socket), *tls);
    } else {
      (void)tls;
      ws_.emplace(std::move(socket));
    }
  }

  ~Session() override { shared_->connections.Release(address_); }

  void Start() {
    auto self = this->shared_from_this();
    asio::dispatch(ws_->get_executor(), [self] { self->begin(); });
  }

  // Called from any thread by the hub's outbox.
  void Deliver(std::shared_ptr<const std::string> text) override {
    auto self = this->shared_from_this();
    asio::post(ws_->get_executor(), [self, text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
  }

  // Called from any thread by the hub: the member is to reconnect.
  void Drop(std::string reason) override {
    auto self = this->shared_from_this();
    asio::post(ws_->get_executor(), [self, reason = std::move(reason)] {
      if (self->open_) self->drop(reason, websocket::close_code::try_again_later);
    });
  }

 private:
  beast::tcp_stream& tcpLayer() { return beast::get_lowest_layer(*ws_); }

  void begin() {
    auto self = this->shared_from_this();
    tcpLayer().expires_after(shared_->options.handshakeTimeout);
    if constexpr (Secure) {
      ws_->next_layer().async_handshake(asio::ssl::stream_base::server, [self](error_code ec) {
        if (ec) return self->finish("TLS handshake failed: " + ec.message());
        self->readRequest();
      });
    } else {
      readRequest();
    }
  }

  void readRequest() {
    auto self = this->shared_from_this();
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(1024);
    tcpLayer().expires_after(shared_->options.handshakeTimeout);
    http::async_read(ws_->next_layer(), buffer_, *parser_, [self](error_code ec, std::size_t) {
      if (ec) return self->finish("bad request: " + ec.message());
      self->route();
    });
  }

  void route() {
    auto self = this->shared_from_this();
    auto req = parser_->release();
    std::string path(req.target());
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);

    if (websocket::is_upgrade(req)) {
      if (path != "/ws") return respond(http::status::not_found, "not found", req.version(), false);
      tcpLayer().expires_never();
      websocket::stream_base::timeout t{};
      t.handshake_timeout = shared_->options.handshakeTimeout;
      t.idle_timeout = shared_->options.idleTimeout;
      t.keep_alive_pings = true;
      ws_->set_option(t);
      ws_->read_message_max(shared_->options.maxMessage);
      ws_->text(true);
      ws_->async_accept(req, [self](error_code ec) {
        if (ec) return self->finish("WebSocket handshake failed: " + ec.message());
        self->opened();
      });
      return;
    }
    if (req.method() == http::verb::get && path == "/healthz") {
      return respond(http::status::ok, "ok", req.version(), req.keep_alive());
    }
    respond(http::status::not_found, "not found", req.version(), false);
  }

  void respond(http::status status, const char* body, unsigned version, bool keepAlive) {
    auto self = this->shared_from_this();
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    res->set(http::field::content_type, "text/plain");
    res->keep_alive(keepAlive);
    res->body() = body;
    res->prepare_payload();
    http::async_write(ws_->next_layer(), *res, [self, res, keepAlive](error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->dropTcp();
      self->readRequest();
    });
  }

  void opened() {
    id_ = shared_->hub->Connect(this->shared_from_this(), address_);
    open_ = true;
    Log("connection opened " + peer_);
    awaitJoin();
    read();
  }

  // A connection that never joins a room holds a descriptor and memory for
  // nothing: it gets until the join deadline, counted from its accept.
  void awaitJoin() {
    auto self = this->shared_from_this();
    timer_->expires_at(accepted_ + shared_->options.joinTimeout);
    timer_->async_wait([self](error_code ec) {
      if (ec || !self->open_) return;
      if (!self->shared_->hub->InRoom(self->id_)) {
        self->drop("did not join a room in time", websocket::close_code::policy_error);
      }
    });
  }

  void read() {
    auto self = this->shared_from_this();
    ws_->async_read(buffer_, [self](error_code ec, std::size_t) {
      if (ec) {
        if (ec == beast::error::timeout) return self->finishSilent();
        std::string why = ec == websocket::error::closed ? "closed by peer" : ec.message();
        return self->finish(why);
      }
      if (self->dropping_) return;  // on its way out: nothing more is taken
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      Outbox out = self->shared_->hub->Handle(self->id_, text, RoomHub::SteadyNanos());
      self->shared_->Apply(out);
      if (out.dropSender) {
        auto code = out.reason == kTooManyAttempts ? websocket::close_code::try_again_later
                                                   : websocket::close_code::policy_error;
        return self->drop(out.reason, code);
      }
      self->read();
    });
  }

  void enqueue(std::shared_ptr<const std::string> text) {
    if (finished_ || !(open_ || (dropping_ && !goodbyeQueued_))) return;
    if (queuedBytes_ + text->size() > shared_->options.maxQueuedBytes) {
      if (dropping_) return;
      // A receiver that does not keep up loses what it did not take (all but
      // a write in flight) and then the connection; its senders are not told.
      while (queue_.size() > (writing_ ? 1u : 0u)) {
        queuedBytes_ -= queue_.back()->size();
        queue_.pop_back();
      }
      return drop("not reading its messages", websocket::close_code::policy_error);
    }
    queuedBytes_ += text->size();
    queue_.push_back(std::move(text));
    if (!writing_) write();
  }

  // Sends the queue in order; once it is empty after the goodbye, the close frame.
  void write() {
    if (finished_) return;
    if (queue_.empty()) {
      if (goodbyeQueued_ && !closing_) sendClose();
      return;
    }
    auto self = this->shared_from_this();
    writing_ = true;
    ws_->async_write(asio::buffer(*queue_.front()), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      // On failure the queue stays as it is until the session goes.
      if (ec) return self->finish("write failed: " + ec.message());
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      self->write();
    });
  }

  // The server ends the connection and says why: the member leaves its room
  // at once, what is queued for it still goes out, then an "error" message
  // with the reason and a close frame carrying code and reason. A peer that
  // does not take them within kGoodbyeTime loses the connection anyway.
  void drop(const std::string& why, websocket::close_code code) {
    if (finished_ || dropping_) return;
    dropping_ = true;
    // A close reason holds at most 123 bytes.
    closeReason_ = websocket::close_reason(code, std::string_view(why).substr(0, 123));
    goodbye_ = why;
    leave(why);
    auto self = this->shared_from_this();
    timer_->expires_after(kGoodbyeTime);
    timer_->async_wait([self](error_code ec) {
      if (!ec) self->finish("did not take its goodbye");
    });
    // Posted behind what the hub already handed out for this member.
    asio::post(ws_->get_executor(), [self] { self->sayGoodbye(); });
  }

  void sayGoodbye() {
    if (finished_) return;
    auto text = RoomHub::ErrorMessage(goodbye_);
    queuedBytes_ += text->size();
    queue_.push_back(std::move(text));
    goodbyeQueued_ = true;
    if (!writing_) write();
  }

  void sendClose() {
    closing_ = true;
    auto self = this->shared_from_this();
    // The reason is out; the peer's answering close frame is only a courtesy.
    timer_->expires_after(kCloseReplyTime);
    timer_->async_wait([self](error_code ec) {
      if (!ec) self->finish("did not answer the close frame");
    });
    ws_->async_close(closeReason_, [self](error_code) { self->finish("closed"); });
  }

  // The member leaves its room (once).
  void leave(const std::string& why) {
    if (!open_) return;
    open_ = false;
    Outbox out = shared_->hub->Disconnect(id_, RoomHub::SteadyNanos());
    shared_->Apply(out);
    Log("connection closed " + peer_ + ": " + why);
  }

  // Ends the connection once: the member leaves its room and the socket closes.
  void finish(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    leave(why);
    timer_->cancel();
    dropTcp();
  }

  // The connection went silent: the socket goes now, the member's place
  // only after the hold (see ServerOptions::silenceHold).
  void finishSilent() {
    const auto hold = shared_->options.silenceHold;
    if (finished_ || !open_ || hold.count() <= 0) return finish("silent too long");
    finished_ = true;
    open_ = false;
    timer_->cancel();
    dropTcp();
    Log("connection closed " + peer_ + ": silent too long; its member keeps its place for a while");
    auto self = this->shared_from_this();
    timer_->expires_after(hold);
    timer_->async_wait([self](error_code ec) {
      if (ec) return;
      Outbox out = self->shared_->hub->Disconnect(self->id_, RoomHub::SteadyNanos());
      self->shared_->Apply(out);
    });
  }

  void dropTcp() {
    error_code ec;
    tcpLayer().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcpLayer().close();
  }

  std::shared_ptr<Shared> shared_;
  std::string address_;
  std::chrono::steady_clock::time_point accepted_;
  std::optional<asio::steady_timer> timer_;  // the join deadline, then the goodbye deadline
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  MemberId id_ = 0;
  bool open_ = false;
  bool finished_ = false;
  bool writing_ = false;
  bool dropping_ = false;       // the server is ending the connection
  bool goodbyeQueued_ = false;  // the last message is queued; nothing more is
  bool closing_ = false;        // the close frame is on its way
  websocket::close_reason closeReason_;
  std::string goodbye_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
};

}  // namespace

struct RoomServer::Impl {
  std::shared_ptr<Shared> shared;
  asio::io_context ioc;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer expiry{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::chrono::milliseconds acceptDelay{0};
  ThrottledLog acceptLog;
  std::atomic<bool> stopped{false};

  explicit Impl(const ServerOptions& o) : shared(std::make_shared<Shared>(o)), ioc(std::max(1, o.threads)) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) return acceptLater(ec);
      acceptDelay = std::chrono::milliseconds(0);
      admit(std::move(socket));
      accept();
    });
  }

  // Accepting failed (out of descriptors, most often): trying again at once
  // would fail again at once and spin, so wait 10 ms, doubling up to 100 ms
  // while it keeps failing. Waiting connections stay in the listen queue.
  void acceptLater(const error_code& ec) {
    acceptDelay = std::clamp(acceptDelay * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
    acceptLog.Write("accepting failed: " + ec.message() + "; trying again after pauses of up to 100 ms");
    acceptRetry.expires_after(acceptDelay);
    acceptRetry.async_wait([this](error_code e) {
      if (e || stopped) return;
      accept();
    });
  }

  // Starts a session for the connection unless the server or its address
  // holds as many connections as allowed; then it is closed at once.
  void admit(tcp::socket socket) {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    std::string address = AddressKey(ep.address().to_string());
    auto verdict = shared->connections.Admit(address);
    if (verdict != ConnectionLimiter::Verdict::Admitted) {
      shared->refusals.Write("refused connection from " + Describe(ep) +
                             (verdict == ConnectionLimiter::Verdict::ServerFull ? ": server full"
                                                                                 : ": too many from its address"));
      socket.close(ec);
      return;
    }
    if (tls) {
      std::make_shared<Session<true>>(std::move(socket), &*tls, shared, std::move(address))->Start();
    } else {
      std::make_shared<Session<false>>(std::move(socket), nullptr, shared, std::move(address))->Start();
    }
  }

  // Removes empty rooms whose grace ended, also when nobody joins (so the
  // state file forgets them).
  void expireLater() {
    expiry.expires_after(std::chrono::milliseconds(250));
    expiry.async_wait([this](error_code ec) {
      if (ec) return;
      shared->Apply(shared->hub->Expire(RoomHub::SteadyNanos()));
      expireLater();
    });
  }
};

RoomServer::RoomServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RoomServer::~RoomServer() = default;

namespace {

// Connections allowed by default: the descriptor limit less a reserve for
// the listener, the state file and the runtime.
std::size_t DescriptorBudget() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 100000;
  auto n = static_cast<std::size_t>(r.rlim_cur);
  return n > 128 ? n - 64 : std::max<std::size_t>(1, n / 2);
}

}  // namespace

Result<std::unique_ptr<RoomServer>> RoomServer::New(const ServerOptions& requested) {
  ServerOptions options = requested;
  if (options.maxConnections == 0) options.maxConnections = DescriptorBudget();
  // The largest message allowed must fit the byte budget at least once.
  options.limits.byteBurst = std::max(options.limits.byteBurst, static_cast<double>(options.maxMessage));
  auto issuer = IceServerIssuer::New(options.ice);
  if (!issuer) return std::unexpected(issuer.error());
  options.ice.turnSecret.clear();  // the issuer keeps the only copy
  auto impl = std::make_unique<Impl>(options);
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    return Fail("--tls-cert and --tls-key go together");
  }
  if (!options.tlsCert.empty()) {
    try {
      impl->tls.emplace(asio::ssl::context::tls_server);
      impl->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      impl->tls->use_certificate_chain_file(options.tlsCert);
      impl->tls->use_private_key_file(options.tlsKey, asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return Fail(std::string("loading TLS certificate: ") + e.what());
    }
  }
  error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return Fail("bad listen address \"" + options.address + "\": " + ec.message());
  tcp::endpoint ep(address, options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listening on " + Describe(ep) + ": " + ec.message());

  if (!options.redis.url.empty()) {
    if (!options.stateFile.empty()) return Fail("--state-file and --redis do not go together: Redis keeps the rooms");
    auto shared = RedisHub::New(options.redis, options.limits, [](const std::string& line) { Log(line); });
    if (!shared) return std::unexpected(shared.error());
    impl->shared->hub = std::move(*shared);
  }
  if (!issuer->Empty()) {
    impl->shared->hub->SetIceServers([issuer = *issuer](const std::string& peerId) { return issuer.For(peerId); });
    Log("handing out ICE servers " + issuer->Describe());
  }
  if (!options.stateFile.empty()) {
    Shared& shared = *impl->shared;
    // A state file that cannot be read costs the rooms it held, never the
    // service: the server starts without them and says why.
    auto codes = LoadRoomCodes(options.stateFile);
    if (!codes) {
      Log("state file " + options.stateFile + ": " + codes.error().Text() + "; starting with no rooms");
    } else if (!codes->empty()) {
      std::size_t kept = shared.hub->Restore(*codes, RoomHub::SteadyNanos());
      Log("kept " + std::to_string(kept) + " of " + std::to_string(codes->size()) + " rooms from the state file" +
          (options.limits.emptyRoomGraceNanos <= 0 ? " (no grace period for empty rooms)" : ""));
    }
    shared.writer = std::make_unique<StateWriter>(
        options.stateFile, [&shared] { return shared.hub->RoomCodes(); }, [](const std::string& line) { Log(line); });
  }
  return std::unique_ptr<RoomServer>(new RoomServer(std::move(impl)));
}

std::uint16_t RoomServer::Port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void RoomServer::Run(bool handleSignals) {
  std::optional<asio::signal_set> signals;
  if (handleSignals) {
    signals.emplace(impl_->ioc, SIGINT, SIGTERM);
    signals->async_wait([this](error_code ec, int sig) {
      if (ec) return;
      Log(std::string("shutting down on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
      Stop();
    });
  }
  if (!impl_->stopped) {
    impl_->accept();
    impl_->expireLater();
  }
  std::vector<std::thread> workers;
  for (int i = 1; i < std::max(1, impl_->shared->options.threads); ++i) {
    workers.emplace_back([this] { impl_->ioc.run(); });
  }
  impl_->ioc.run();
  for (auto& w : workers) w.join();
  // Members of this process leave their rooms (shared rooms tell the other instances).
  impl_->shared->hub->Shutdown();
  // The rooms as they stand at shutdown, members or not, are what a restart finds.
  if (impl_->shared->writer) impl_->shared->writer->Flush();
}

void RoomServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptRetry.cancel();
    impl_->expiry.cancel();
    impl_->ioc.stop();
  });
}

}  // namespace talvox::server

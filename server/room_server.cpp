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
#include <cstdio>
#include <deque>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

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

struct Shared {
  ServerOptions options;
  RoomHub hub;
  // Declared after the hub, so it goes (with a last write) before the hub.
  std::unique_ptr<StateWriter> writer;
  explicit Shared(const ServerOptions& o) : options(o), hub(o.limits) {}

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
  Session(tcp::socket socket, asio::ssl::context* tls, std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)) {
    error_code ec;
    auto ep = socket.remote_endpoint(ec);
    peer_ = ec ? std::string("unknown") : Describe(ep);
    if constexpr (Secure) {
      ws_.emplace(std::move(socket), *tls);
    } else {
      (void)tls;
      ws_.emplace(std::move(socket));
    }
  }

  void Start() {
    auto self = this->shared_from_this();
    asio::dispatch(ws_->get_executor(), [self] { self->begin(); });
  }

  // Called from any thread by the hub's outbox.
  void Deliver(std::shared_ptr<const std::string> text) override {
    auto self = this->shared_from_this();
    asio::post(ws_->get_executor(), [self, text = std::move(text)]() mutable { self->enqueue(std::move(text)); });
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
    id_ = shared_->hub.Connect(this->shared_from_this());
    open_ = true;
    Log("connection opened " + peer_);
    read();
  }

  void read() {
    auto self = this->shared_from_this();
    ws_->async_read(buffer_, [self](error_code ec, std::size_t) {
      if (ec) {
        std::string why = ec == websocket::error::closed ? "closed by peer" : ec.message();
        return self->finish(why);
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      Outbox out = self->shared_->hub.Handle(self->id_, text, RoomHub::SteadyNanos());
      self->shared_->Apply(out);
      if (out.dropSender) return self->finish(out.reason);
      self->read();
    });
  }

  void enqueue(std::shared_ptr<const std::string> text) {
    if (!open_) return;
    queuedBytes_ += text->size();
    if (queuedBytes_ > shared_->options.maxQueuedBytes) return finish("not reading its messages");
    queue_.push_back(std::move(text));
    if (!writing_) write();
  }

  void write() {
    auto self = this->shared_from_this();
    writing_ = true;
    ws_->async_write(asio::buffer(*queue_.front()), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->finish("write failed: " + ec.message());
      if (!self->open_) return;  // finished meanwhile; the queue is dead
      self->queuedBytes_ -= self->queue_.front()->size();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write();
    });
  }

  // Ends the connection once: the member leaves its room and the socket closes.
  void finish(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    if (open_) {
      open_ = false;
      // The queue stays as it is: a write in flight still points into it.
      Outbox out = shared_->hub.Disconnect(id_, RoomHub::SteadyNanos());
      shared_->Apply(out);
      Log("connection closed " + peer_ + ": " + why);
    }
    dropTcp();
  }

  void dropTcp() {
    error_code ec;
    tcpLayer().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcpLayer().close();
  }

  std::shared_ptr<Shared> shared_;
  std::optional<websocket::stream<Next>> ws_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  MemberId id_ = 0;
  bool open_ = false;
  bool finished_ = false;
  bool writing_ = false;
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
  std::atomic<bool> stopped{false};

  explicit Impl(const ServerOptions& o) : shared(std::make_shared<Shared>(o)), ioc(std::max(1, o.threads)) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        if (tls) {
          std::make_shared<Session<true>>(std::move(socket), &*tls, shared)->Start();
        } else {
          std::make_shared<Session<false>>(std::move(socket), nullptr, shared)->Start();
        }
      }
      accept();
    });
  }

  // Removes empty rooms whose grace ended, also when nobody joins (so the
  // state file forgets them).
  void expireLater() {
    expiry.expires_after(std::chrono::milliseconds(250));
    expiry.async_wait([this](error_code ec) {
      if (ec) return;
      shared->Apply(shared->hub.Expire(RoomHub::SteadyNanos()));
      expireLater();
    });
  }
};

RoomServer::RoomServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RoomServer::~RoomServer() = default;

Result<std::unique_ptr<RoomServer>> RoomServer::New(const ServerOptions& options) {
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

  if (!options.stateFile.empty()) {
    Shared& shared = *impl->shared;
    // A state file that cannot be read costs the rooms it held, never the
    // service: the server starts without them and says why.
    auto codes = LoadRoomCodes(options.stateFile);
    if (!codes) {
      Log("state file " + options.stateFile + ": " + codes.error().Text() + "; starting with no rooms");
    } else if (!codes->empty()) {
      std::size_t kept = shared.hub.Restore(*codes, RoomHub::SteadyNanos());
      Log("kept " + std::to_string(kept) + " of " + std::to_string(codes->size()) + " rooms from the state file" +
          (options.limits.emptyRoomGraceNanos <= 0 ? " (no grace period for empty rooms)" : ""));
    }
    shared.writer = std::make_unique<StateWriter>(
        options.stateFile, [&shared] { return shared.hub.RoomCodes(); }, [](const std::string& line) { Log(line); });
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
  // The rooms as they stand at shutdown, members or not, are what a restart finds.
  if (impl_->shared->writer) impl_->shared->writer->Flush();
}

void RoomServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    error_code ec;
    impl_->acceptor.close(ec);
    impl_->expiry.cancel();
    impl_->ioc.stop();
  });
}

}  // namespace talvox::server

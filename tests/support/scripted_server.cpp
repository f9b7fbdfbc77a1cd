/*
 * Runs a Boost.Beast WebSocket server on one background io_context thread. accept re-arms itself
 * for each new connection. Each completed handshake starts a read loop that records the text,
 * writes the script's replies synchronously and then reads again. The test thread reads the
 * recorded texts and counters through the mutex or the atomics while the loop runs. Each handler
 * holds a shared_ptr to Impl, so Impl outlives the ScriptedServer until the last handler finishes.
 */
#include "tests/support/scripted_server.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <thread>

namespace talvox::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct ScriptedServer::Impl : std::enable_shared_from_this<ScriptedServer::Impl> {
  explicit Impl(Script s) : script(std::move(s)), acceptor(ioc) {}

  Script script;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  unsigned short port = 0;

  // Guards received and conns, which both the loop thread and the test thread touch.
  mutable std::mutex mu;
  std::vector<std::string> received;
  std::vector<std::shared_ptr<websocket::stream<beast::tcp_stream>>> conns;
  std::atomic<int> accepted{0};
  std::atomic<int> closedByClient{0};

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket sock) {
      if (ec) return;
      self->accepted++;
      auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
      {
        std::lock_guard lk(self->mu);
        self->conns.push_back(ws);
      }
      ws->async_accept([self, ws](boost::system::error_code ec2) {
        // A failed handshake ends that connection without counting it in closedByClient.
        if (!ec2) self->read(ws, std::make_shared<beast::flat_buffer>());
      });
      self->accept();
    });
  }

  void read(std::shared_ptr<websocket::stream<beast::tcp_stream>> ws,
            std::shared_ptr<beast::flat_buffer> buf) {
    ws->async_read(*buf, [self = shared_from_this(), ws, buf](boost::system::error_code ec, size_t) {
      if (ec) {
        // operation_aborted is not counted; any other read error, such as the client's close or
        // EOF, counts as closed by the client.
        if (ec != asio::error::operation_aborted) self->closedByClient++;
        return;
      }
      std::string text = beast::buffers_to_string(buf->data());
      buf->consume(buf->size());
      {
        std::lock_guard lk(self->mu);
        self->received.push_back(text);
      }
      // Replies are written in order on the loop thread before the next read is armed. Write
      // errors are ignored.
      for (const auto& reply : self->script ? self->script(text) : std::vector<std::string>{}) {
        ws->text(true);
        boost::system::error_code wec;
        ws->write(asio::buffer(reply), wec);
      }
      self->read(ws, buf);
    });
  }
};

ScriptedServer::ScriptedServer(Script script) : impl_(std::make_shared<Impl>(std::move(script))) {
  // Port 0 lets the OS choose a free port, which is read back after listen.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  // accept is armed before the thread starts, so run() has work and does not return at once.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

ScriptedServer::~ScriptedServer() {
  // Posted so the closes run on the loop thread and do not race with the handlers.
  asio::post(impl_->ioc, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    std::lock_guard lk(impl->mu);
    for (auto& ws : impl->conns) beast::get_lowest_layer(*ws).socket().close(ec);
  });
  // With the acceptor and sockets closed every pending operation completes
  // with an error and re-arms nothing, so the loop runs out of work.
  impl_->thread.join();
  // Cleared only after join, when no handler can touch conns any more.
  std::lock_guard lk(impl_->mu);
  impl_->conns.clear();
}

std::string ScriptedServer::URL() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws";
}

std::vector<std::string> ScriptedServer::Received() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

int ScriptedServer::Accepted() const { return impl_->accepted; }
int ScriptedServer::ClosedByClient() const { return impl_->closedByClient; }

}  // namespace talvox::testing

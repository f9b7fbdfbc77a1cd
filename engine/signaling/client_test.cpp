// The signaling client against the real talvox-server on loopback, and
// against a small scripted server for what the real one never sends.

#include "engine/signaling/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"
#include "tests/support/wait_until.h"

namespace talvox::signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TestServer;

constexpr auto kWait = 30s;  // bounds a failing run only
const RedialTiming kFast{50ms, 1000ms};

// Accepts WebSocket connections on a free loopback port and runs one script
// per connection, in order; after the script the socket is dropped without a
// closing handshake. Connections beyond the scripts are dropped at once.
class ScriptedServer {
 public:
  using Ws = websocket::stream<tcp::socket>;
  using Script = std::function<void(Ws&)>;

  explicit ScriptedServer(std::vector<Script> scripts)
      : scripts_(std::move(scripts)), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    // Wake the blocking accept.
    asio::io_context wake;
    tcp::socket s(wake);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  int Accepted() const { return accepted_; }

  // Reads until the client goes away.
  static void Drain(Ws& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    while (!ec) {
      ws.read(b, ec);
      b.consume(b.size());
    }
  }
  static std::string ReadText(Ws& ws) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws.read(b, ec);
    return ec ? "<" + ec.message() + ">" : beast::buffers_to_string(b.data());
  }
  static void Send(Ws& ws, const std::string& text) {
    boost::system::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
  }

 private:
  void serve() {
    for (std::size_t i = 0;; ++i) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stop_ || ec) return;
      ++accepted_;
      Ws ws(std::move(socket));
      ws.accept(ec);
      if (!ec && i < scripts_.size()) scripts_[i](ws);
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws.next_layer().close(ec);
    }
  }

  std::vector<Script> scripts_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Records the reconnection hooks.
struct HookLog {
  std::mutex mu;
  std::vector<int> attempts;
  int reconnected = 0;
  void Install(Client& c) {
    c.OnReconnecting = [this](int n) {
      std::lock_guard l(mu);
      attempts.push_back(n);
    };
    c.OnReconnected = [this] {
      std::lock_guard l(mu);
      ++reconnected;
    };
  }
  std::vector<int> Attempts() {
    std::lock_guard l(mu);
    return attempts;
  }
  int Reconnected() {
    std::lock_guard l(mu);
    return reconnected;
  }
};

std::shared_ptr<Client> MustConnect(const std::string& url, RedialTiming timing = kFast) {
  auto c = NewClient({}, url, timing);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  return c ? *c : nullptr;
}

ServerMessage Nothing() {
  ServerMessage m;
  m.Type = "<nothing>";
  return m;
}

ServerMessage Next(Client& c) {
  auto m = c.Messages()->PopFor(kWait);
  return m ? *m : Nothing();
}

TEST(SignalingClient, RequestsReachTheServerAsExactBytes) {
  std::mutex mu;
  std::vector<std::string> seen;
  ScriptedServer server({[&](ScriptedServer::Ws& ws) {
    for (int i = 0; i < 5; ++i) {
      std::string t = ScriptedServer::ReadText(ws);
      std::lock_guard l(mu);
      seen.push_back(t);
    }
    ScriptedServer::Drain(ws);
  }});
  auto c = MustConnect(server.Url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->CreateRoom(""));
  EXPECT_TRUE(c->IsHost());
  ASSERT_TRUE(c->Signal("peer1", "the sdp", ""));
  ASSERT_TRUE(c->Signal("peer1", "", "the ice"));
  ASSERT_TRUE(c->JoinRoom("ABCDEF", "Bo"));
  EXPECT_FALSE(c->IsHost());
  EXPECT_EQ(c->RoomCode(), "ABCDEF");
  EXPECT_EQ(c->Nickname(), "Bo");
  ASSERT_TRUE(c->CreateRoom("Ann"));
  // The server reads on its own thread; wait for it to have read all five.
  talvox::testing::WaitUntil(
      [&] {
        std::lock_guard l(mu);
        return seen.size() == 5;
      },
      kWait);
  ASSERT_TRUE(c->Close());
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"type":"create"})",
                      R"({"type":"signal","to":"peer1","sdp":"the sdp"})",
                      R"({"type":"signal","to":"peer1","ice":"the ice"})",
                      R"({"type":"join","room":"ABCDEF","nickname":"Bo"})",
                      R"({"type":"create","nickname":"Ann"})",
                  }));
}

TEST(SignalingClient, SkipsUndecodableMessagesAndDeliversUnknownTypes) {
  ScriptedServer server({[](ScriptedServer::Ws& ws) {
    ScriptedServer::Send(ws, "this is not JSON");
    ScriptedServer::Send(ws, R"([1,2,3])");
    ScriptedServer::Send(ws, R"({"type":"weather","sky":"grey","message":"m"})");
    ScriptedServer::Send(ws, R"({"type":"created","room":"QWERTY","peer_id":"p"})");
    ScriptedServer::Drain(ws);
  }});
  auto c = MustConnect(server.Url());
  ASSERT_TRUE(c);
  ServerMessage first = Next(*c);
  EXPECT_EQ(first.Type, "weather");
  EXPECT_EQ(first.Message, "m");
  ServerMessage second = Next(*c);
  EXPECT_EQ(second.Type, "created");
  EXPECT_EQ(c->RoomCode(), "QWERTY");
}

TEST(SignalingClient, HostAndGuestMeetAndSignalsArriveInOrder) {
  auto server = TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto host = MustConnect((*server)->Url());
  auto guest = MustConnect((*server)->Url());
  ASSERT_TRUE(host && guest);

  ASSERT_TRUE(host->CreateRoom("Ann"));
  ServerMessage created = Next(*host);
  ASSERT_EQ(created.Type, "created");
  EXPECT_EQ(created.Room.size(), 6u);
  EXPECT_EQ(host->RoomCode(), created.Room);

  // Codes are matched in upper case.
  std::string lower = created.Room;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(guest->JoinRoom(lower, "Bo"));
  ServerMessage joined = Next(*guest);
  ASSERT_EQ(joined.Type, "joined");
  EXPECT_EQ(joined.Peers, (std::vector<PeerInfo>{{created.PeerID, "Ann"}}));
  ServerMessage arrived = Next(*host);
  EXPECT_EQ(arrived.Type, "peer_joined");
  EXPECT_EQ(arrived.PeerID, joined.PeerID);
  EXPECT_EQ(arrived.Nickname, "Bo");

  // Many signals from several threads of the host: each thread's stay in order.
  constexpr int kThreads = 3, kEach = 40;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(host->Signal(joined.PeerID, "", std::to_string(t) + ":" + std::to_string(i)));
      }
    });
  }
  std::vector<int> nextOf(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    ServerMessage m = Next(*guest);
    ASSERT_EQ(m.Type, "signal");
    EXPECT_EQ(m.From, created.PeerID);
    int t = std::stoi(m.ICE.substr(0, m.ICE.find(':')));
    int i = std::stoi(m.ICE.substr(m.ICE.find(':') + 1));
    EXPECT_EQ(i, nextOf[t]++);
  }
  for (auto& s : senders) s.join();

  // A description with quotes and line breaks arrives unchanged.
  std::string sdp = R"({"type":"answer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})";
  ASSERT_TRUE(guest->Signal(created.PeerID, sdp, ""));
  ServerMessage answer = Next(*host);
  EXPECT_EQ(answer.SDP, sdp);
  EXPECT_EQ(answer.From, joined.PeerID);

  // The guest leaves: the host hears of it.
  ASSERT_TRUE(guest->Close());
  EXPECT_TRUE(guest->Messages()->WaitClosedFor(kWait));
  ServerMessage left = Next(*host);
  EXPECT_EQ(left.Type, "peer_left");
  EXPECT_EQ(left.PeerID, joined.PeerID);
}

TEST(SignalingClient, RejoinsWithTheStoredCodeAndTokenAfterADrop) {
  HookLog hooks;  // outlives the client, whose thread calls it
  std::mutex mu;
  std::string rejoin;
  ScriptedServer server({
      [](ScriptedServer::Ws& ws) {
        ScriptedServer::ReadText(ws);  // create
        ScriptedServer::Send(ws, R"({"type":"created","room":"HJKMNP","peer_id":"old","token":"tk"})");
        // then the connection drops
      },
      [&](ScriptedServer::Ws& ws) {
        std::string t = ScriptedServer::ReadText(ws);
        {
          std::lock_guard l(mu);
          rejoin = t;
        }
        ScriptedServer::Send(ws, R"({"type":"joined","peer_id":"old","token":"tk2"})");
        ScriptedServer::Drain(ws);
      },
  });
  auto c = MustConnect(server.Url());
  ASSERT_TRUE(c);
  hooks.Install(*c);
  ASSERT_TRUE(c->CreateRoom("Ann"));
  EXPECT_EQ(Next(*c).Type, "created");
  ServerMessage joined = Next(*c);
  EXPECT_EQ(joined.Type, "joined");
  EXPECT_EQ(joined.PeerID, "old");
  EXPECT_EQ(hooks.Attempts(), std::vector<int>{1});
  EXPECT_EQ(hooks.Reconnected(), 1);
  EXPECT_EQ(c->Token(), "tk2");
  EXPECT_EQ(c->PeerID(), "old");
  EXPECT_EQ(c->EndReason(), "");
  std::lock_guard l(mu);
  EXPECT_EQ(rejoin, R"({"type":"join","room":"HJKMNP","nickname":"Ann","token":"tk","peer_id":"old"})");
}

// A room server restarted on the same port without its rooms: within its
// grace period it takes the member back into the room the rejoin names,
// under the same peer id; with no grace the room is gone, and the refusal
// ends the client with its reason instead of counting as a reconnection.
TEST(SignalingClient, RejoinAfterARestartIsAnsweredOrEndsTheClient) {
  struct Case {
    const char* name;
    std::vector<std::string> restartArgs;
    bool accepted;
  };
  const Case cases[] = {
      {"room restored", {}, true},
      {"room gone", {"--empty-room-grace", "0"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HookLog hooks;  // outlives the client, whose thread calls it
    auto server = TestServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    std::uint16_t port = (*server)->Port();
    auto c = MustConnect((*server)->Url(), RedialTiming{300ms, 1000ms});
    ASSERT_TRUE(c);
    hooks.Install(*c);
    ASSERT_TRUE(c->CreateRoom("Ann"));
    ServerMessage created = Next(*c);
    ASSERT_EQ(created.Type, "created");
    EXPECT_EQ(created.Token.size(), 32u);
    EXPECT_NE(created.Token, created.PeerID);

    (*server)->Kill();
    auto restarted = TestServer::StartOnPort(port, tc.restartArgs);
    ASSERT_TRUE(restarted) << restarted.error().Text();
    if (tc.accepted) {
      ServerMessage answer = Next(*c);
      EXPECT_EQ(answer.Type, "joined");
      EXPECT_EQ(answer.PeerID, created.PeerID);
      EXPECT_EQ(hooks.Reconnected(), 1);
      EXPECT_FALSE(c->Messages()->Closed());
    } else {
      ASSERT_TRUE(c->Messages()->WaitClosedFor(kWait));
      EXPECT_FALSE(c->Messages()->TryPop().has_value()) << "the refusal is not delivered";
      EXPECT_EQ(hooks.Reconnected(), 0);
      EXPECT_EQ(c->EndReason(), kRoomGone);
    }
    EXPECT_FALSE(hooks.Attempts().empty());
    EXPECT_EQ(c->RoomCode(), created.Room);
  }
}

TEST(SignalingClient, GivesUpWhenTheRetryBudgetIsSpent) {
  HookLog hooks;  // outlives the client, whose thread calls it
  auto server = TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto c = MustConnect((*server)->Url(), RedialTiming{50ms, 200ms, 800ms});
  ASSERT_TRUE(c);
  hooks.Install(*c);
  ASSERT_TRUE(c->JoinRoom("ABCDEF", "Bo"));
  EXPECT_EQ(Next(*c).Type, "error");  // no such room; the code is stored all the same

  auto dropped = std::chrono::steady_clock::now();
  (*server)->Kill();
  ASSERT_TRUE(c->Messages()->WaitClosedFor(kWait));
  auto took = std::chrono::steady_clock::now() - dropped;
  // Attempts counted from 1 without gaps, for as long as the budget lasted.
  const auto attempts = hooks.Attempts();
  ASSERT_GE(attempts.size(), 2u);
  for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], static_cast<int>(i + 1));
  EXPECT_EQ(hooks.Reconnected(), 0);
  EXPECT_GE(took, 800ms);
  EXPECT_EQ(c->EndReason(), kLostServer);
  EXPECT_FALSE(c->Signal("x", "s", "").has_value());
}

// A server that stops answering without closing anything (a black hole on
// the way): the client's pings go unanswered and the connection counts as
// dropped after the idle timeout.
TEST(SignalingClient, ASilentServerCountsAsDropped) {
  HookLog hooks;  // outlives the client, whose thread calls it
  std::atomic<bool> release{false};
  ScriptedServer server({[&](ScriptedServer::Ws& ws) {
    ScriptedServer::ReadText(ws);  // create
    ScriptedServer::Send(ws, R"({"type":"created","room":"HJKMNP","peer_id":"p","token":"t"})");
    // Neither reads (so no pong) nor closes, until the test is over.
    talvox::testing::WaitUntil([&] { return release.load(); }, 30s);
  }});
  RedialTiming timing{50ms, 200ms, 60s};
  timing.idleTimeout = 400ms;
  auto c = MustConnect(server.Url(), timing);
  ASSERT_TRUE(c);
  hooks.Install(*c);
  ASSERT_TRUE(c->CreateRoom("Ann"));
  ASSERT_EQ(Next(*c).Type, "created");
  EXPECT_TRUE(talvox::testing::WaitUntil([&] { return !hooks.Attempts().empty(); }, kWait))
      << "the silent connection was never given up";
  release = true;
  ASSERT_TRUE(c->Close());
}

TEST(SignalingClient, ADropBeforeAnyRoomEndsTheClientAtOnce) {
  HookLog hooks;  // outlives the client, whose thread calls it
  ScriptedServer server({[](ScriptedServer::Ws&) {}});
  auto c = MustConnect(server.Url());
  ASSERT_TRUE(c);
  hooks.Install(*c);
  EXPECT_TRUE(c->Messages()->WaitClosedFor(kWait));
  EXPECT_FALSE(c->Messages()->Pop().has_value());
  EXPECT_TRUE(hooks.Attempts().empty());
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(c->EndReason(), kLostServer);
}

TEST(SignalingClient, CloseIsImmediateAndIdempotent) {
  auto server = TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto c = MustConnect((*server)->Url());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Done().stop_requested());
  ASSERT_TRUE(c->CreateRoom("Ann"));
  ASSERT_EQ(Next(*c).Type, "created");
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(c->Done().stop_requested());
  EXPECT_TRUE(c->Messages()->WaitClosedFor(kWait));
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_FALSE(c->Signal("x", "s", "").has_value());
}

TEST(SignalingClient, AFullQueueHoldsTheReaderUntilClose) {
  ScriptedServer server({[](ScriptedServer::Ws& ws) {
    for (int i = 0; i < 40; ++i) ScriptedServer::Send(ws, R"({"type":"signal","from":"p","ice":")" + std::to_string(i) + "\"}");
    ScriptedServer::Drain(ws);
  }});
  auto c = MustConnect(server.Url());
  ASSERT_TRUE(c);
  auto q = c->Messages();
  talvox::testing::WaitUntil([&] { return q->Size() >= kMessageQueueCapacity; }, kWait);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(q->Size(), kMessageQueueCapacity);
  EXPECT_FALSE(q->Closed());

  ASSERT_TRUE(c->Close());
  EXPECT_TRUE(q->WaitClosedFor(kWait));
  // What was queued is still there, in order; nothing beyond it.
  for (std::size_t i = 0; i < kMessageQueueCapacity; ++i) {
    auto m = q->Pop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ICE, std::to_string(i));
  }
  EXPECT_FALSE(q->Pop().has_value());
}

TEST(SignalingClient, CloseDuringTheRedialPauseEndsTheReader) {
  HookLog hooks;  // outlives the client, whose thread calls it
  auto server = TestServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto c = MustConnect((*server)->Url(), RedialTiming{5s, 10s});
  ASSERT_TRUE(c);
  hooks.Install(*c);
  ASSERT_TRUE(c->CreateRoom(""));
  ASSERT_EQ(Next(*c).Type, "created");
  (*server)->Kill();
  talvox::testing::WaitUntil([&] { return !hooks.Attempts().empty(); }, kWait);
  ASSERT_EQ(hooks.Attempts(), std::vector<int>{1});
  ASSERT_TRUE(c->Close());
  // Well before the 5 s pause would have ended.
  EXPECT_TRUE(c->Messages()->WaitClosedFor(3s));
  EXPECT_EQ(hooks.Attempts(), std::vector<int>{1});
  EXPECT_EQ(hooks.Reconnected(), 0);
}

// Several servers sharing their rooms: the connect skips one that is down,
// and the redial after a drop goes on to the next one, rejoining there.
TEST(SignalingClient, TriesTheListedServersInTurn) {
  std::uint16_t closedPort;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  std::mutex mu;
  std::string rejoin;
  ScriptedServer first({[](ScriptedServer::Ws& ws) {
    ScriptedServer::ReadText(ws);  // create
    ScriptedServer::Send(ws, R"({"type":"created","room":"HJKMNP","peer_id":"me","token":"tk"})");
    // then it is gone
  }});
  ScriptedServer second({[&](ScriptedServer::Ws& ws) {
    std::string t = ScriptedServer::ReadText(ws);
    {
      std::lock_guard l(mu);
      rejoin = t;
    }
    ScriptedServer::Send(ws, R"({"type":"joined","peer_id":"me","token":"tk"})");
    ScriptedServer::Drain(ws);
  }});
  auto c = MustConnect("ws://127.0.0.1:" + std::to_string(closedPort) + "/ws, " + first.Url() + " ," + second.Url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->CreateRoom("Ann"));
  EXPECT_EQ(Next(*c).Type, "created");
  ServerMessage joined = Next(*c);
  EXPECT_EQ(joined.Type, "joined");
  EXPECT_EQ(c->PeerID(), "me");
  EXPECT_EQ(first.Accepted(), 1);
  std::lock_guard l(mu);
  EXPECT_EQ(rejoin, R"({"type":"join","room":"HJKMNP","nickname":"Ann","token":"tk","peer_id":"me"})");
}

TEST(SignalingClient, ServerListsSplitAtCommas) {
  struct Case {
    std::string list;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"ws://a/ws", {"ws://a/ws"}},
      {" ws://a/ws , wss://b:8443/ws,ws://c/ws ", {"ws://a/ws", "wss://b:8443/ws", "ws://c/ws"}},
      {"ws://a/ws,, ,ws://b/ws", {"ws://a/ws", "ws://b/ws"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitServerUrls(c.list), c.urls) << c.list;
  auto none = NewClient({}, " , ");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "can't reach server: no server URL");
}

TEST(SignalingClient, DialFailuresSayTheServerIsUnreachable) {
  // A port nobody listens on.
  std::uint16_t closedPort;
  {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  std::stop_source cancelled;
  cancelled.request_stop();
  struct Case {
    std::string url;
    std::stop_token ctx;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/ws", {}},
      {"http://127.0.0.1:1/ws", {}},
      {"ws://:80/ws", {}},
      {"ws://127.0.0.1:99999/ws", {}},
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/ws", cancelled.get_token()},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.ctx, c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_TRUE(r.error().Text().starts_with("can't reach server: ")) << r.error().Text();
    EXPECT_GT(r.error().Text().size(), std::string("can't reach server: ").size());
  }
}

TEST(SignalingClient, CancellingTheTokenAbortsAHangingDial) {
  // A listener that never answers the WebSocket handshake.
  asio::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
  std::stop_source source;
  // Cancels once the dial has reached the listener and waits for its answer.
  tcp::socket held(ioc);  // open until the dial has ended
  std::thread canceller([&] {
    boost::system::error_code ec;
    silent.accept(held, ec);
    source.request_stop();
  });
  auto r = NewClient(source.get_token(), url);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "can't reach server: canceled");
}

// wss with a certificate made for this test.
class SecureClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvox-sig-tls.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"trusted", "other"}) {
      std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                        dir_ + "/" + name + ".key -out " + dir_ + "/" + name + ".crt 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old) oldCertFile_ = old;
    hadCertFile_ = old != nullptr;
  }
  void TearDown() override {
    if (hadCertFile_) {
      setenv("SSL_CERT_FILE", oldCertFile_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::string oldCertFile_;
  bool hadCertFile_ = false;
};

TEST_F(SecureClient, TrustedCertificateWorksAndOthersAreRefused) {
  auto server = TestServer::Start({"--tls-cert", dir_ + "/trusted.crt", "--tls-key", dir_ + "/trusted.key"});
  ASSERT_TRUE(server) << server.error().Text();
  std::string url = (*server)->Url();  // wss://localhost:<port>/ws

  setenv("SSL_CERT_FILE", (dir_ + "/trusted.crt").c_str(), 1);
  {
    auto c = MustConnect(url);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->CreateRoom("Ann"));
    EXPECT_EQ(Next(*c).Type, "created");
  }
  // The certificate names localhost, not the address.
  auto byAddress = NewClient({}, "wss://127.0.0.1:" + std::to_string((*server)->Port()) + "/ws");
  ASSERT_FALSE(byAddress.has_value());
  EXPECT_EQ(byAddress.error().Text(), "can't reach server: the server's certificate is not for 127.0.0.1");

  // A server whose certificate nobody trusts.
  setenv("SSL_CERT_FILE", (dir_ + "/other.crt").c_str(), 1);
  auto refused = NewClient({}, url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("can't reach server: ")) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(), "can't reach server: the server's certificate is not trusted (self-signed certificate)");
}

}  // namespace
}  // namespace talvox::signaling

// Load on talvox-server: 500 WebSocket connections in 100 rooms of five on
// loopback. Every member signals the next member of its room, round after
// round; the relay latency (send to receive), the relayed messages per second
// and every error are reported. Bounded: a fixed number of rounds and a
// deadline.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "server/test_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kRooms = 100;
constexpr int kPerRoom = 5;
constexpr int kMembers = kRooms * kPerRoom;
constexpr int kRounds = 20;
constexpr auto kDeadline = std::chrono::seconds(120);

struct Load;

struct Member : std::enable_shared_from_this<Member> {
  Member(asio::io_context& ioc, Load& load, int index) : ws(ioc), load(load), index(index) {}
  websocket::stream<beast::tcp_stream> ws;
  Load& load;
  int index;
  std::string peerId;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  int peersJoined = 0;

  void Send(std::string text);
  void Read();
  void OnMessage(const nlohmann::json& m);
};

struct Load {
  asio::io_context ioc{1};
  std::uint16_t port = 0;
  std::vector<std::shared_ptr<Member>> members;
  std::vector<std::string> roomCodes = std::vector<std::string>(kRooms);
  int connected = 0, created = 0, joined = 0, hostsReady = 0;
  int round = -1;
  long received = 0;
  long errors = 0;
  bool finished = false;
  std::vector<std::int64_t> latencies;
  std::int64_t roundsStart = 0, roundsEnd = 0;

  void Fail(const std::string& why) {
    ++errors;
    if (errors <= 5) std::fprintf(stderr, "load error: %s\n", why.c_str());
  }

  void Start() {
    for (int i = 0; i < kMembers; ++i) members.push_back(std::make_shared<Member>(ioc, *this, i));
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    for (auto& m : members) {
      beast::get_lowest_layer(m->ws).async_connect(ep, [this, m](error_code ec) {
        if (ec) return Fail("connect: " + ec.message());
        m->ws.async_handshake("127.0.0.1", "/ws", [this, m](error_code ec) {
          if (ec) return Fail("handshake: " + ec.message());
          m->ws.text(true);
          m->Read();
          if (++connected == kMembers) CreateRooms();
        });
      });
    }
  }

  void CreateRooms() {
    for (int r = 0; r < kRooms; ++r) members[r * kPerRoom]->Send(R"({"type":"create","nickname":"host"})");
  }

  void OnCreated(Member& host, const std::string& room) {
    roomCodes[host.index / kPerRoom] = room;
    if (++created < kRooms) return;
    for (auto& m : members) {
      if (m->index % kPerRoom == 0) continue;
      m->Send(R"({"type":"join","room":")" + roomCodes[m->index / kPerRoom] + R"(","nickname":"member"})");
    }
  }

  void MaybeStartRounds() {
    if (joined == kMembers - kRooms && hostsReady == kRooms && round < 0) {
      roundsStart = talvox::NowNanos();
      NextRound();
    }
  }

  void NextRound() {
    ++round;
    if (round == kRounds) {
      roundsEnd = talvox::NowNanos();
      finished = true;
      ioc.stop();
      return;
    }
    for (auto& m : members) {
      int roomBase = m->index / kPerRoom * kPerRoom;
      auto& to = members[roomBase + (m->index - roomBase + 1) % kPerRoom];
      nlohmann::json j = {{"type", "signal"}, {"to", to->peerId}, {"sdp", std::to_string(talvox::NowNanos())}};
      m->Send(j.dump());
    }
  }

  void OnSignal(const std::string& sdp) {
    latencies.push_back(talvox::NowNanos() - std::stoll(sdp));
    if (++received == static_cast<long>(kMembers) * (round + 1)) NextRound();
  }
};

void Member::Send(std::string text) {
  outbox.push_back(std::move(text));
  if (writing) return;
  writing = true;
  auto self = shared_from_this();
  auto next = [self](auto&& again) -> void {
    self->ws.async_write(asio::buffer(self->outbox.front()), [self, again](error_code ec, std::size_t) {
      if (ec) {
        self->writing = false;
        return self->load.Fail("write: " + ec.message());
      }
      self->outbox.pop_front();
      if (self->outbox.empty()) {
        self->writing = false;
        return;
      }
      again(again);
    });
  };
  next(next);
}

void Member::Read() {
  auto self = shared_from_this();
  ws.async_read(buffer, [self](error_code ec, std::size_t) {
    if (ec) {
      if (!self->load.finished) self->load.Fail("read: " + ec.message());
      return;
    }
    auto j = nlohmann::json::parse(beast::buffers_to_string(self->buffer.data()), nullptr, false);
    self->buffer.consume(self->buffer.size());
    if (j.is_discarded()) {
      self->load.Fail("undecodable message");
    } else {
      self->OnMessage(j);
    }
    self->Read();
  });
}

void Member::OnMessage(const nlohmann::json& m) {
  std::string type = m.value("type", "");
  if (type == "created") {
    peerId = m.value("peer_id", "");
    load.OnCreated(*this, m.value("room", ""));
  } else if (type == "joined") {
    peerId = m.value("peer_id", "");
    ++load.joined;
    load.MaybeStartRounds();
  } else if (type == "peer_joined") {
    if (index % kPerRoom == 0 && ++peersJoined == kPerRoom - 1) {
      ++load.hostsReady;
      load.MaybeStartRounds();
    }
  } else if (type == "signal") {
    load.OnSignal(m.value("sdp", "0"));
  } else {
    load.Fail("unexpected " + type + ": " + m.value("message", ""));
  }
}

void BM_SignalingRelay500(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto server = talvox::server::TestServer::Start({"--threads", "2"});
    if (!server) {
      state.SkipWithError(server.error().Text().c_str());
      return;
    }
    Load load;
    load.port = (*server)->Port();
    state.ResumeTiming();

    load.Start();
    load.ioc.run_for(kDeadline);

    state.PauseTiming();
    if (!load.finished) load.Fail("did not finish within the deadline");
    std::vector<std::int64_t> l = load.latencies;
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) {
      if (l.empty()) return 0.0;
      return static_cast<double>(l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))]) / 1e6;
    };
    double seconds = static_cast<double>(load.roundsEnd - load.roundsStart) / 1e9;
    state.counters["connections"] = kMembers;
    state.counters["relayed"] = static_cast<double>(load.received);
    state.counters["errors"] = static_cast<double>(load.errors);
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = l.empty() ? 0.0 : static_cast<double>(l.back()) / 1e6;
    state.counters["msgs_per_s"] = seconds > 0 ? static_cast<double>(load.received) / seconds : 0.0;
    for (auto& m : load.members) {
      error_code ec;
      beast::get_lowest_layer(m->ws).socket().close(ec);
    }
    load.members.clear();
    (void)(*server)->Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignalingRelay500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

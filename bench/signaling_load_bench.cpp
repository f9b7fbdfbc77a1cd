// Load on talvox-server: 500 WebSocket connections in 100 rooms of five on
// loopback. Every member signals the next member of its room, round after
// round; the relay latency (send to receive), the relayed messages per second
// and every error are reported. Bounded: a fixed number of rounds and a
// deadline.
//
// The same load runs again while an abuser attacks the server from another
// loopback address (127.0.0.2), one attack per run; the rows show the
// legitimate relay latency and errors beside the clean run, and how many
// attack steps the abuser got through.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "tests/support/raw_client.h"
#include "tests/support/test_redis.h"
#include "tests/support/test_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Each room has kPerRoom members: position 0 is the host that creates it and positions 1 to 4 join
// it, so the 100 rooms hold 400 joiners and 100 hosts.
constexpr int kRooms = 100;
constexpr int kPerRoom = 5;
constexpr int kMembers = kRooms * kPerRoom;
// Rounds 0 to 19 each send one signal per member, so a finished run relays 500 × 20 = 10000
// messages; kDeadline bounds the whole run_for call.
constexpr int kRounds = 20;
constexpr auto kDeadline = std::chrono::seconds(120);

struct Load;

// One WebSocket client. Every handler runs on the owning Load's single-threaded io_context, so no
// field needs a lock. Send and Read call shared_from_this, so a Member must be owned by a
// shared_ptr.
struct Member : std::enable_shared_from_this<Member> {
  Member(asio::io_context& ioc, Load& owner, int position) : ws(ioc), load(owner), index(position) {}
  websocket::stream<beast::tcp_stream> ws;
  Load& load;
  int index;
  // Set from the peer_id of the created or joined reply; the member before this one in the room
  // addresses its signals to it.
  std::string peerId;
  beast::flat_buffer buffer;
  // A websocket stream allows one async_write at a time, so texts wait here and `writing` is true
  // while a write chain is running.
  std::deque<std::string> outbox;
  bool writing = false;
  // Counted only on hosts; the fourth peer_joined marks the host's room as full.
  int peersJoined = 0;

  void Send(std::string text);
  void Read();
  void OnMessage(const nlohmann::json& m);
};

// Shared state of one run, touched only from ioc's thread. The phases follow in order: all members
// connect, then hosts create rooms, then joiners join once every code is known, then rounds run
// while every host has seen its four peers.
struct Load {
  asio::io_context ioc{1};
  std::uint16_t port = 0;
  std::vector<std::uint16_t> ports;  // instances sharing rooms; `port` when empty
  std::vector<std::shared_ptr<Member>> members;
  std::vector<std::string> roomCodes = std::vector<std::string>(kRooms);
  int connected = 0, created = 0, joined = 0, hostsReady = 0;
  // -1 means the rounds have not begun; MaybeStartRounds checks it so the rounds start only once.
  int round = -1;
  long received = 0;
  long errors = 0;
  bool finished = false;
  std::vector<std::int64_t> latencies;
  std::int64_t roundsStart = 0, roundsEnd = 0;

  // Every error is counted, but only the first five are printed, so a failing run does not flood
  // stderr.
  void Fail(const std::string& why) {
    ++errors;
    if (errors <= 5) std::fprintf(stderr, "load error: %s\n", why.c_str());
  }

  void Start() {
    for (int i = 0; i < kMembers; ++i) members.push_back(std::make_shared<Member>(ioc, *this, i));
    for (auto& m : members) {
      // With several instances, member i uses instance i mod n: every room spans them.
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                       ports.empty() ? port : ports[static_cast<std::size_t>(m->index) % ports.size()]);
      // The handlers capture the shared_ptr `m`, which keeps the member alive while its connect
      // and handshake are pending.
      beast::get_lowest_layer(m->ws).async_connect(ep, [this, m](error_code ec) {
        if (ec) return Fail("connect: " + ec.message());
        m->ws.async_handshake("127.0.0.1", "/ws", [this, m](error_code hec) {
          if (hec) return Fail("handshake: " + hec.message());
          m->ws.text(true);
          m->Read();
          // The read loop is armed before counting, so no reply is missed; the last handshake to
          // finish triggers CreateRooms.
          if (++connected == kMembers) CreateRooms();
        });
      });
    }
  }

  // Hosts are members 0, 5, 10, …, 495.
  void CreateRooms() {
    for (int r = 0; r < kRooms; ++r) members[r * kPerRoom]->Send(R"({"type":"create","nickname":"host"})");
  }

  void OnCreated(Member& host, const std::string& room) {
    // Integer division gives the room: host 35 fills roomCodes[7].
    roomCodes[host.index / kPerRoom] = room;
    // Joins go out only after all 100 rooms exist, so every joiner finds its room's code already
    // stored.
    if (++created < kRooms) return;
    for (auto& m : members) {
      if (m->index % kPerRoom == 0) continue;
      m->Send(R"({"type":"join","room":")" + roomCodes[m->index / kPerRoom] + R"(","nickname":"member"})");
    }
  }

  void MaybeStartRounds() {
    // Both conditions are needed because the joined replies and the hosts' peer_joined notices can
    // arrive in any order.
    if (joined == kMembers - kRooms && hostsReady == kRooms && round < 0) {
      roundsStart = talvox::NowNanos();
      NextRound();
    }
  }

  // Each call starts the next round; when round reaches kRounds, ioc.stop makes run_for return
  // early with finished set.
  void NextRound() {
    ++round;
    if (round == kRounds) {
      roundsEnd = talvox::NowNanos();
      finished = true;
      ioc.stop();
      return;
    }
    for (auto& m : members) {
      // Each member signals the next one in its room, wrapping around: member 37 (roomBase 35)
      // targets 35 + 3 % 5 = 38, and member 39 targets 35 + 0 = 35.
      int roomBase = m->index / kPerRoom * kPerRoom;
      auto& to = members[roomBase + (m->index - roomBase + 1) % kPerRoom];
      // The sdp field carries the send time in nanoseconds as decimal text; sender and receiver
      // share this process's clock, so OnSignal can subtract it directly.
      nlohmann::json j = {{"type", "signal"}, {"to", to->peerId}, {"sdp", std::to_string(talvox::NowNanos())}};
      m->Send(j.dump());
    }
  }

  void OnSignal(const std::string& sdp) {
    latencies.push_back(talvox::NowNanos() - std::stoll(sdp));
    // `received` is cumulative, so round r ends when it reaches 500 × (r + 1). A signal that never
    // arrives holds the run until the deadline.
    if (++received == static_cast<long>(kMembers) * (round + 1)) NextRound();
  }
};

// Queues the text and starts a write chain only when none is running. The generic lambda takes
// itself as `again`, because a lambda cannot name itself, and it keeps writing the front text
// until the outbox is empty.
void Member::Send(std::string text) {
  outbox.push_back(std::move(text));
  if (writing) return;
  writing = true;
  auto self = shared_from_this();
  auto next = [self](auto&& again) -> void {
    // The front text is popped only in the completion handler, so its buffer outlives the write.
    // push_back on a deque keeps references to existing elements valid, so texts queued meanwhile
    // do not move it.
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

// Keeps exactly one read outstanding by re-arming after each message. Read errors after `finished`
// come from the teardown closing the sockets and are not counted.
void Member::Read() {
  auto self = shared_from_this();
  ws.async_read(buffer, [self](error_code ec, std::size_t) {
    if (ec) {
      if (!self->load.finished) self->load.Fail("read: " + ec.message());
      return;
    }
    // With exceptions off, the parser returns a discarded value instead of throwing on bad JSON.
    auto j = nlohmann::json::parse(beast::buffers_to_string(self->buffer.data()), nullptr, false);
    // The whole buffer is consumed, so the next message is parsed on its own.
    self->buffer.consume(self->buffer.size());
    if (j.is_discarded()) {
      self->load.Fail("undecodable message");
    } else {
      self->OnMessage(j);
    }
    self->Read();
  });
}

// Any type not handled here, such as a server error, is counted as a failure together with its
// message field.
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
    // Short-circuit evaluation means joiners never count peer_joined.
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

// The benchmark argument is cast to this enum, and kAttackNames is indexed by the same number, so
// both lists must stay in the same order.
enum class Attack { None, ConnectionChurn, IdleConnections, JoinGuessing, EvictionFlood, ByteFlood, MessageFlood, DeepNesting };
const char* const kAttackNames[] = {"none",        "connection churn", "idle connections", "join guessing",
                                    "eviction flood", "byte flood",    "message flood",    "deep nesting"};

// Runs one attack on its own thread until stopped, a bounded number of steps.
class Abuser {
 public:
  // The thread starts only for a real attack, so the None run has no second thread at all.
  Abuser(Attack attack, std::uint16_t port) : attack_(attack), port_(port) {
    if (attack_ != Attack::None) thread_ = std::thread([this] { Run(); });
  }
  // Destruction stops and joins the thread, so Run never outlives the members it reads.
  ~Abuser() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long Steps() const { return steps_; }

 private:
  using Raw = talvox::testing::RawClient;
  // Caps the abuser's work, whether or not Stop comes.
  static constexpr long kMaxSteps = 200000;
  static constexpr const char* kFrom = "127.0.0.2";

  bool Going() { return !stop_ && steps_ < kMaxSteps; }

  // Returns null when the TCP connection or the upgrade fails within 2 s.
  std::unique_ptr<Raw> Open() {
    auto c = std::make_unique<Raw>(port_, kFrom);
    if (!c->Ok() || !c->Upgrade(std::chrono::seconds(2))) return nullptr;
    return c;
  }

  // Sends until the server ends the connection (or the run stops).
  void SendUntilDropped(Raw& c, const std::string& text) {
    // Each accepted send counts as one step. A zero timeout polls for a close frame (opcode 8)
    // without waiting.
    while (Going() && c.SendText(text)) {
      ++steps_;
      if (auto f = c.Next(std::chrono::milliseconds(0)); f && f->opcode == 8) return;
      if (c.Ended()) return;
    }
  }

  // Repeats one step of the chosen attack until Going is false. `held` keeps connections open
  // across steps, and they close when Run returns.
  void Run() {
    std::vector<std::unique_ptr<Raw>> held;
    while (Going()) {
      switch (attack_) {
        case Attack::None:
          return;
        // These are raw connections that are never upgraded.
        case Attack::ConnectionChurn: {
          // Connections opened and dropped as fast as possible, beyond the per-address cap.
          auto c = std::make_unique<Raw>(port_, kFrom);
          held.push_back(std::move(c));
          // Keeps at most 200 connections open; erasing the first one drops the oldest.
          if (held.size() > 200) held.erase(held.begin());
          ++steps_;
          break;
        }
        case Attack::IdleConnections: {
          // WebSockets that never join, as many as the server lets the address hold.
          if (held.size() < 300) {
            // The step is counted even when Open fails, so refusals by the server also advance the
            // count.
            if (auto c = Open()) held.push_back(std::move(c));
            ++steps_;
          } else {
            // At 300 held connections the loop sleeps instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          break;
        }
        case Attack::JoinGuessing: {
          auto c = Open();
          if (!c) break;
          for (int i = 0; Going() && i < 10; ++i) {
            // steps_ % 9000 keeps the number between 1000 and 9999; each character is then mapped
            // into the 16-letter alphabet, so successive steps try different codes.
            std::string code = "QQ" + std::to_string(1000 + steps_ % 9000);
            for (auto& ch : code) ch = "ABCDEFGHJKLMNPQR"[ch % 16];
            if (!c->SendText(R"({"type":"join","room":")" + code + R"("})")) break;
            ++steps_;
            auto reply = c->Next(std::chrono::seconds(1));
            // The connection is abandoned on a timeout or on anything other than a text frame
            // (opcode 1).
            if (!reply || reply->opcode != 1) break;
          }
          break;
        }
        case Attack::EvictionFlood: {
          auto c = Open();
          // Each step opens a fresh connection, creates a room and waits up to 1 s. The connection
          // closes at the end of the block.
          if (c && c->SendText(R"({"type":"create"})")) c->Next(std::chrono::seconds(1));
          ++steps_;
          break;
        }
        case Attack::ByteFlood: {
          // A room of its own, one member sending the other as much as it may.
          auto a = Open();
          auto b = Open();
          if (!a || !b || !a->SendText(R"({"type":"create"})")) break;
          auto created = a->Next(std::chrono::seconds(1));
          if (!created) break;
          auto j = nlohmann::json::parse(created->payload, nullptr, false);
          // The join uses the room code from a's created reply; a reply that is not a JSON object
          // ends the step.
          if (!j.is_object() || !b->SendText(R"({"type":"join","room":")" + j.value("room", "") + R"("})")) break;
          // b waits for its join reply, so the flood starts only after it has joined; the reply
          // itself is ignored.
          b->Next(std::chrono::seconds(1));
          // Each signal carries 60000 bytes of sdp to a's peer_id, and `b` repeats it until it is
          // dropped.
          nlohmann::json big = {{"type", "signal"}, {"to", j.value("peer_id", "")}, {"sdp", std::string(60000, 's')}};
          SendUntilDropped(*b, big.dump());
          break;
        }
        case Attack::MessageFlood: {
          auto c = Open();
          if (c) SendUntilDropped(*c, R"({"type":"nonsense"})");
          break;
        }
        case Attack::DeepNesting: {
          auto c = Open();
          // 30000 opening and 30000 closing brackets form one 60000-byte, deeply nested JSON
          // array.
          if (c) SendUntilDropped(*c, std::string(30000, '[') + std::string(30000, ']'));
          break;
        }
      }
    }
  }

  Attack attack_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  // Atomic because Steps is read from the benchmark thread.
  std::atomic<long> steps_{0};
  std::thread thread_;
};

// Only the time from load.Start to the return of run_for is measured; starting the server, the
// abuser's head start and the teardown are paused.
void BM_SignalingRelay500(benchmark::State& state) {
  const auto attack = static_cast<Attack>(state.range(0));
  state.SetLabel(std::string("attack: ") + kAttackNames[state.range(0)]);
  for (auto _ : state) {
    state.PauseTiming();
    // The 500 legitimate connections and their 100 rooms all come from 127.0.0.1.
    auto server = talvox::testing::TestServer::Start(
        {"--threads", "2", "--max-connections-per-address", "600", "--rooms-per-minute", "1000"});
    if (!server) {
      state.SkipWithError(server.error().Text().c_str());
      return;
    }
    Load load;
    load.port = (*server)->Port();
    // Built after the port is known; if this iteration ends early, its destructor stops the
    // thread.
    Abuser abuser(attack, load.port);
    // Give the attack a head start so the load meets it in full swing.
    if (attack != Attack::None) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.ResumeTiming();

    load.Start();
    // Returns either when NextRound stops the context or at kDeadline.
    load.ioc.run_for(kDeadline);

    state.PauseTiming();
    // Stopped before reading Steps, so the count no longer changes.
    abuser.Stop();
    state.counters["abuse_steps"] = static_cast<double>(abuser.Steps());
    if (!load.finished) load.Fail("did not finish within the deadline");
    std::vector<std::int64_t> l = load.latencies;
    std::sort(l.begin(), l.end());
    // p × size is clamped to the last index: with 10000 latencies, p99 reads index 9900. Dividing
    // by 1e6 turns nanoseconds into milliseconds.
    auto pct = [&](double p) {
      if (l.empty()) return 0.0;
      return static_cast<double>(l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))]) / 1e6;
    };
    // If the rounds never finish, roundsEnd stays 0, so seconds is zero or negative and msgs_per_s
    // reports 0.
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
      // The error_code overload keeps a failed close from throwing.
      beast::get_lowest_layer(m->ws).socket().close(ec);
    }
    load.members.clear();
    (void)(*server)->Stop();
    state.ResumeTiming();
  }
}
// The same load on one instance alone, one instance keeping its rooms in
// Redis, and three instances sharing them through Redis (connections spread
// evenly, so most relays cross instances). All instances and Redis share the
// machine's cores with the load.
void BM_SignalingRelaySharedRooms(benchmark::State& state) {
  // Indexed by the setup argument 0 to 2; setups 1 and 2 start Redis.
  static constexpr const char* kSetups[] = {"one instance, no Redis", "one instance with Redis",
                                            "three instances with Redis"};
  const auto setup = state.range(0);
  state.SetLabel(kSetups[setup]);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<talvox::testing::TestRedis> redis;
    std::vector<std::string> args{"--threads", "2", "--max-connections-per-address", "600", "--rooms-per-minute",
                                  "1000"};
    if (setup > 0) {
      auto r = talvox::testing::TestRedis::Start();
      if (!r) {
        state.SkipWithError(r.error().Text().c_str());
        return;
      }
      redis = std::move(*r);
      // Every instance gets the same Redis URL, which is how they share rooms.
      args.insert(args.end(), {"--redis", redis->Url()});
    }
    std::vector<std::unique_ptr<talvox::testing::TestServer>> servers;
    Load load;
    // With three ports, Load::Start puts member i on instance i mod 3: member 7 uses instance 1
    // and its target, member 8, uses instance 2, so most relays cross instances.
    for (int i = 0; i < (setup == 2 ? 3 : 1); ++i) {
      auto server = talvox::testing::TestServer::Start(args);
      if (!server) {
        state.SkipWithError(server.error().Text().c_str());
        return;
      }
      load.ports.push_back((*server)->Port());
      servers.push_back(std::move(*server));
    }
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
    state.counters["instances"] = static_cast<double>(servers.size());
    state.counters["relayed"] = static_cast<double>(load.received);
    state.counters["errors"] = static_cast<double>(load.errors);
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["msgs_per_s"] = seconds > 0 ? static_cast<double>(load.received) / seconds : 0.0;
    for (auto& m : load.members) {
      error_code ec;
      beast::get_lowest_layer(m->ws).socket().close(ec);
    }
    load.members.clear();
    // Stop's result is discarded; the counters are already recorded.
    for (auto& s : servers) (void)s->Stop();
    state.ResumeTiming();
  }
}
// One iteration per setup, timed in wall-clock time.
BENCHMARK(BM_SignalingRelaySharedRooms)
    ->ArgName("setup")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// DenseRange registers one run per Attack value, starting with None as the clean baseline.
BENCHMARK(BM_SignalingRelay500)
    ->ArgName("attack")
    ->DenseRange(0, static_cast<int>(Attack::DeepNesting))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

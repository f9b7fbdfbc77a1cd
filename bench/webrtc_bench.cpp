// Peer mesh on loopback: one-way sample delay, CPU per connection, the cost
// of BroadcastAudio to seven peers, and the time from AddPeerAsOfferer to
// "connected". Every connection is on 127.0.0.1 with no STUN server.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "engine/webrtc/mesh.h"
#include "engine/webrtc/peer_connection.h"

namespace {

using namespace std::chrono_literals;
using talvox::NowNanos;
using namespace talvox::webrtc;

ICESettings Loopback() { return ICESettings{"", {"127.0.0.1"}}; }

// A mesh whose every peer is answered by a PeerConnection of its own; texts
// move at once, a refused candidate is lost (as with the engine).
struct Star {
  Mesh hub{Loopback()};
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<PeerConnection>> remotes;
  std::map<std::string, int64_t> connectedAt;
  std::function<void(const std::string& id, std::span<const uint8_t>)> onRemoteAudio;

  Star() {
    hub.OnSignal = [this](const std::string& id, const std::string&, const std::string& ice) {
      std::shared_ptr<PeerConnection> r;
      {
        std::lock_guard lock(mu);
        auto it = remotes.find(id);
        if (it != remotes.end()) r = it->second;
      }
      if (r) (void)r->AddICECandidate(ice);
    };
    hub.OnPeerConnected = [this](const std::string& id) {
      std::lock_guard lock(mu);
      connectedAt.emplace(id, NowNanos());
      cv.notify_all();
    };
  }

  // Adds a peer and returns once both ends report "connected" (or -1 on failure):
  // nanoseconds from AddPeerAsOfferer to the hub's "connected".
  int64_t Add(const std::string& id) {
    std::weak_ptr<PeerConnection> weakRemote;
    int64_t start = NowNanos();
    auto offer = hub.AddPeerAsOfferer(id);
    if (!offer) return -1;
    auto remote = NewPeerConnection(
        "hub",
        [this, id](const std::string&, const std::string& ice) { (void)hub.AddICECandidate(id, ice); }, Loopback());
    if (!remote) return -1;
    (*remote)->OnAudio = [this, id](std::span<const uint8_t> p) {
      if (onRemoteAudio) onRemoteAudio(id, p);
    };
    {
      std::lock_guard lock(mu);
      remotes[id] = *remote;
    }
    auto answer = (*remote)->HandleOffer(*offer);
    if (!answer || !hub.HandleAnswer(id, *answer)) return -1;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 20s, [&] { return connectedAt.count(id) > 0; })) return -1;
    return connectedAt[id] - start;
  }

  ~Star() {
    (void)hub.Close();
    std::map<std::string, std::shared_ptr<PeerConnection>> rs;
    {
      std::lock_guard lock(mu);
      rs.swap(remotes);
    }
    for (auto& [id, r] : rs) (void)r->Close();
    WaitForClosedConnections();
  }
};

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ThreadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Threads of this process now.
int ThreadCount() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// 1,000 samples at 20 ms pacing from the hub to one peer; the delay of each
// from WriteAudio (through BroadcastAudio) to the far side's OnAudio. The
// sample carries its send time. Also the process CPU over the run, per
// connection end (two ends in this process).
void BM_OneWayDelay(benchmark::State& state) {
  constexpr int kSamples = 1000;
  for (auto _ : state) {
    Star star;
    std::mutex mu;
    std::vector<double> delaysMicros;
    delaysMicros.reserve(kSamples);
    star.onRemoteAudio = [&](const std::string&, std::span<const uint8_t> p) {
      int64_t now = NowNanos();
      if (p.size() < 8) return;
      int64_t sent;
      std::memcpy(&sent, p.data(), 8);
      std::lock_guard lock(mu);
      delaysMicros.push_back((now - sent) / 1000.0);
    };
    if (star.Add("peer") < 0) {
      state.SkipWithError("could not connect");
      return;
    }
    std::vector<uint8_t> sample(80 + 32, 0x5a);
    double cpu0 = CPUSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    auto next = wall0;
    for (int i = 0; i < kSamples; ++i) {
      int64_t now = NowNanos();
      std::memcpy(sample.data(), &now, 8);
      star.hub.BroadcastAudio(sample);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(200ms);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double cpu = CPUSeconds() - cpu0;
    std::lock_guard lock(mu);
    if (delaysMicros.empty()) {
      state.SkipWithError("nothing arrived");
      return;
    }
    std::vector<double> rest(delaysMicros.begin() + 1, delaysMicros.end());
    state.counters["received"] = static_cast<double>(delaysMicros.size());
    state.counters["first_us"] = delaysMicros.front();
    state.counters["p50_us"] = Percentile(rest, 50);
    state.counters["p95_us"] = Percentile(rest, 95);
    state.counters["p99_us"] = Percentile(rest, 99);
    state.counters["max_us"] = rest.empty() ? 0 : *std::max_element(rest.begin(), rest.end());
    state.counters["over_5ms"] = static_cast<double>(std::count_if(rest.begin(), rest.end(), [](double d) { return d > 5000; }));
    state.counters["cpu_pct_per_end"] = 100.0 * cpu / wall / 2.0;
  }
}
BENCHMARK(BM_OneWayDelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Cost on the caller's thread of one BroadcastAudio to seven connected peers
// (each sample goes through every connection's stack on that thread). Also
// the threads each connection end adds (the first connection also starts
// the process-wide ones, so it is left out).
void BM_BroadcastAudioToSeven(benchmark::State& state) {
  Star star;
  std::mutex mu;
  std::map<std::string, int64_t> received;
  star.onRemoteAudio = [&](const std::string& id, std::span<const uint8_t>) {
    std::lock_guard lock(mu);
    ++received[id];
  };
  int threadsWithOne = 0;
  for (int i = 0; i < 7; ++i) {
    if (star.Add("peer" + std::to_string(i)) < 0) {
      state.SkipWithError("could not connect");
      return;
    }
    if (i == 0) threadsWithOne = ThreadCount();
  }
  state.counters["threads_per_end"] = (ThreadCount() - threadsWithOne) / 12.0;
  std::vector<uint8_t> sample(80 + 32, 0x33);
  double sendCPU = 0;
  for (auto _ : state) {
    const double cpu0 = ThreadCPUSeconds();
    star.hub.BroadcastAudio(sample);
    sendCPU += ThreadCPUSeconds() - cpu0;
    // One call per 20 ms, as on the capture path.
    state.PauseTiming();
    std::this_thread::sleep_for(20ms);
    state.ResumeTiming();
  }
  std::this_thread::sleep_for(300ms);
  state.counters["peers"] = static_cast<double>(star.hub.PeerCount());
  // CPU of the calling thread per packet sent to one peer (on loopback it
  // includes the kernel's delivery of the datagram to the receiving socket).
  state.counters["send_cpu_us_per_peer"] = 1e6 * sendCPU / std::max<int64_t>(1, state.iterations()) / 7.0;
  // Share of the samples that reached the peer that got the fewest.
  std::lock_guard lock(mu);
  int64_t fewest = received.size() == 7 ? INT64_MAX : 0;
  for (auto& [id, n] : received) fewest = std::min(fewest, n);
  state.counters["delivered_worst_peer"] = static_cast<double>(fewest) / std::max<int64_t>(1, state.iterations());
}
BENCHMARK(BM_BroadcastAudioToSeven)->Unit(benchmark::kMicrosecond)->Iterations(250);

// From AddPeerAsOfferer to the hub's "connected", texts moved at once.
void BM_TimeToConnected(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    Star star;
    int64_t ns = star.Add("peer");
    if (ns < 0) {
      state.SkipWithError("could not connect");
      return;
    }
    ms.push_back(ns / 1e6);
    state.SetIterationTime(ns / 1e9);
  }
  state.counters["median_ms"] = Percentile(ms, 50);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_TimeToConnected)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

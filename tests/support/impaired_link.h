#pragma once

// Two engines over real connections on loopback whose link is impaired:
// packet loss with iptables' statistic match, delay, jitter, reordering and a
// stall with talvox-delay-queue behind an NFQUEUE rule. One member speaks,
// the other plays what it receives; Compare measures how well what it played
// follows what was said. Shared by the impairment test and its benchmark;
// needs root in the caller's own network namespace.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "devices/fake/fake_devices.h"
#include "engine/engine.h"
#include "engine/engine_test_access.h"
#include "tests/support/speech.h"
#include "tests/support/talker_member.h"
#include "tests/support/wait_until.h"

namespace talvox::testing {

inline constexpr int kImpairQueueNum = 7;
inline constexpr size_t kEnvelopeWindow = 480;  // 10 ms envelope windows

inline bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool CanImpair() { return geteuid() == 0 && Shell("iptables -L INPUT -n"); }

// iptables rules on loopback UDP, removed again when the object goes.
class Rules {
 public:
  explicit Rules(std::vector<std::string> specs) {
    for (auto& s : specs) {
      if (Shell("iptables -A INPUT -p udp " + s)) added_.push_back(std::move(s));
    }
  }
  ~Rules() {
    for (const auto& s : added_) Shell("iptables -D INPUT -p udp " + s);
  }
  Rules(const Rules&) = delete;
  Rules& operator=(const Rules&) = delete;
  size_t Count() const { return added_.size(); }

 private:
  std::vector<std::string> added_;
};

// talvox-delay-queue (at `program`) serving the NFQUEUE rule; bounded by its
// own deadline.
class DelayQueue {
 public:
  DelayQueue(const std::string& program, const std::string& args) {
    if (args.empty()) return;
    pid_ = fork();
    if (pid_ == 0) {
      const std::string cmd = program + " --queue " + std::to_string(kImpairQueueNum) + " --seconds 30 " + args +
                              " >/dev/null 2>&1";
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
      _exit(127);
    }
  }
  ~DelayQueue() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // Waits until the program serves its queue (the kernel lists the queue
  // with a reader in this namespace), so that rules sending packets to it do
  // not drop them meanwhile. True at once when there is no program.
  bool WaitBound(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    if (pid_ <= 0) return true;
    return WaitUntil(
        [] {
          std::ifstream queues("/proc/net/netfilter/nfnetlink_queue");
          int number = -1;
          std::string rest;
          while (queues >> number && std::getline(queues, rest)) {
            if (number == kImpairQueueNum) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  pid_t pid_ = -1;
};

inline std::vector<double> Envelope(std::span<const int16_t> x) {
  std::vector<double> e(x.size() / kEnvelopeWindow);
  for (size_t i = 0; i < e.size(); ++i) e[i] = Rms(x.subspan(i * kEnvelopeWindow, kEnvelopeWindow));
  return e;
}

inline double Pearson(std::span<const double> a, std::span<const double> b) {
  const size_t n = std::min(a.size(), b.size());
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
  ma /= double(n), mb /= double(n);
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

struct Heard {
  double correlation = 0;  // mean over one-second pieces, each at its best lag
  int longestGapMs = 0;    // longest silence where speech was due
  int gapsFrom2sMs = 0;    // the same, counting only from 2 s on
  int gaps = 0;            // silences of 40 ms or more where speech was due
};

// Compares what was said with what was played, piece by piece (adaptation
// and concealment shift the timeline a little, so each piece finds its lag).
inline Heard Compare(std::span<const int16_t> said, std::span<const int16_t> played) {
  const auto es = Envelope(said);
  const auto ep = Envelope(played);
  Heard h;
  constexpr size_t kPiece = 100;  // windows
  constexpr size_t kMaxLag = 60;
  double sum = 0;
  int pieces = 0;
  double peak = 0;
  for (double v : es) peak = std::max(peak, v);
  size_t lag = 0;
  for (size_t start = 0; start + kPiece <= es.size(); start += kPiece) {
    const std::span<const double> s(es.data() + start, kPiece);
    double best = -2;
    for (size_t l = 0; l <= kMaxLag && start + l + kPiece <= ep.size(); ++l) {
      const double c = Pearson(s, std::span<const double>(ep.data() + start + l, kPiece));
      if (c > best) best = c, lag = l;
    }
    if (best < -1) break;
    sum += best;
    ++pieces;
    // Silence where speech was due: played far below what was said.
    int run = 0;
    for (size_t i = 0; i < kPiece; ++i) {
      const bool due = s[i] > 0.25 * peak;
      const bool silent = ep[start + lag + i] < 0.05 * peak;
      run = due && silent ? run + 1 : 0;
      if (run == 4) ++h.gaps;
      h.longestGapMs = std::max(h.longestGapMs, run * 10);
      if (start + i >= 200) h.gapsFrom2sMs = std::max(h.gapsFrom2sMs, run * 10);
    }
  }
  h.correlation = pieces > 0 ? sum / pieces : 0;
  return h;
}

// Per 5 ms bin counts of how long played packets waited: the qth quantile, ms.
inline double WaitQuantileMs(const audio::WaitHistogram& h, double q) {
  uint64_t total = 0, seen = 0;
  for (uint64_t v : h) total += v;
  if (total == 0) return 0;
  for (size_t b = 0; b < h.size(); ++b) {
    seen += h[b];
    if (double(seen) >= q * double(total)) return double(b + 1) * double(audio::kWaitBinNs) / 1e6;
  }
  return double(h.size()) * double(audio::kWaitBinNs) / 1e6;
}

// One member of the call: fake devices, a talker as its microphone.
struct Member {
  Member(const std::string& url, double f0, bool vad, audio::ReceiveOptions receive = {}) : talker(f0) {
    engine::Options o = TalkerOptions(url, devices, talker);
    o.Receive = receive;
    eng = engine::Engine::New({}, o);
    eng->SetProbeMode(probe::ModeStats);  // as the live view does: every kind of row
    eng->SetVADEnabled(vad);
  }
  size_t Decoders() {
    return engine::EngineTestAccess::ConnectedPeers(*eng).size();
  }
  std::shared_ptr<audio::ReceiveStream> Stream(const std::string& peer) {
    return engine::EngineTestAccess::ReceiveStream(*eng, peer);
  }
  audio::ReceiveCounters From(const std::string& peer) {
    auto s = Stream(peer);
    return s ? s->Counters() : audio::ReceiveCounters{};
  }
  audio::WaitHistogram Waits(const std::string& peer) {
    auto s = Stream(peer);
    return s ? s->Waits() : audio::WaitHistogram{};
  }

  Talker talker;
  devices::fake::FakeDevices devices;
  std::unique_ptr<engine::Engine> eng;
};

}  // namespace talvox::testing

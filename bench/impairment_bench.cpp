// Speech over impaired links, with the receive side's tools on and off.
//
// For each link of the impairment test (clean, 5 % and 15 % random loss,
// bursts of three lost packets every second, 40 +- 30 ms jitter with
// reordering, a 300 ms stall) one call of two engines on loopback, the
// speaker talking, the listener playing; the same links once more in a call
// whose members have concealment, FEC and adaptation off (packets decoded as
// they come, as before the receive window). Per link it prints:
//   corr       envelope correlation of what was played with what was said
//   gap        longest silence where speech was due (ms), gaps >= 40 ms
//   conc/fec/stretch/late  frames concealed, rebuilt from FEC, bridged while
//              waiting for a late packet, packets late or dropped
//   wait p50/p95  how long played packets waited in the window (ms; on only)
//   queue p50/p95 the listener's queue of the speaker, sampled every 20 ms
//              from 2 s on (ms)
//   target     the lateness the playout target covers at the end (ms; on only)
// and per call the CPU the process used, per member (% of one core).
//
// Needs root in its own network namespace (iptables, NFQUEUE): scripts/bench
// runs it there. About 90 s.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_server.h"
#include "tests/support/impaired_link.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using namespace talvox;
using namespace talvox::testing;

struct Link {
  const char* name;
  std::vector<std::string> rules;
  std::string delay;  // talvox-delay-queue arguments; empty: none
};

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int QuantileMs(std::vector<int> depths, double q) {
  if (depths.empty()) return 0;
  std::sort(depths.begin(), depths.end());
  return depths[std::min(depths.size() - 1, size_t(q * double(depths.size())))] * 20;
}

bool RunCall(const std::string& url, const std::vector<Link>& links, bool on) {
  const audio::ReceiveOptions opts = on ? audio::ReceiveOptions{}
                                        : audio::ReceiveOptions{.Conceal = false, .FEC = false, .Adapt = false};
  Member speaker(url, 150, false, opts), listener(url, 200, true, opts);
  auto code = speaker.eng->HostRoom("Sam");
  if (!code || !listener.eng->JoinRoom(*code, "Liv")) return false;
  if (!WaitUntil([&] { return speaker.Decoders() == 1 && listener.Decoders() == 1; }, 30s)) return false;
  const std::string from = speaker.eng->PeerID();
  speaker.talker.Speak(true);
  if (!WaitUntil([&] { return listener.devices.LastOutput() && listener.devices.LastOutput()->PlayedSamples() > 48000; },
                 10s)) {
    return false;
  }
  std::printf("receive side %s\n", on ? "on (concealment, FEC, adaptation)" : "off (decoded as they come)");
  std::printf("%-36s %6s %8s %5s %5s %5s %7s %5s %9s %9s %6s\n", "link", "corr", "gap(ms)", "gaps", "conc", "fec",
              "stretch", "late", "wait50/95", "queue50/95", "target");
  const double cpu0 = CPUSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  for (const Link& l : links) {
    const audio::ReceiveCounters before = listener.From(from);
    const audio::WaitHistogram waitsBefore = listener.Waits(from);
    const size_t saidMark = speaker.talker.Said().size();
    const size_t playedMark = listener.devices.LastOutput()->PlayedSamples();
    std::vector<int> depths;
    {
      DelayQueue dq(TALVOX_DELAY_QUEUE, l.delay);
      if (!dq.WaitBound()) return false;
      Rules rules(l.rules);
      if (rules.Count() != l.rules.size()) return false;
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < 5s) {
        if (std::chrono::steady_clock::now() - start >= 2s) {
          depths.push_back(engine::EngineTestAccess::PeerQueueDepth(*listener.eng, from));
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    std::this_thread::sleep_for(300ms);
    const auto said = speaker.talker.Said();
    const auto played = listener.devices.LastOutput()->PlayedSince(playedMark);
    const Heard h = Compare(std::span<const int16_t>(said.data() + saidMark, said.size() - saidMark), played);
    const audio::ReceiveCounters after = listener.From(from);
    audio::WaitHistogram waits = listener.Waits(from);
    for (size_t b = 0; b < waits.size(); ++b) waits[b] -= waitsBefore[b];
    char wait[32] = "-";
    if (on) std::snprintf(wait, sizeof wait, "%.0f/%.0f", WaitQuantileMs(waits, 0.5), WaitQuantileMs(waits, 0.95));
    char queue[32];
    std::snprintf(queue, sizeof queue, "%d/%d", QuantileMs(depths, 0.5), QuantileMs(depths, 0.95));
    char target[16] = "-";
    if (on) std::snprintf(target, sizeof target, "%.0f", after.TargetMs);
    std::printf("%-36s %6.3f %8d %5d %5llu %5llu %7llu %5llu %9s %9s %6s\n", l.name, h.correlation, h.longestGapMs, h.gaps,
                (unsigned long long)(after.Concealed - before.Concealed),
                (unsigned long long)(after.FECRecovered - before.FECRecovered),
                (unsigned long long)(after.Stretched - before.Stretched),
                (unsigned long long)(after.LateDropped - before.LateDropped), wait, queue, target);
    std::fflush(stdout);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("CPU per member: %.1f %% of one core\n\n", 100.0 * (CPUSeconds() - cpu0) / wall / 2.0);
  speaker.talker.Speak(false);
  return true;
}

}  // namespace

int main() {
  if (!CanImpair()) {
    std::printf("impairment bench: needs root and iptables in its own network namespace (scripts/bench)\n");
    return 0;
  }
  setenv("TALVOX_STUN_URL", "", 1);
  setenv("TALVOX_ICE_ADDRESSES", "127.0.0.1", 1);
  auto server = TestServer::Start();
  if (!server) {
    std::fprintf(stderr, "room server: %s\n", server.error().Text().c_str());
    return 1;
  }
  const std::string nfq = "-j NFQUEUE --queue-num " + std::to_string(kImpairQueueNum);
  const std::vector<Link> links = {
      {"clean", {}, ""},
      {"5 % random loss", {"-m statistic --mode random --probability 0.05 -j DROP"}, ""},
      {"15 % random loss", {"-m statistic --mode random --probability 0.15 -j DROP"}, ""},
      {"bursts of 3 every second",
       {"-m statistic --mode nth --every 50 --packet 0 -j DROP", "-m statistic --mode nth --every 49 --packet 0 -j DROP",
        "-m statistic --mode nth --every 48 --packet 0 -j DROP"},
       ""},
      {"40 +- 30 ms jitter with reordering", {nfq}, "--delay-ms 40 --jitter-ms 30 --seed 3"},
      {"a 300 ms stall, then clean", {nfq}, "--spike-at-ms 1000 --spike-ms 300"},
  };
  int rc = 0;
  for (bool on : {true, false}) {
    if (!RunCall((*server)->Url(), links, on)) {
      std::fprintf(stderr, "call %s did not come up\n", on ? "on" : "off");
      rc = 1;
    }
  }
  return rc;
}

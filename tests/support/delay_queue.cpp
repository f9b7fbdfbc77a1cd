// talvox-delay-queue: delays packets that an iptables NFQUEUE rule hands it,
// for tests of jittery links (the kernel here has no netem).
//
//   talvox-delay-queue --queue N --seconds S [--delay-ms D] [--jitter-ms J]
//                      [--spike-at-ms T --spike-ms L] [--seed X]
//
// Each packet is released D ms plus a uniform draw from [-J, +J] ms (never
// below 0) after it came; packets whose delays cross are released out of
// order (reordering). With a spike, every packet arriving in [T, T + L) ms
// after start is held until T + L: one stall of L ms, then a burst. Prints
// "ready" once bound to the queue. Stops by itself after S seconds (at most
// 120), releasing what it still holds; SIGTERM/SIGINT stop it early the same
// way.

#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct Held {
  int64_t releaseMs;
  uint64_t order;  // arrival order, to keep equal release times stable
  uint32_t id;
  bool operator>(const Held& o) const {
    return releaseMs != o.releaseMs ? releaseMs > o.releaseMs : order > o.order;
  }
};

struct State {
  int64_t startMs = 0;
  double delayMs = 0, jitterMs = 0;
  int64_t spikeAtMs = -1, spikeMs = 0;
  std::mt19937_64 rng;
  uint64_t arrivals = 0;
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
};

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* nfa, void* data) {
  auto* st = static_cast<State*>(data);
  nfqnl_msg_packet_hdr* ph = nfq_get_msg_packet_hdr(nfa);
  if (!ph) return 0;
  const int64_t now = nowMs();
  double d = st->delayMs;
  if (st->jitterMs > 0) d += std::uniform_real_distribution<double>(-st->jitterMs, st->jitterMs)(st->rng);
  int64_t release = now + static_cast<int64_t>(std::max(0.0, d));
  const int64_t since = now - st->startMs;
  if (st->spikeAtMs >= 0 && since >= st->spikeAtMs && since < st->spikeAtMs + st->spikeMs) {
    release = std::max(release, st->startMs + st->spikeAtMs + st->spikeMs);
  }
  st->held.push({release, st->arrivals++, ntohl(ph->packet_id)});
  return 0;
}

bool numberArg(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  double queueNum = -1, seconds = -1, seed = 1, spikeAt = -1, spike = 0;
  State st;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    double* target = a == "--queue"       ? &queueNum
                     : a == "--seconds"   ? &seconds
                     : a == "--delay-ms"  ? &st.delayMs
                     : a == "--jitter-ms" ? &st.jitterMs
                     : a == "--spike-at-ms" ? &spikeAt
                     : a == "--spike-ms"  ? &spike
                     : a == "--seed"      ? &seed
                                          : nullptr;
    if (!target || i + 1 >= argc || !numberArg(argv[++i], *target) || *target < 0) {
      std::fprintf(stderr, "talvox-delay-queue: bad argument %s\n", a.c_str());
      return 2;
    }
  }
  if (queueNum < 0 || queueNum > 65535 || seconds <= 0) {
    std::fprintf(stderr, "usage: talvox-delay-queue --queue N --seconds S [--delay-ms D] [--jitter-ms J] "
                         "[--spike-at-ms T --spike-ms L] [--seed X]\n");
    return 2;
  }
  seconds = std::min(seconds, 120.0);
  st.rng.seed(static_cast<uint64_t>(seed));
  st.spikeAtMs = spikeAt >= 0 && spike > 0 ? static_cast<int64_t>(spikeAt) : -1;
  st.spikeMs = static_cast<int64_t>(spike);

  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  nfq_handle* h = nfq_open();
  if (!h) {
    std::perror("talvox-delay-queue: nfq_open");
    return 1;
  }
  nfq_q_handle* qh = nfq_create_queue(h, static_cast<uint16_t>(queueNum), &onPacket, &st);
  if (!qh) {
    std::perror("talvox-delay-queue: nfq_create_queue");
    nfq_close(h);
    return 1;
  }
  // Only the verdict is needed: little of each packet is copied.
  nfq_set_mode(qh, NFQNL_COPY_PACKET, 64);
  const int fd = nfq_fd(h);
  st.startMs = nowMs();
  const int64_t endMs = st.startMs + static_cast<int64_t>(seconds * 1000);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<char> buf(65536);
  uint64_t released = 0;
  while (!stopping && nowMs() < endMs) {
    int64_t wait = std::min<int64_t>(endMs - nowMs(), 50);
    if (!st.held.empty()) wait = std::clamp<int64_t>(st.held.top().releaseMs - nowMs(), 0, wait);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait)) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        nfq_handle_packet(h, buf.data(), static_cast<int>(n));
      } else if (getenv("DQ_DEBUG")) {
        std::perror("recv");
      }
    }
    const int64_t now = nowMs();
    while (!st.held.empty() && st.held.top().releaseMs <= now) {
      nfq_set_verdict(qh, st.held.top().id, NF_ACCEPT, 0, nullptr);
      st.held.pop();
      ++released;
    }
  }
  while (!st.held.empty()) {
    nfq_set_verdict(qh, st.held.top().id, NF_ACCEPT, 0, nullptr);
    st.held.pop();
    ++released;
  }
  nfq_destroy_queue(qh);
  nfq_close(h);
  std::fprintf(stderr, "talvox-delay-queue: released %llu packets\n", static_cast<unsigned long long>(released));
  return 0;
}

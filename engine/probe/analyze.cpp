/*
 * Turns the latency probe's trace rows into percentile summaries and renders them as a text table
 * or as JSON. analyzeRows gathers one value list per pipeline stage from the send rows. It joins
 * each receive row to a sender's times and to a play time, and collects echo round trips overall
 * and per peer. summarize then reduces every list to nearest-rank percentiles, min, max and mean.
 * CrossCheck tests whether the echo round trip agrees with twice the one-way stage sum.
 */
#include "engine/probe/analyze.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace talvox::probe {

namespace {

// Differences and products wrap like two's-complement arithmetic instead of
// overflowing: rows read back from a trace file may hold any 64-bit values.
int64_t sub(int64_t a, int64_t b) {
  // Casting through uint64_t makes the wraparound defined: sub(INT64_MIN, 1) yields INT64_MAX
  // instead of undefined behavior.
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// vsnprintf reports the full length needed, so most calls fit the 256-byte stack buffer in one
// pass, and only longer text takes a second, exactly sized pass.
__attribute__((format(printf, 2, 3))) void appendf(std::string& out, const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  // n+1 leaves room for the terminator vsnprintf writes. The list is restarted because the first
  // pass consumed it, and resize drops the terminator again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(static_cast<size_t>(n));
  out += big;
}

// These are the positions in analyzeRows' stage lists. The assert keeps kStageNames at one entry
// per stage, since each summary is stored under kStageNames[i].
enum StageIndex {
  kAEC, kNS, kDereverb, kAGC, kVAD, kEncode, kSerialize, kNetwork, kDecode, kJitter,
  kCNGLearn, kPlayout, kTotal, kStageCount
};
static_assert(std::size(kStageNames) == kStageCount);

// Returns a static zero record when Stages is empty or lacks the name, so callers can read N and
// the percentiles without checks.
const StageStats& stageOrZero(const Analysis& a, const char* name) {
  static const StageStats zero{};
  if (!a.Stages) return zero;
  auto it = a.Stages->find(name);
  return it == a.Stages->end() ? zero : it->second;
}

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Prints a frame-count metric as frames, then scaled by 20 for the ms estimate row: a P50 of 3
// frames prints 3, then 60.
void appendFrameMetricRows(std::string& out, const char* framesLabel, const char* msLabel,
                           const StageStats& s) {
  appendf(out, "%-22s %10" PRId64 " %10" PRId64 " %10" PRId64 " %10.2f\n", framesLabel, s.P50,
          s.P95, s.P99, static_cast<double>(s.MeanNs));
  appendf(out, "%-22s %10" PRId64 " %10" PRId64 " %10" PRId64 " %10.2f\n", msLabel,
          mul(s.P50, 20), mul(s.P95, 20), mul(s.P99, 20), static_cast<double>(s.MeanNs) * 20.0);
}

// JSON with the keys in the order they are written.
using Json = nlohmann::ordered_json;

Json StatsJson(const StageStats& s) {
  return Json{{"N", s.N},     {"P50", s.P50}, {"P95", s.P95},      {"P99", s.P99},
              {"Min", s.Min}, {"Max", s.Max}, {"MeanNs", s.MeanNs}};
}

// An absent map is written as null, a present but empty one as {}.
Json StatsJson(const std::optional<std::map<std::string, StageStats>>& m) {
  if (!m) return nullptr;
  Json out = Json::object();
  for (const auto& [k, v] : *m) out[k] = StatsJson(v);
  return out;
}

// Output is compact (indent -1), and bytes that are not valid UTF-8 are replaced, so odd peer ids
// from a trace still give valid JSON.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Sorts a copy and picks the element at index floor(p*(n-1)/100). With n=10, P50 is v[4] and P95
// and P99 are both v[8]; with n=1, all three are v[0]. Empty input returns the default record.
StageStats summarize(std::span<const int64_t> values) {
  const size_t n = values.size();
  if (n == 0) return {};
  std::vector<int64_t> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  StageStats s;
  s.N = static_cast<int64_t>(n);
  s.P50 = v[(50 * n - 50) / 100];
  s.P95 = v[(95 * n - 95) / 100];
  s.P99 = v[(99 * n - 99) / 100];
  s.Min = v.front();
  s.Max = v.back();
  // A 128-bit sum cannot overflow; the mean lies between Min and Max.
  __int128 sum = 0;
  for (int64_t x : v) sum += x;
  // Division truncates toward zero, so {1, 2} gives a mean of 1 and {-1, -2} gives -1.
  s.MeanNs = static_cast<int64_t>(sum / static_cast<__int128>(n));
  return s;
}

Analysis analyzeRows(std::span<const SendRow> send, std::span<const RecvRow> recv,
                     std::span<const PlayedRow> played, std::span<const EchoRow> echo) {
  Analysis a;
  std::vector<int64_t> stages[kStageCount];

  // 1. The send side: this member's own capture path, every send row.
  std::unordered_map<uint64_t, const SendRow*> sendBySeq;
  sendBySeq.reserve(send.size());
  std::vector<int64_t> onsets;
  for (const SendRow& s : send) {
    sendBySeq[s.Seq] = &s;  // the later (more recent) row of a number wins
    stages[kAEC].push_back(s.AECDurNs);
    stages[kNS].push_back(s.NSDurNs);
    stages[kDereverb].push_back(s.DereverbDurNs);
    stages[kAGC].push_back(s.AGCDurNs);
    stages[kVAD].push_back(s.VADDurNs);
    // Encode time counts from the DSP start when the row has one, and otherwise from capture, so
    // rows without that stamp still yield a value.
    stages[kEncode].push_back(s.TDSPStartNs != 0 ? sub(s.TEncodedNs, s.TDSPStartNs)
                                                 : sub(s.TEncodedNs, s.TCaptureNs));
    stages[kSerialize].push_back(sub(s.TSentNs, s.TEncodedNs));
    // Zero onsets are left out, matching FormatText's note that only non-zero onsets count.
    if (s.VADOnsetFrames != 0) onsets.push_back(s.VADOnsetFrames);
  }

  // 2. Play times, ascending.
  std::vector<int64_t> playTimes;
  playTimes.reserve(played.size());
  for (const PlayedRow& p : played) playTimes.push_back(p.TPlayedNs);
  // Sorted so that addFrame can binary-search for the first play at or after a frame was queued.
  std::sort(playTimes.begin(), playTimes.end());

  // 3. Echo round trips, overall and per peer.
  std::vector<int64_t> echoAll;
  echoAll.reserve(echo.size());
  std::map<std::string, std::vector<int64_t>> perPeer;
  for (const EchoRow& e : echo) {
    echoAll.push_back(e.RttNs);
    if (!e.PeerID.empty()) perPeer[e.PeerID].push_back(e.RttNs);
  }

  // 4. The receive rows to analyze, one per (sender, sequence number), the
  // more recent row winning. Rows with the sender's stamps stand alone; the
  // others need the send row of their number.
  std::map<std::pair<std::string, uint64_t>, const RecvRow*> stamped;
  std::map<uint64_t, const RecvRow*> unstamped;
  for (const RecvRow& r : recv) {
    // A row with either sender stamp is keyed by (peer, seq), so equal numbers from different
    // senders stay apart. An unstamped row is keyed by seq alone and kept only if a send row of
    // that number exists; otherwise it counts nowhere, not even in FramesJoined.
    if (r.TSenderCaptureNs != 0 || r.TSenderEncodedNs != 0) {
      stamped[{r.PeerID, r.Seq}] = &r;
    } else if (sendBySeq.contains(r.Seq)) {
      unstamped[r.Seq] = &r;
    }
  }

  struct SenderLists {
    std::vector<int64_t> network, total, playout, depth;
  };
  std::map<std::string, SenderLists> perSender;
  std::vector<int64_t> queueDepth;
  queueDepth.reserve(stamped.size() + unstamped.size());

  // 5. Per received frame; `capture` and `handedOver` are the sender's times.
  auto addFrame = [&](const RecvRow& r, int64_t capture, int64_t handedOver) {
    stages[kNetwork].push_back(sub(r.TReceivedNs, handedOver));
    stages[kDecode].push_back(sub(r.TDecodedNs, r.TReceivedNs));
    stages[kJitter].push_back(sub(r.TQueuedNs, r.TDecodedNs));
    stages[kCNGLearn].push_back(r.CNGLearnDurNs);
    queueDepth.push_back(r.JitterDepth);
    // Rows without a peer id feed the overall stages but no per-sender list.
    SenderLists* mine = r.PeerID.empty() ? nullptr : &perSender[r.PeerID];
    if (mine) {
      mine->network.push_back(sub(r.TReceivedNs, handedOver));
      mine->depth.push_back(r.JitterDepth);
    }
    int64_t p = r.TPlayedNs;
    // Without a recorded play time, a frame is credited to the first play at or after its
    // queueing. When there is none, p stays 0, and the frame counts toward network, decode, jitter
    // and depth but not toward playout or total.
    if (p == 0) {
      auto it = std::lower_bound(playTimes.begin(), playTimes.end(), r.TQueuedNs);
      p = it == playTimes.end() ? 0 : *it;
    }
    if (p > 0) {
      stages[kPlayout].push_back(sub(p, r.TQueuedNs));
      stages[kTotal].push_back(sub(p, capture));
      if (mine) {
        mine->playout.push_back(sub(p, r.TQueuedNs));
        mine->total.push_back(sub(p, capture));
      }
    }
  };
  // Stamped rows measure network from the sender's encode stamp, while unstamped rows use this
  // member's own send row. The order of the two passes does not matter, since summarize sorts.
  for (const auto& [key, r] : stamped) addFrame(*r, r->TSenderCaptureNs, r->TSenderEncodedNs);
  for (const auto& [seq, r] : unstamped) {
    const SendRow& s = *sendBySeq[seq];
    addFrame(*r, s.TCaptureNs, s.TSentNs);
  }
  a.FramesJoined = static_cast<int64_t>(stamped.size() + unstamped.size());

  // 6. Summaries.
  a.Stages.emplace();
  // Stages is set even with no rows, so every stage name appears in the output with an empty
  // summary.
  for (int i = 0; i < kStageCount; ++i) (*a.Stages)[kStageNames[i]] = summarize(stages[i]);
  a.PerPeerRTT.emplace();
  for (const auto& [peer, rtts] : perPeer) (*a.PerPeerRTT)[peer] = summarize(rtts);
  a.PerSender.emplace();
  for (const auto& [peer, l] : perSender) {
    SenderStats& st = (*a.PerSender)[peer];
    // Frames counts every row of this sender, played or not, because each row adds exactly one
    // network value.
    st.Frames = static_cast<int64_t>(l.network.size());
    st.Network = summarize(l.network);
    st.Total = summarize(l.total);
    st.Playout = summarize(l.playout);
    st.QueueDepth = summarize(l.depth);
  }
  a.QueueDepth = summarize(queueDepth);
  a.EchoRTT = summarize(echoAll);
  a.VADOnset = summarize(onsets);
  return a;
}

// Prints one row per stage in milliseconds, with dashes for stages without values. The queue
// depth, echo, VAD onset and sender sections follow, each only when it has data.
std::string Analysis::FormatText() const {
  std::string out;
  appendf(out, "frames analyzed: %" PRId64 "\n", FramesJoined);
  appendf(out, "%-12s %10s %10s %10s %10s\n", "stage", "p50_ms", "p95_ms", "p99_ms", "mean_ms");
  for (const char* name : kStageNames) {
    const StageStats& s = stageOrZero(*this, name);
    if (s.N != 0) {
      appendf(out, "%-12s %10.3f %10.3f %10.3f %10.3f\n", name, ms(s.P50), ms(s.P95), ms(s.P99),
              ms(s.MeanNs));
    } else {
      appendf(out, "%-12s %10s %10s %10s %10s\n", name, "-", "-", "-", "-");
    }
  }
  if (QueueDepth.N > 0) {
    out += "\n";
    appendf(out, "%-22s %10s %10s %10s %10s\n", "metric", "p50", "p95", "p99", "mean");
    appendFrameMetricRows(out, "queue_depth_frames", "queue_depth_ms_est", QueueDepth);
  }
  if (EchoRTT.N > 0) {
    out += "\n";
    appendf(out, "audio-frame echo round-trips: %" PRId64 "\n", EchoRTT.N);
    appendf(out, "%-22s %10s %10s %10s %10s\n", "metric", "p50_ms", "p95_ms", "p99_ms", "mean_ms");
    appendf(out, "%-22s %10.3f %10.3f %10.3f %10.3f\n", "echo_rtt", ms(EchoRTT.P50),
            ms(EchoRTT.P95), ms(EchoRTT.P99), ms(EchoRTT.MeanNs));
  }
  if (VADOnset.N > 0) {
    out += "\n";
    appendf(out, "VAD speech bursts observed: %" PRId64 " (only non-zero onsets count)\n",
            VADOnset.N);
    appendf(out, "%-22s %10s %10s %10s %10s\n", "metric", "p50", "p95", "p99", "mean");
    appendFrameMetricRows(out, "vad_onset_frames", "vad_onset_ms_est", VADOnset);
  }
  if (PerSender && !PerSender->empty()) {
    out += "\n";
    appendf(out, "received from %zu sender(s)\n", PerSender->size());
    // %-10.10s both pads peer ids and cuts them to 10 characters so the columns stay aligned. The
    // depth column is the sender's median queue depth in frames.
    appendf(out, "%-10s %7s %8s %8s %8s %8s %8s %6s %9s %5s %5s %6s\n", "sender", "frames",
            "net_p50", "net_p95", "tot_p50", "tot_p95", "play_p50", "depth", "concealed", "fec",
            "late", "target");
    for (const auto& [peer, st] : *PerSender) {
      // A percentile in ms, or "-" without values.
      auto cell = [](const StageStats& s, int64_t StageStats::*pct) {
        std::string t = "-";
        if (s.N != 0) {
          t.clear();
          appendf(t, "%.3f", ms(s.*pct));
        }
        return t;
      };
      appendf(out,
              "%-10.10s %7" PRId64 " %8s %8s %8s %8s %8s %6" PRId64 " %9" PRId64 " %5" PRId64
              " %5" PRId64 " %6" PRId64 "\n",
              peer.c_str(), st.Frames, cell(st.Network, &StageStats::P50).c_str(),
              cell(st.Network, &StageStats::P95).c_str(), cell(st.Total, &StageStats::P50).c_str(),
              cell(st.Total, &StageStats::P95).c_str(), cell(st.Playout, &StageStats::P50).c_str(), st.QueueDepth.P50, st.Concealed, st.FECRecovered,
              st.LateDropped, st.TargetDepth);
    }
    out += "(times in ms; network and total from the sender's own stamps)\n";
  }
  return out;
}

void Analysis::Format(std::ostream& out) const {
  const std::string text = FormatText();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Passes when there are no echo round trips. Otherwise the echo P50 should be near twice the
// summed P50s of encode, serialize, network, decode and jitter; the +1 avoids dividing by zero.
// Example: a 10 ms sum expects 20 ms, and an echo P50 of 25 ms gives a ratio of about 0.25, which
// fails at tolerance 0.2.
Status Analysis::CrossCheck(double tolerance) const {
  if (EchoRTT.N == 0) return {};
  int64_t stageSum = 0;
  for (const char* name : {"encode", "serialize", "network", "decode", "jitter"}) {
    stageSum = add(stageSum, stageOrZero(*this, name).P50);
  }
  const int64_t expected = mul(stageSum, 2);
  const double delta = std::fabs(static_cast<double>(EchoRTT.P50) - static_cast<double>(expected));
  const double ratio = delta / (static_cast<double>(expected) + 1);
  if (ratio > tolerance) {
    std::string text;
    appendf(text, "echo RTT p50 %.3fms diverges from 2x stage sum %.3fms (delta %.3fms, tol %.0f%%)",
            static_cast<double>(EchoRTT.P50) / 1e6, static_cast<double>(expected) / 1e6,
            std::trunc(delta) / 1e6, tolerance * 100);
    return Fail(std::move(text));
  }
  return {};
}

std::string ToJson(const StageStats& s) { return Dump(StatsJson(s)); }

// PerSender stays null when absent and becomes an object, possibly empty, when present, the same
// rule StatsJson applies to the other optional maps.
std::string ToJson(const Analysis& a) {
  Json perSender = nullptr;
  if (a.PerSender) {
    perSender = Json::object();
    for (const auto& [peer, st] : *a.PerSender) {
      perSender[peer] = Json{{"Frames", st.Frames},
                             {"Network", StatsJson(st.Network)},
                             {"Total", StatsJson(st.Total)},
                             {"Playout", StatsJson(st.Playout)},
                             {"QueueDepth", StatsJson(st.QueueDepth)},
                             {"Concealed", st.Concealed},
                             {"FECRecovered", st.FECRecovered},
                             {"LateDropped", st.LateDropped},
                             {"TargetDepth", st.TargetDepth},
                             {"Stretched", st.Stretched},
                             {"Wait", StatsJson(st.Wait)}};
    }
  }
  return Dump(Json{{"FramesJoined", a.FramesJoined},
                   {"Stages", StatsJson(a.Stages)},
                   {"QueueDepth", StatsJson(a.QueueDepth)},
                   {"EchoRTT", StatsJson(a.EchoRTT)},
                   {"PerPeerRTT", StatsJson(a.PerPeerRTT)},
                   {"VADOnset", StatsJson(a.VADOnset)},
                   {"PerSender", std::move(perSender)}});
}

}  // namespace talvox::probe

#pragma once

// Latency statistics over the recent probe rows: per-stage percentiles of the
// voice path, playout queue depth, voice-activity onsets and echo round trips.
// Everything here works on values no other thread touches and may run on any
// thread.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/probe/records.h"

namespace talvox::probe {

// Summary of a list of values. Unit: that of the values (ns for stages and
// round trips, frames for queue depth and onsets; MeanNs then holds frames).
// N == 0 means no data, and then every field is 0.
struct StageStats {
  int64_t N = 0;
  int64_t P50 = 0;
  int64_t P95 = 0;
  int64_t P99 = 0;
  int64_t Min = 0;
  int64_t Max = 0;
  int64_t MeanNs = 0;

  bool operator==(const StageStats&) const = default;
};

// The thirteen stage names, in report order.
inline constexpr const char* kStageNames[] = {
    "aec",    "ns",      "dereverb", "agc",    "vad",       "encode",  "serialize",
    "network", "decode", "jitter",   "cng_learn", "playout", "total"};

// What this member received from one sender: latencies measured against the
// sender's own stamps (trailer), playout queue depth, and the loss and playout
// counters the engine adds to a live analysis (0 in a report of trace files).
struct SenderStats {
  int64_t Frames = 0;     // received frames with the sender's stamps
  StageStats Network;     // received - sender's encoder returned (includes its hand-over)
  StageStats Total;       // played - sender's capture
  StageStats Playout;     // played - queued
  StageStats QueueDepth;  // frames queued for the sender after each write
  int64_t Concealed = 0;     // missing frames filled by the decoder's concealment
  int64_t FECRecovered = 0;  // missing frames rebuilt from the next packet's FEC data
  int64_t LateDropped = 0;   // frames that arrived too late or were dropped to shorten the queue
  int64_t TargetDepth = 0;   // current playout target, frames
  int64_t Stretched = 0;     // concealment frames played while waiting for a late packet
  StageStats Wait;           // how long played packets waited in the receive window, lately (ns, 5 ms steps)

  bool operator==(const SenderStats&) const = default;
};

struct Analysis {
  // Received frames analyzed: those carrying their sender's stamps, plus
  // (older trace files without them) those whose sequence number is also in
  // the send rows.
  int64_t FramesJoined = 0;
  // Stage name -> stats; all thirteen keys once computed. Absent (JSON null)
  // in the empty Analysis.
  std::optional<std::map<std::string, StageStats>> Stages;
  StageStats QueueDepth;  // JitterDepth of the joined receive rows
  StageStats EchoRTT;     // RttNs of all echo rows
  // Peer id -> echo round trips of that peer (non-empty ids only). Absent
  // (JSON null) in the empty Analysis.
  std::optional<std::map<std::string, StageStats>> PerPeerRTT;
  StageStats VADOnset;    // non-zero VADOnsetFrames of the send rows
  // Sender peer id -> what was received from it (rows with a peer id only).
  // Absent (JSON null) in the empty Analysis.
  std::optional<std::map<std::string, SenderStats>> PerSender;

  bool operator==(const Analysis&) const = default;

  // Writes the fixed-width text report. Stream errors are ignored.
  void Format(std::ostream& out) const;
  // The same report as a text.
  std::string FormatText() const;

  // Tests the echo round trip's median against twice the sum of the one-way
  // stage medians (encode, serialize, network, decode, jitter). `tolerance` is
  // a fraction (0.25 = 25 %). Success when there are no echo rows.
  Status CrossCheck(double tolerance) const;
};

// JSON object with the field names as keys ("FramesJoined", "Stages",
// "QueueDepth", "EchoRTT", "PerPeerRTT", "VADOnset", "PerSender"; each
// StageStats as {"N","P50","P95","P99","Min","Max","MeanNs"}, each SenderStats
// as {"Frames","Network","Total","Playout","QueueDepth","Concealed",
// "FECRecovered","LateDropped","TargetDepth","Stretched","Wait"}); integers only; the maps are null
// in the empty Analysis.
std::string ToJson(const Analysis& a);
std::string ToJson(const StageStats& s);

// Summarizes every stage. The send-side stages (aec .. serialize) and the
// voice-activity onsets come from this member's own send rows. The receive-side
// stages come from the receive rows, each measured against its sender's stamps;
// a receive row without them (older trace files) is joined with the send row of
// the same sequence number instead, and skipped when there is none. Lists are
// oldest first. Pure.
Analysis analyzeRows(std::span<const SendRow> send, std::span<const RecvRow> recv,
                     std::span<const PlayedRow> played, std::span<const EchoRow> echo);

// Lower-nearest-rank percentiles, min, max and truncated mean of `values`.
// Does not reorder its argument.
StageStats summarize(std::span<const int64_t> values);

}  // namespace talvox::probe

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

struct Analysis {
  // Sequence numbers found in both the send and the receive rows.
  int64_t FramesJoined = 0;
  // Stage name -> stats; all thirteen keys once computed. Absent (JSON null)
  // in the empty Analysis.
  std::optional<std::map<std::string, StageStats>> Stages;
  StageStats QueueDepth;  // JitterDepth of the joined receive rows
  StageStats EchoRTT;     // RttNs of all echo rows
  // Peer id -> echo round trips of that peer (non-empty ids only). Absent
  // (JSON null) in the empty Analysis.
  std::optional<std::map<std::string, StageStats>> PerPeerRTT;
  StageStats VADOnset;    // non-zero VADOnsetFrames of the joined send rows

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
// "QueueDepth", "EchoRTT", "PerPeerRTT", "VADOnset"; each StageStats as
// {"N","P50","P95","P99","Min","Max","MeanNs"}); integers only; the two maps are
// null in the empty Analysis.
std::string ToJson(const Analysis& a);
std::string ToJson(const StageStats& s);

// Joins send and receive rows by sequence number and summarizes every stage.
// Lists are oldest first. Pure.
Analysis analyzeRows(std::span<const SendRow> send, std::span<const RecvRow> recv,
                     std::span<const PlayedRow> played, std::span<const EchoRow> echo);

// Lower-nearest-rank percentiles, min, max and truncated mean of `values`.
// Does not reorder its argument.
StageStats summarize(std::span<const int64_t> values);

}  // namespace talvox::probe

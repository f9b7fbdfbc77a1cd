#pragma once

// The probe's records: the mode word, the voice-activity event codes, the
// construction options and the six row kinds the engine hands to the Recorder
// at its measuring points. All times are wall-clock nanoseconds since
// 1970-01-01 UTC (talvox::NowNanos); durations are differences of such times.

#include <cstdint>
#include <string>

namespace talvox::probe {

// What the probe does. The page's probe selector sends these numbers. Any other
// non-zero value records like ModeStats: recording only asks whether the mode
// is non-zero, trace lines only whether it equals ModeFullTrace.
enum Mode : int32_t {
  ModeOff = 0,        // nothing is stamped or recorded
  ModeStats = 1,      // frames stamped, rows kept in memory for the statistics
  ModeFullTrace = 2,  // as ModeStats, and every row is written to its trace file
};

// Kind of a voice-activity row. 0 is never recorded.
enum VADEvent : uint8_t {
  VADEventNonSpeech = 1,  // the detector judged the frame non-speech
  VADEventHangover = 2,   // speech only because of the detector's hangover
  VADEventOnset = 3,      // first speech frame after one or more non-speech frames
};

// Construction options. The zero value is a probe that is off, with no files,
// no echo requests and no pings. An empty path means "no such file".
struct Options {
  probe::Mode InitialMode = ModeOff;
  // True with InitialMode == ModeOff requests a full trace instead.
  bool Enabled = false;
  std::string SendLogPath;
  std::string RecvLogPath;
  std::string PlayedLogPath;
  std::string EchoLogPath;
  std::string VADLogPath;
  std::string DCPingLogPath;
  // The audio frame whose sequence number is a multiple of EchoEvery (0
  // included) carries FlagEchoRequest; 0 means no echo requests.
  uint64_t EchoEvery = 0;
  // Ping requests per second; the ping period is 1e9 / DCPingHz ns (integer
  // division); 0 or less means no pings.
  int64_t DCPingHz = 0;

  bool operator==(const Options&) const = default;
};

// One per audio frame sent with a trailer, recorded after the broadcast.
struct SendRow {
  uint64_t Seq = 0;          // the frame's sequence number, as in its trailer
  int64_t TCaptureNs = 0;    // capture callback began handling the frame
  int64_t TDSPStartNs = 0;   // processing done (after VAD), encoding begins; 0 = not measured
  int64_t TEncodedNs = 0;    // the Opus encoder returned
  int64_t TSentNs = 0;       // the broadcast to all peers returned
  int64_t AECDurNs = 0;
  int64_t NSDurNs = 0;
  int64_t DereverbDurNs = 0;
  int64_t AGCDurNs = 0;
  int64_t VADDurNs = 0;
  uint32_t VADOnsetFrames = 0;  // length of the non-speech run this frame ends, else 0
  uint32_t FrameBytes = 0;      // Opus packet size, trailer not included

  bool operator==(const SendRow&) const = default;
};

// One per received audio frame that carried a trailer and was decoded. The
// sender's own stamps come from the frame's trailer, so the row pairs with the
// sender's numbering and clock without any send row of this member. Like
// EchoRow it holds the peer id: pass it to RecordRecv by value (moved).
struct RecvRow {
  uint64_t Seq = 0;          // from the frame's trailer (the sender's numbering)
  int64_t TReceivedNs = 0;   // the reception callback was entered
  int64_t TDecodedNs = 0;    // Opus decoding returned
  int64_t TQueuedNs = 0;     // decoded samples written into the peer's playout queue
  int64_t TPlayedNs = 0;     // play time when known; the reception path passes 0
  int64_t CNGLearnDurNs = 0;
  uint32_t JitterDepth = 0;  // whole 20 ms frames queued for that peer after the write
  uint32_t FrameBytes = 0;   // Opus packet size, trailer not included
  std::string PeerID;        // the sender; empty in rows read from older trace files
  int64_t TSenderCaptureNs = 0;  // the sender's capture time (trailer); 0 = not known
  int64_t TSenderEncodedNs = 0;  // the sender's encoder returned (trailer); 0 = not known

  bool operator==(const RecvRow&) const = default;
};

// One per playback callback.
struct PlayedRow {
  int64_t TPlayedNs = 0;         // the block for the device was complete
  int64_t MixDurNs = 0;
  int64_t AECWriteRefDurNs = 0;
  uint32_t Frames = 0;           // sample frames the device asked for

  bool operator==(const PlayedRow&) const = default;
};

// One per echo reply that matched a pending echo request. The only row with a
// variable-size part: pass it to RecordEcho by value (moved) so the peer id's
// storage travels with the row instead of being copied on the audio thread.
struct EchoRow {
  uint64_t Seq = 0;       // the frame that carried the request
  std::string PeerID;     // the peer the reply came from
  int64_t TSentNs = 0;    // capture time of that frame (this machine's clock)
  int64_t TRecvNs = 0;    // the reply arrived
  int64_t RttNs = 0;      // TRecvNs - TSentNs

  bool operator==(const EchoRow&) const = default;
};

// One per voice-activity event.
struct VADRow {
  int64_t TStampNs = 0;         // right after the voice-activity decision
  VADEvent Event = VADEventNonSpeech;
  uint32_t OnsetFrames = 0;     // for VADEventOnset: preceding non-speech run, else 0
  uint32_t RmsX1000 = 0;        // frame RMS (0..1) x 1000, truncated

  bool operator==(const VADRow&) const = default;
};

// One per ping reply that matched a pending ping.
struct DCPingRow {
  uint64_t Seq = 0;
  int64_t TSentNs = 0;
  int64_t TRecvNs = 0;
  int64_t RttNs = 0;

  bool operator==(const DCPingRow&) const = default;
};

}  // namespace talvox::probe

#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace talvox::audio {

// A record of what the echo canceller saw, for finding out offline why it
// did or did not cancel on a real machine: every reference sample as it was
// drained (with its index), and every microphone frame with where it was
// placed on the reference's axis, the delay line and the estimator's view,
// and what came out. Switched on by TALVOX_AEC_DUMP=PATH-PREFIX (one file
// per canceller: PREFIX.PID.N.aecdump); off, it costs a null check.
//
// The writer runs on the capture thread and writes through a large stdio
// buffer: a diagnostic, not for production calls.
class AECDump {
 public:
  // One microphone frame and the canceller's state after it.
  struct Frame {
    int64_t nowNs = 0;          // steady clock when the frame was processed
    uint64_t head = 0;          // reference index one past the newest drained
    uint64_t virtHead = 0;      // reference index the frame's end was placed at
    int64_t delay = 0;          // the delay line, samples
    int32_t estimatorDelay = -1;  // the estimator's adopted delay, samples
    float confidence = 0;       // the estimator's correlation at its best lag
    uint8_t farEnd = 0;         // the window held far-end speech
    uint8_t converged = 0;      // the double-talk detector was armed
    uint32_t paused = 0;        // samples whose adaptation was skipped
    int64_t captureLatencyNs = 0;
    int64_t playbackLatencyNs = 0;
    std::vector<int16_t> mic;   // as captured
    std::vector<int16_t> out;   // as handed on
  };
  // Reference samples drained from the ring, starting at index `first`.
  struct Reference {
    uint64_t first = 0;
    std::vector<int16_t> samples;
  };
  struct Record {
    std::optional<Reference> reference;
    std::optional<Frame> frame;
  };

  // Opens a dump when TALVOX_AEC_DUMP is set; nullptr otherwise or when the
  // file cannot be created.
  static std::unique_ptr<AECDump> FromEnvironment();

  ~AECDump();
  AECDump(const AECDump&) = delete;
  AECDump& operator=(const AECDump&) = delete;

  void WriteReference(uint64_t first, std::span<const int16_t> samples);
  // Keeps a copy of a microphone frame before the canceller changes it.
  void KeepMic(std::span<const uint8_t> micPcm);
  // `frame.mic` and `frame.out` are ignored: the samples are the kept
  // microphone frame and `outPcm`.
  void WriteFrame(const Frame& frame, std::span<const uint8_t> outPcm);

  // Reads a whole dump back, in the order written; an error text when the
  // file is missing or cut short.
  static bool Read(const std::string& path, std::vector<Record>& records, std::string& error);

 private:
  explicit AECDump(std::FILE* f) : f_(f) {}
  std::FILE* f_;
  std::vector<uint8_t> mic_;
};

}  // namespace talvox::audio

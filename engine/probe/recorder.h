#pragma once

// The latency probe's front object.
//
// A Recorder is a handle: the default-constructed (or moved-from) Recorder is a
// *missing* recorder, and every operation is safe on it and behaves as for
// ModeOff (Mode() == ModeOff, Enabled() false, EchoEvery()/DCPingHz() 0, the
// Record… calls do nothing, LatencyStats() is the empty Analysis, Close()
// succeeds). So the engine can simply do
//
//   probe::Recorder rec = probe::Recorder::New(opts).value_or(probe::Recorder{});
//
// and call it unconditionally. All operations may be called concurrently from
// any thread, except that the handle itself must not be moved or assigned while
// other threads use it.
//
// Recording (the six Record… calls) is real-time safe: no lock, no I/O, no
// formatting, no allocation. A call reads the mode, copies the row into a
// preallocated lock-free ring slot and returns; a full or missing ring loses the
// row. Several threads may record the same kind at once (every peer's receive
// thread records receive, echo and ping rows): producers of one ring are
// serialised by a per-ring spin flag held only for the slot copy.
//
// A background drain task (present while a trace writer exists) empties the
// rings, keeps the last 1,024 rows of each kind for the statistics and, in
// ModeFullTrace, writes CSV trace lines.

#include <cstdint>
#include <memory>

#include "engine/error.h"
#include "engine/probe/analyze.h"
#include "engine/probe/records.h"

namespace talvox::probe {

class Recorder {
 public:
  // A missing recorder.
  Recorder() noexcept;
  ~Recorder();  // closes the recorder if Close was not called
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Builds a recorder. The mode starts at opts.InitialMode, or ModeFullTrace
  // when opts.Enabled is set and InitialMode is ModeOff; a full trace without
  // both the send and the receive path falls back to ModeStats. A mode other
  // than ModeOff creates the trace writer (its files and drain task) at once.
  // Fails only when a trace file cannot be created or written, with the
  // writer's error ("open send csv: …", "open recv csv: …", …).
  [[nodiscard]] static Result<Recorder> New(const Options& opts);

  // True for a recorder built by New (not a missing one).
  bool Present() const noexcept { return impl_ != nullptr; }
  explicit operator bool() const noexcept { return Present(); }

  // The options given to New with InitialMode replaced by the mode chosen.
  // Zero options on a missing recorder.
  const probe::Options& Opts() const noexcept;

  probe::Mode Mode() const noexcept;
  // Switches the mode; recording follows from the next call, the trace writer
  // from its next drain pass. Switching a recorder that has no writer yet to a
  // non-off mode creates one without files (statistics only, keeping all six
  // kinds of row), once; it is then reused by later mode changes. Not for audio threads (it may start a thread).
  void SetMode(probe::Mode m);
  // Whether frames are to be stamped: Mode() != ModeOff.
  bool Enabled() const noexcept;
  // opts.EchoEvery while enabled, else 0.
  uint64_t EchoEvery() const noexcept;
  // opts.DCPingHz while enabled, else 0.
  int64_t DCPingHz() const noexcept;

  void RecordSend(const SendRow& row) noexcept;
  void RecordRecv(RecvRow row) noexcept;
  // Playback, echo, voice-activity and ping rows are kept only when their
  // trace path was configured; otherwise they are discarded.
  void RecordPlayed(const PlayedRow& row) noexcept;
  void RecordEcho(EchoRow row) noexcept;
  void RecordVAD(const VADRow& row) noexcept;
  void RecordDCPing(const DCPingRow& row) noexcept;

  // Statistics over the last 1,024 drained rows of each kind; the empty
  // Analysis when there is no writer. Waits at most for one drain pass.
  Analysis LatencyStats() const;

  // Stops the drain task after a final pass and flushes and closes the trace
  // files; returns the first flush or close error. Call at most once. Rows
  // recorded afterwards are never drained.
  Status Close();

  struct Impl;

 private:
  explicit Recorder(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvox::probe

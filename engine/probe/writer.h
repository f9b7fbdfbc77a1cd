#pragma once

// The trace writer: the consumer side of the probe. It owns the six row rings
// the Recorder fills, the optional CSV trace files with their 4,096-byte
// buffers, the drain task and the in-memory histories (the last 1,024 rows of
// each kind) from which the statistics are computed.
//
// The send and receive rings always exist; the playback, echo, voice-activity
// and ping rings exist exactly when their trace path is set. In ModeFullTrace
// every drained row is also written as one CSV line to its file.
//
// Drain task: repeated passes over all rings in the order send, receive,
// playback, echo, voice activity, ping. After a pass that took no row it yields
// once; after kIdlePassesBeforeSleep such passes in a row it sleeps up to
// kIdleSleep (woken at once by close). A pure busy-poll would keep one core
// spinning for the life of the process and compete with the very audio threads
// it measures; with the back-off, rows still reach the histories within about
// a millisecond. After the stop signal it makes one final pass.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/probe/analyze.h"
#include "engine/probe/records.h"
#include "engine/probe/ring.h"
#include "engine/probe/trace_file.h"

namespace talvox::probe {

// CSV header lines (each followed by a line feed in the file).
inline constexpr std::string_view kSendHeader =
    "seq,t_capture_ns,t_dsp_start_ns,t_encoded_ns,t_sent_ns,aec_dur_ns,ns_dur_ns,"
    "dereverb_dur_ns,agc_dur_ns,vad_dur_ns,vad_onset_frames,frame_bytes";
inline constexpr std::string_view kRecvHeader =
    "seq,t_received_ns,t_decoded_ns,t_queued_ns,t_played_ns,cng_learn_dur_ns,"
    "jitter_buffer_depth_frames,frame_bytes,peer_id,t_sender_capture_ns,t_sender_encoded_ns";
// The receive header of older trace files (no sender columns); still read.
inline constexpr std::string_view kRecvHeaderWithoutSender =
    "seq,t_received_ns,t_decoded_ns,t_queued_ns,t_played_ns,cng_learn_dur_ns,"
    "jitter_buffer_depth_frames,frame_bytes";
inline constexpr std::string_view kPlayedHeader = "t_played_ns,mix_dur_ns,aec_writeref_dur_ns,frames";
inline constexpr std::string_view kEchoHeader = "seq,peer_id,t_sent_ns,t_recv_ns,rtt_ns";
inline constexpr std::string_view kVADHeader = "t_stamp_ns,event,onset_frames,rms_x1000";
inline constexpr std::string_view kDCPingHeader = "seq,t_sent_ns,t_recv_ns,rtt_ns";

// The six trace paths; empty means "no file".
struct TracePaths {
  std::string Send, Recv, Played, Echo, VAD, DCPing;
};

// Drain pacing. The defaults are what the recorder uses; BackOff = false gives
// the pure busy-poll (one yield per empty pass), kept for measurements.
// Rows only wait in their rings for the sleep: at the busiest (a large room,
// every row kind on) a few hundred rows a second arrive, far below a ring's
// 4,096 rows per 10 ms sleep. A short sleep costs a wake-up per pass; 1 ms
// made the drain task one of a member's busiest threads (1,000 wake-ups and
// several empty passes a second while a call ran).
struct DrainPacing {
  bool BackOff = true;
  int IdlePassesBeforeSleep = 1;
  std::chrono::microseconds IdleSleep{10'000};
};

// Copies of all six histories, oldest first.
struct HistoryCopy {
  std::vector<SendRow> Send;
  std::vector<RecvRow> Recv;
  std::vector<PlayedRow> Played;
  std::vector<EchoRow> Echo;
  std::vector<VADRow> VAD;
  std::vector<DCPingRow> DCPing;
};

// The last kHistoryRows rows of one kind, oldest first, in preallocated storage.
template <class T>
class History {
 public:
  explicit History(size_t cap) : cap_(cap) { rows_.reserve(cap); }
  void add(T&& row) {
    if (rows_.size() < cap_) {
      rows_.push_back(std::move(row));
    } else {
      rows_[start_] = std::move(row);  // overwrite the oldest
      start_ = (start_ + 1) % cap_;
    }
  }
  std::vector<T> copy() const {
    std::vector<T> out;
    out.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) out.push_back(rows_[(start_ + i) % rows_.size()]);
    return out;
  }
  size_t size() const { return rows_.size(); }

 private:
  size_t cap_;
  std::vector<T> rows_;
  size_t start_ = 0;
};

// Appends one line of each kind exactly as written to its trace file, line
// feed included. The peer id of an echo row is the one text value: it is
// written in double quotes (quotes inside doubled) when it holds a comma, a
// quote, a line feed or a carriage return, so the quoted value may span lines.
void appendLine(std::string& out, const SendRow& r);
void appendLine(std::string& out, const RecvRow& r);
void appendLine(std::string& out, const PlayedRow& r);
void appendLine(std::string& out, const EchoRow& r);
void appendLine(std::string& out, const VADRow& r);
void appendLine(std::string& out, const DCPingRow& r);

template <class T>
std::string formatLine(const T& row) {
  std::string s;
  appendLine(s, row);
  return s;
}

class Writer {
 public:
  static constexpr size_t kHistoryRows = 1024;

  // Creates the files of the paths set (creation errors "open send csv: …",
  // "open recv csv: …", "open played csv: …", "open echo csv: …",
  // "open vad csv: …", "open dc-ping csv: …"; files created before a failing one
  // are closed), buffers their header lines and makes the rings. Mode 0, drain
  // task not yet running.
  [[nodiscard]] static Result<std::unique_ptr<Writer>> newWriter(const TracePaths& paths,
                                                                 DrainPacing pacing = {});
  // A writer without files that keeps the histories of all six row kinds:
  // what a recorder built with the probe off starts when it is switched on,
  // so that live statistics include playback, echo, onset and ping rows
  // although no trace file asked for them. Mode 0, drain task not running.
  [[nodiscard]] static std::unique_ptr<Writer> newHistoryWriter(DrainPacing pacing = {});
  ~Writer();  // stops the task and closes the files if close was not called

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts the drain task on its own thread. At most once.
  void start();
  // One drain pass; true when at least one row was taken. Only the drain task
  // (or a test that never starts it) calls this.
  bool drain();

  void setMode(Mode m) noexcept { mode_.store(m, std::memory_order_release); }
  Mode mode() const noexcept { return static_cast<Mode>(mode_.load(std::memory_order_acquire)); }

  // Producer side: push into the kind's ring; false when the ring is full or
  // (for the last four kinds) does not exist.
  bool enqueueSend(const SendRow& r) noexcept { return sendRing_->push(r); }
  bool enqueueRecv(RecvRow r) noexcept { return recvRing_->push(std::move(r)); }
  bool enqueuePlayed(const PlayedRow& r) noexcept { return playedRing_ && playedRing_->push(r); }
  bool enqueueEcho(EchoRow r) noexcept { return echoRing_ && echoRing_->push(std::move(r)); }
  bool enqueueVAD(const VADRow& r) noexcept { return vadRing_ && vadRing_->push(r); }
  bool enqueueDCPing(const DCPingRow& r) noexcept { return dcPingRing_ && dcPingRing_->push(r); }

  // Rows refused by full rings, per kind (0 for a missing ring).
  struct Drops {
    uint64_t Send = 0, Recv = 0, Played = 0, Echo = 0, VAD = 0, DCPing = 0;
  };
  Drops dropped() const noexcept;

  // Analysis of copies of the send, receive, playback and echo histories. The
  // read lock is held only for the copy.
  Analysis snapshotStats() const;
  // Copies of all six histories (for tests and tools).
  HistoryCopy histories() const;

  // Signals the drain task, waits for its final pass, then closeFiles. Safe to
  // call more than once (later calls return the first result) and on a writer
  // never started.
  Status close();

 private:
  Writer(DrainPacing pacing);
  void loop();
  Status closeFiles();

  std::unique_ptr<TraceFile> sendF_, recvF_, playedF_, echoF_, vadF_, dcPingF_;
  std::unique_ptr<Ring<SendRow>> sendRing_;
  std::unique_ptr<Ring<RecvRow>> recvRing_;
  std::unique_ptr<Ring<PlayedRow>> playedRing_;
  std::unique_ptr<Ring<EchoRow>> echoRing_;
  std::unique_ptr<Ring<VADRow>> vadRing_;
  std::unique_ptr<Ring<DCPingRow>> dcPingRing_;

  // Stop signal and the task.
  std::atomic<bool> stop_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::thread task_;

  std::atomic<int32_t> mode_{ModeOff};
  const DrainPacing pacing_;

  mutable std::shared_mutex histMu_;
  History<SendRow> histSend_{kHistoryRows};
  History<RecvRow> histRecv_{kHistoryRows};
  History<PlayedRow> histPlayed_{kHistoryRows};
  History<EchoRow> histEcho_{kHistoryRows};
  History<VADRow> histVAD_{kHistoryRows};
  History<DCPingRow> histDCPing_{kHistoryRows};

  std::mutex closeMu_;
  bool closed_ = false;
  Status closeResult_;
};

}  // namespace talvox::probe

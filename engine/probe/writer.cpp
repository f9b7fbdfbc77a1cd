/*
 * Turns probe rows into CSV lines and runs the Writer that consumes them. A factory makes the
 * rings and any trace files and writes their headers. Producers push rows into the rings, and the
 * drain task calls drain() over and over: each pass moves every waiting row into its in-memory
 * history under the exclusive history lock, and writes it as a line only in ModeFullTrace. close()
 * raises the stop flag, wakes and joins the task after its final pass, then flushes and closes the
 * files once. Readers copy the histories under the shared lock.
 */
#include "engine/probe/writer.h"

#include <charconv>

namespace talvox::probe {

namespace {

// Appends the decimal form of an integer (minus sign, no padding).
template <class Int>
void putInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  // to_chars writes no terminator; end points just past the last character written.
  out.append(buf, end);
}

// The fold puts a comma before every value except the first, so putInts(s, 1, -2) appends "1,-2".
template <class... Ints>
void putInts(std::string& out, Ints... vs) {
  bool first = true;
  ((first ? void(first = false) : out.push_back(','), putInt(out, vs)), ...);
}

// Appends a text value as CSV: as it is when it holds no comma, quote, line
// feed or carriage return, else in double quotes with each quote doubled.
void putText(std::string& out, std::string_view v) {
  // For example, abc is appended as it is, a,b becomes "a,b", and a"b becomes "a""b". An empty
  // value appends nothing.
  if (v.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += v;
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// A null file means that kind's path was unset; it counts as success, so the header loop can pass
// every kind.
Status writeHeader(TraceFile* f, std::string_view header) {
  if (!f) return {};
  std::string line(header);
  line.push_back('\n');
  return f->Write(line);
}

// Pops until the ring is empty and sets took on any row. The caller's line buffer is reused for
// every row and ring. A null ring means the kind was never created and is skipped.
template <class T>
void drainRing(Ring<T>* ring, TraceFile* file, bool trace, History<T>& hist, bool& took,
               std::string& line) {
  if (!ring) return;
  T row;
  while (ring->pop(row)) {
    took = true;
    if (trace && file) {
      line.clear();
      appendLine(line, row);
      (void)file->Write(line);  // a failed write sticks in the file and is reported by close
    }
    hist.add(std::move(row));
  }
}

}  // namespace

void appendLine(std::string& s, const SendRow& r) {
  // Column order must match kSendHeader.
  putInts(s, r.Seq, r.TCaptureNs, r.TDSPStartNs, r.TEncodedNs, r.TSentNs, r.AECDurNs, r.NSDurNs,
          r.DereverbDurNs, r.AGCDurNs, r.VADDurNs, r.VADOnsetFrames, r.FrameBytes);
  s.push_back('\n');
}

void appendLine(std::string& s, const RecvRow& r) {
  putInts(s, r.Seq, r.TReceivedNs, r.TDecodedNs, r.TQueuedNs, r.TPlayedNs, r.CNGLearnDurNs,
          r.JitterDepth, r.FrameBytes);
  s.push_back(',');
  // The peer id sits between the numeric columns, as kRecvHeader orders them; it is the one value
  // that may be quoted.
  putText(s, r.PeerID);
  s.push_back(',');
  putInts(s, r.TSenderCaptureNs, r.TSenderEncodedNs);
  s.push_back('\n');
}

void appendLine(std::string& s, const PlayedRow& r) {
  putInts(s, r.TPlayedNs, r.MixDurNs, r.AECWriteRefDurNs, r.Frames);
  s.push_back('\n');
}

void appendLine(std::string& s, const EchoRow& r) {
  putInt(s, r.Seq);
  s.push_back(',');
  putText(s, r.PeerID);
  s.push_back(',');
  putInts(s, r.TSentNs, r.TRecvNs, r.RttNs);
  s.push_back('\n');
}

void appendLine(std::string& s, const VADRow& r) {
  // The event is written as its numeric value.
  putInts(s, r.TStampNs, static_cast<unsigned>(r.Event), r.OnsetFrames, r.RmsX1000);
  s.push_back('\n');
}

void appendLine(std::string& s, const DCPingRow& r) {
  putInts(s, r.Seq, r.TSentNs, r.TRecvNs, r.RttNs);
  s.push_back('\n');
}

Writer::Writer(DrainPacing pacing) : pacing_(pacing) {}

// Unlike newWriter, all six rings exist, so every kind reaches its history whatever the mode.
std::unique_ptr<Writer> Writer::newHistoryWriter(DrainPacing pacing) {
  std::unique_ptr<Writer> w(new Writer(pacing));
  w->sendRing_ = newRing<SendRow>(kRingRows);
  w->recvRing_ = newRing<RecvRow>(kRingRows);
  w->playedRing_ = newRing<PlayedRow>(kRingRows);
  w->echoRing_ = newRing<EchoRow>(kRingRows);
  w->vadRing_ = newRing<VADRow>(kRingRows);
  w->dcPingRing_ = newRing<DCPingRow>(kRingRows);
  return w;
}

Result<std::unique_ptr<Writer>> Writer::newWriter(const TracePaths& paths, DrainPacing pacing) {
  std::unique_ptr<Writer> w(new Writer(pacing));
  // Files opened so far close with `w` (the TraceFile destructors) on failure.
  auto open = [](const std::string& path, const char* errPrefix,
                 std::unique_ptr<TraceFile>& into) -> Status {
    // An empty path leaves the file null and is not an error.
    if (path.empty()) return {};
    auto f = TraceFile::Create(path);
    if (!f) return FailWrap(errPrefix, f.error());
    into = std::move(*f);
    return {};
  };
  if (auto st = open(paths.Send, "open send csv", w->sendF_); !st) return std::unexpected(st.error());
  if (auto st = open(paths.Recv, "open recv csv", w->recvF_); !st) return std::unexpected(st.error());
  // The send and receive rings are made whether or not a file exists; the other four rings exist
  // only with their file.
  w->sendRing_ = newRing<SendRow>(kRingRows);
  w->recvRing_ = newRing<RecvRow>(kRingRows);
  if (auto st = open(paths.Played, "open played csv", w->playedF_); !st) return std::unexpected(st.error());
  if (w->playedF_) w->playedRing_ = newRing<PlayedRow>(kRingRows);
  if (auto st = open(paths.Echo, "open echo csv", w->echoF_); !st) return std::unexpected(st.error());
  if (w->echoF_) w->echoRing_ = newRing<EchoRow>(kRingRows);
  if (auto st = open(paths.VAD, "open vad csv", w->vadF_); !st) return std::unexpected(st.error());
  if (w->vadF_) w->vadRing_ = newRing<VADRow>(kRingRows);
  if (auto st = open(paths.DCPing, "open dc-ping csv", w->dcPingF_); !st) return std::unexpected(st.error());
  if (w->dcPingF_) w->dcPingRing_ = newRing<DCPingRow>(kRingRows);

  const std::pair<TraceFile*, std::string_view> headers[] = {
      {w->sendF_.get(), kSendHeader},   {w->recvF_.get(), kRecvHeader},
      {w->playedF_.get(), kPlayedHeader}, {w->echoF_.get(), kEchoHeader},
      {w->vadF_.get(), kVADHeader},     {w->dcPingF_.get(), kDCPingHeader}};
  for (const auto& [f, h] : headers) {
    // A failed header write closes the writer, including every file opened, and returns that
    // write's error.
    if (auto st = writeHeader(f, h); !st) {
      (void)w->close();
      return std::unexpected(st.error());
    }
  }
  return w;
}

Writer::~Writer() { (void)close(); }

void Writer::start() {
  // A running task is left alone.
  if (task_.joinable()) return;
  task_ = std::thread([this] { loop(); });
}

void Writer::loop() {
  // Counts consecutive passes that took nothing; any row taken resets it to 0.
  int idle = 0;
  for (;;) {
    const bool took = drain();
    // The stop check comes after the pass, and the final drain after the loop catches rows pushed
    // between the last pass and the stop.
    if (stop_.load(std::memory_order_acquire)) break;
    if (took) {
      idle = 0;
      continue;
    }
    std::this_thread::yield();
    // With the default pacing (one idle pass, 10 ms) every empty pass is followed by a wait of up
    // to 10 ms. idle is not reset after a wait, so each further empty pass waits again. With
    // BackOff false the task only yields.
    if (pacing_.BackOff && ++idle >= pacing_.IdlePassesBeforeSleep) {
      std::unique_lock lk(stopMu_);
      // The predicate ends the wait at once when close has set stop_, even if the notify came
      // before the wait began.
      stopCv_.wait_for(lk, pacing_.IdleSleep, [this] { return stop_.load(std::memory_order_relaxed); });
    }
  }
  drain();  // rows recorded before the stop are not lost
}

bool Writer::drain() {
  // The mode is read once per pass, so a change takes effect at the next pass. Rows taken outside
  // ModeFullTrace still reach the histories.
  const bool trace = mode_.load(std::memory_order_acquire) == ModeFullTrace;
  bool took = false;
  std::string line;
  line.reserve(256);
  // Exclusive for the whole pass, so snapshotStats and histories wait for at most one pass and
  // never see it half done.
  std::unique_lock lk(histMu_);
  drainRing(sendRing_.get(), sendF_.get(), trace, histSend_, took, line);
  drainRing(recvRing_.get(), recvF_.get(), trace, histRecv_, took, line);
  drainRing(playedRing_.get(), playedF_.get(), trace, histPlayed_, took, line);
  drainRing(echoRing_.get(), echoF_.get(), trace, histEcho_, took, line);
  drainRing(vadRing_.get(), vadF_.get(), trace, histVAD_, took, line);
  drainRing(dcPingRing_.get(), dcPingF_.get(), trace, histDCPing_, took, line);
  return took;
}

Writer::Drops Writer::dropped() const noexcept {
  Drops d;
  // The send and receive rings are used without a null check because both factories always make
  // them.
  d.Send = sendRing_->dropped();
  d.Recv = recvRing_->dropped();
  if (playedRing_) d.Played = playedRing_->dropped();
  if (echoRing_) d.Echo = echoRing_->dropped();
  if (vadRing_) d.VAD = vadRing_->dropped();
  if (dcPingRing_) d.DCPing = dcPingRing_->dropped();
  return d;
}

Analysis Writer::snapshotStats() const {
  std::vector<SendRow> send;
  std::vector<RecvRow> recv;
  std::vector<PlayedRow> played;
  std::vector<EchoRow> echo;
  {
    // Only the copies are made under the shared lock; analyzeRows runs after it is released. The
    // voice-activity and ping histories are not analysed.
    std::shared_lock lk(histMu_);
    send = histSend_.copy();
    recv = histRecv_.copy();
    played = histPlayed_.copy();
    echo = histEcho_.copy();
  }
  return analyzeRows(send, recv, played, echo);
}

HistoryCopy Writer::histories() const {
  HistoryCopy h;
  std::shared_lock lk(histMu_);
  h.Send = histSend_.copy();
  h.Recv = histRecv_.copy();
  h.Played = histPlayed_.copy();
  h.Echo = histEcho_.copy();
  h.VAD = histVAD_.copy();
  h.DCPing = histDCPing_.copy();
  return h;
}

Status Writer::close() {
  // closeMu_ serialises concurrent calls; closed_ and closeResult_ make every later call return
  // the first result.
  std::lock_guard cl(closeMu_);
  if (closed_) return closeResult_;
  closed_ = true;
  {
    // Setting the flag under stopMu_ keeps it from landing between the task's predicate check and
    // its wait, which would lose the notify.
    std::lock_guard lk(stopMu_);
    stop_.store(true, std::memory_order_release);
  }
  stopCv_.notify_all();
  // Joining before closeFiles ensures the final pass's lines are buffered before the flush.
  if (task_.joinable()) task_.join();
  closeResult_ = closeFiles();
  return closeResult_;
}

Status Writer::closeFiles() {
  Status first;
  auto note = [&first](Status st) {
    // first starts as success, so only the first failure is kept. Flushes run before closes, in
    // the order send, receive, playback, echo, voice activity, with ping flushed and closed last;
    // the error reported is the earliest in that sequence.
    if (!st && first) first = std::move(st);
  };
  for (TraceFile* f : {sendF_.get(), recvF_.get(), playedF_.get(), echoF_.get(), vadF_.get()}) {
    if (f) note(f->Flush());
  }
  for (TraceFile* f : {sendF_.get(), recvF_.get(), echoF_.get(), playedF_.get(), vadF_.get()}) {
    if (f) note(f->Close());
  }
  if (dcPingF_) {
    note(dcPingF_->Flush());
    note(dcPingF_->Close());
  }
  return first;
}

}  // namespace talvox::probe

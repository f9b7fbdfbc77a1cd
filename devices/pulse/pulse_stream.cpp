#include "devices/pulse/pulse_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "devices/pulse/pulse_context.h"
#include "devices/pulse/thread_priority.h"

namespace talvox::devices::pulse {
namespace {

constexpr uint32_t kSampleRate = 48000;
// Playback asks the server for 10 ms of buffering and grows by that much
// after an underflow that cut audible audio (PlaybackBufferPolicy). Capture
// asks for 2.5 ms fragments: the server then holds a captured sample at most
// about 5 ms (the fragment and as much again in the source; 10 ms with 5 ms
// fragments, 40 ms with whole-frame ones). Small fragments cost nothing but
// wakeups of the mainloop's thread, since the server only fills them; the
// adapter assembles frames from them.
constexpr uint32_t kPeriodBytes = 480 * 2;
constexpr uint32_t kCaptureFragmentBytes = 120 * 2;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Playback without pre-buffering: the server plays on through an underflow
// (silence) and keeps its clock, and what comes late is dropped up to where
// it plays by then. Every written sample keeps the time it is played at, so
// an underflow neither adds delay nor moves the echo the canceller follows
// (with pre-buffering the stream stops until refilled and plays all that
// follows later by the length of the gap).
pa_buffer_attr playbackAttr(uint32_t periods) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = kPeriodBytes * periods;
  attr.prebuf = 0;
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  return attr;
}

bool streamDone(pa_stream_state_t s) {
  return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
}

struct SuccessResult {
  const PulseContext* ctx;
  bool success = false;
};

void onSuccess(pa_stream*, int success, void* userdata) {
  auto* r = static_cast<SuccessResult*>(userdata);
  r->success = success != 0;
  r->ctx->Signal();
}

// The stream's latency from the server's timing information, or -1 before
// the first timing update.
int64_t latencyNs(pa_stream* s) {
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &usec, &negative) < 0) return -1;
  return negative ? 0 : static_cast<int64_t>(usec) * 1000;
}

// How far before the end of what was written the server ran dry, from the
// position it reports with the underflow and the write position libpulse
// keeps; 0 when either is not known or the distance is implausible (more
// than the largest buffer holds, as after a flush).
int64_t underflowBehind(pa_stream* s) {
  const int64_t at = pa_stream_get_underflow_index(s);
  const pa_timing_info* ti = pa_stream_get_timing_info(s);
  if (at < 0 || ti == nullptr || ti->write_index_corrupt) return 0;
  const int64_t behind = ti->write_index - at;
  return behind >= 0 && behind <= 2 * int64_t{kPeriodBytes} * PlaybackBufferPolicy::kMaxPeriods ? behind : 0;
}

}  // namespace

// libpulse entry points; they run on the mainloop thread with its lock held.
struct PulseStream::Callbacks {
  static void state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && self->hooks_.OnFailed) {
      self->hooks_.OnFailed();
    }
    self->ctx_->Signal();
  }

  static void read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    RaiseAudioThreadPriority();  // the mainloop's thread hands the audio on
    // Drain every fragment the server has queued.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // data == nullptr marks a hole in the stream: nothing to deliver.
      if (data != nullptr && self->hooks_.OnData) {
        self->hooks_.OnData(std::span<const uint8_t>(static_cast<const uint8_t*>(data), n & ~size_t{1}));
      }
      pa_stream_drop(s);
    }
    if (self->hooks_.OnLatency) {
      if (const int64_t ns = latencyNs(s); ns >= 0) self->hooks_.OnLatency(ns);
    }
  }

  static void underflow(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->underflows_.fetch_add(1);
    self->resize(self->policy_.Underflow(steadyNs(), underflowBehind(s)));
  }

  static void write(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    RaiseAudioThreadPriority();  // the mainloop's thread hands the audio on
    self->resize(self->policy_.Requested(steadyNs()));
    if (self->hooks_.OnLatency) {
      if (const int64_t ns = latencyNs(s); ns >= 0) self->hooks_.OnLatency(ns);
    }
    if (self->hooks_.OnWritable) self->hooks_.OnWritable();
    self->ctx_->Signal();
  }
};

void PulseStream::resize(std::optional<uint32_t> periods) {
  heardUnderflows_.store(policy_.HeardUnderflows(), std::memory_order_relaxed);
  if (!periods) return;
  const pa_buffer_attr attr = playbackAttr(*periods);
  if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) pa_operation_unref(op);
}

Result<std::unique_ptr<PulseStream>> PulseStream::Open(Direction direction,
                                                       const std::optional<std::string>& device,
                                                       Hooks hooks) {
  auto ctx = PulseContext::Connect();
  if (!ctx) return FailWrap("initializing audio context", ctx.error());

  std::unique_ptr<PulseStream> s(new PulseStream());
  s->direction_ = direction;
  s->hooks_ = std::move(hooks);
  s->ctx_ = std::move(*ctx);
  const char* what = direction == Direction::kCapture ? "initializing capture device"
                                                      : "initializing playback device";

  PulseContext::Lock lock(*s->ctx_);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, 1};
  s->stream_ = pa_stream_new(s->ctx_->Context(),
                             direction == Direction::kCapture ? "Talvox capture" : "Talvox playback",
                             &spec, nullptr);
  if (s->stream_ == nullptr) return FailWrap(what, Error(s->ctx_->ErrorTextLocked()));
  pa_stream_set_state_callback(s->stream_, Callbacks::state, s.get());

  // Latency asked for short periods: the server may raise it.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  // Timing updates keep pa_stream_get_latency current while the stream runs.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  const char* dev = device ? device->c_str() : nullptr;
  int rc;
  if (direction == Direction::kCapture) {
    attr.fragsize = kCaptureFragmentBytes;
    pa_stream_set_read_callback(s->stream_, Callbacks::read, s.get());
    rc = pa_stream_connect_record(s->stream_, dev, &attr, flags);
  } else {
    attr = playbackAttr(1);
    pa_stream_set_write_callback(s->stream_, Callbacks::write, s.get());
    pa_stream_set_underflow_callback(s->stream_, Callbacks::underflow, s.get());
    rc = pa_stream_connect_playback(s->stream_, dev, &attr, flags, nullptr, nullptr);
  }
  if (rc < 0) return FailWrap(what, Error(s->ctx_->ErrorTextLocked()));

  const bool finished = s->ctx_->WaitLocked(
      [&] { return streamDone(pa_stream_get_state(s->stream_)); },
      PulseContext::kConnectTimeout);
  if (!finished) return FailWrap(what, Error(pa_strerror(PA_ERR_TIMEOUT)));
  if (pa_stream_get_state(s->stream_) != PA_STREAM_READY) {
    return FailWrap(what, Error(s->ctx_->ErrorTextLocked()));
  }
  return s;
}

PulseStream::~PulseStream() {
  if (ctx_ == nullptr) return;
  if (stream_ != nullptr) {
    PulseContext::Lock lock(*ctx_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  ctx_.reset();
}

Status PulseStream::SetCorked(bool corked) {
  PulseContext::Lock lock(*ctx_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Fail(ctx_->ErrorTextLocked());
  // The server may report the first underflow (nothing written yet) while
  // the uncork is still being confirmed: the start's grace runs from here.
  if (!corked && direction_ == Direction::kPlayback) policy_.Started(steadyNs());
  SuccessResult result{ctx_.get()};
  pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, onSuccess, &result);
  if (op == nullptr) return Fail(ctx_->ErrorTextLocked());
  if (!ctx_->WaitOperationLocked(op)) {
    return Fail(ctx_->AliveLocked() ? std::string(pa_strerror(PA_ERR_TIMEOUT)) : ctx_->ErrorTextLocked());
  }
  if (!result.success) return Fail(ctx_->ErrorTextLocked());
  if (!corked && direction_ == Direction::kPlayback) policy_.Started(steadyNs());
  return {};
}

void PulseStream::Flush() {
  PulseContext::Lock lock(*ctx_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
}

std::size_t PulseStream::WritableSize() {
  PulseContext::Lock lock(*ctx_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
  const size_t n = pa_stream_writable_size(stream_);
  return n == static_cast<size_t>(-1) ? 0 : n;
}

Status PulseStream::Write(std::span<const uint8_t> data, bool audible) {
  PulseContext::Lock lock(*ctx_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Fail(ctx_->ErrorTextLocked());
  while (!data.empty()) {
    void* buf = nullptr;
    size_t n = data.size();
    if (pa_stream_begin_write(stream_, &buf, &n) < 0 || buf == nullptr || n == 0) {
      return Fail(ctx_->ErrorTextLocked());
    }
    n = std::min(n, data.size());
    std::memcpy(buf, data.data(), n);
    if (pa_stream_write(stream_, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return Fail(ctx_->ErrorTextLocked());
    }
    resize(policy_.Wrote(n, audible));
    data = data.subspan(n);
  }
  return {};
}

}  // namespace talvox::devices::pulse

/*
 * Connects to the sound server on a threaded mainloop and offers bounded waits under that
 * mainloop's lock. Connect creates the mainloop and context, starts the loop thread, then waits
 * with the lock held until the context reaches a final state. Every later wait goes through
 * WaitLocked. It arms a libpulse timer whose callback sets a flag and signals the same mainloop
 * that the state and operation callbacks signal. One wait loop therefore wakes on either progress
 * or timeout and rechecks its predicate. The destructor detaches the state callback and
 * disconnects under the lock before it stops the loop thread.
 */
#include "devices/pulse/pulse_context.h"

namespace talvox::devices::pulse {
namespace {

// Lives on WaitLocked's stack; the timer event is freed before WaitLocked returns, so the callback
// never sees it afterwards.
struct TimerState {
  pa_threaded_mainloop* mainloop;
  bool fired = false;
};

// Runs on the mainloop thread with the lock held; setting fired and then signalling ends the wait
// loop in WaitLocked.
void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* t = static_cast<TimerState*>(userdata);
  t->fired = true;
  pa_threaded_mainloop_signal(t->mainloop, 0);
}

// The userdata here is the mainloop itself, not a PulseContext.
void onContextState(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

// The three final states; connecting, authorizing and setting the name keep Connect waiting.
bool contextDone(pa_context_state_t s) {
  return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

}  // namespace

Result<std::unique_ptr<PulseContext>> PulseContext::Connect() {
  // On any failed return c is destroyed, and its destructor copes with partial setup: started_
  // stays false until the loop thread runs.
  std::unique_ptr<PulseContext> c(new PulseContext());
  c->mainloop_ = pa_threaded_mainloop_new();
  if (c->mainloop_ == nullptr) return Fail("cannot create the sound server mainloop");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->mainloop_), "Talvox");
  if (c->context_ == nullptr) return Fail("cannot create the sound server context");
  // Installed before connecting so no state change goes unsignalled.
  pa_context_set_state_callback(c->context_, onContextState, c->mainloop_);
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return Fail(pa_strerror(pa_context_errno(c->context_)));
  }
  if (pa_threaded_mainloop_start(c->mainloop_) < 0) {
    return Fail("cannot start the sound server mainloop");
  }
  // Only from here on does the destructor lock and stop the loop.
  c->started_ = true;

  // Declared after c, so on every return the lock is released before c's destructor takes it
  // again.
  Lock lock(*c);
  const bool finished = c->WaitLocked(
      [&] { return contextDone(pa_context_get_state(c->context_)); }, kConnectTimeout);
  if (!finished) return Fail(pa_strerror(PA_ERR_TIMEOUT));
  // A FAILED or TERMINATED context reports its own last error.
  if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) return Fail(c->ErrorTextLocked());
  return c;
}

PulseContext::~PulseContext() {
  if (context_ != nullptr) {
    if (started_) pa_threaded_mainloop_lock(mainloop_);
    // Cleared first, so the state change caused by the disconnect calls nothing.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    if (started_) pa_threaded_mainloop_unlock(mainloop_);
  }
  if (mainloop_ != nullptr) {
    // Stopping joins the loop thread, which is why it comes after the unlock above.
    if (started_) pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
  }
}

bool PulseContext::WaitLocked(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) const {
  // Already done: returns without creating a timer.
  if (done()) return true;
  TimerState timer{mainloop_};
  // For example, 2000 ms becomes 2,000,000 µs, added to the current monotonic time.
  const auto usec = static_cast<pa_usec_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  pa_time_event* ev = pa_context_rttime_new(context_, pa_rtclock_now() + usec, onTimer, &timer);
  // Without a timer the wait could not be bounded, so it only reports the predicate's current
  // value.
  if (ev == nullptr) return done();
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(mainloop_);
  pa_threaded_mainloop_get_api(mainloop_)->time_free(ev);
  // Rechecked because progress and the timer can coincide; done still wins when the timer also
  // fired.
  return done();
}

bool PulseContext::WaitOperationLocked(pa_operation* op) const {
  if (op == nullptr) return false;
  const bool finished = WaitLocked(
      [&] {
        // A context that is no longer READY also ends the wait, so a dropped connection does not
        // run out the full timeout.
        return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !AliveLocked();
      },
      kOperationTimeout);
  // Only DONE counts: a timeout, a cancelled operation or a dead context all give false.
  const bool ok = finished && pa_operation_get_state(op) == PA_OPERATION_DONE;
  // A still-running operation is cancelled so its callback does not run later with userdata from
  // the caller's stack.
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return ok;
}

std::string PulseContext::ErrorTextLocked() const {
  const int err = pa_context_errno(context_);
  // PA_OK is replaced by the unknown-error text, so a failure never reads as success.
  return pa_strerror(err == PA_OK ? PA_ERR_UNKNOWN : err);
}

bool PulseContext::AliveLocked() const {
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

}  // namespace talvox::devices::pulse

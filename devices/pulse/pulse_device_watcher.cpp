/*
 * Keeps a dedicated connection subscribed to sink, source and server events, and turns them into
 * DeviceEvents that a worker thread delivers. libpulse callbacks on the mainloop thread call note,
 * which merges the event into pending_ under mu_ and wakes the worker. run hands the merged event
 * to the handler outside the lock. When the state callback sees the connection end it sets lost_.
 * The worker, once nothing is pending, reconnects with back-off and reports how the defaults
 * compare. Start connects before the worker thread exists, and the destructor stops the worker
 * before dropping the connection.
 */
#include "devices/pulse/pulse_device_watcher.h"

#include <algorithm>
#include <cstdio>

#include "devices/pulse/pulse_context.h"

namespace talvox::devices::pulse {

// libpulse entry points; they run on the mainloop thread with its lock held.
struct PulseDeviceWatcher::Callbacks {
  // The first answer, while Start waits for it.
  static void initialServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    // A null info leaves both defaults empty; whether connect succeeds is decided by the
    // operation's state, not here.
    auto* w = static_cast<PulseDeviceWatcher*>(userdata);
    if (info != nullptr) {
      w->defaultSink_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
      w->defaultSource_ = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    // Wakes the wait in connect so it rechecks the operation.
    w->ctx_->Signal();
  }

  static void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* w = static_cast<PulseDeviceWatcher*>(userdata);
    // A failed query changes nothing and reports nothing.
    if (info == nullptr) return;
    const std::string sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    const std::string source = info->default_source_name != nullptr ? info->default_source_name : "";
    engine::DeviceEvent e;
    // Compared with what was last seen: set-default-sink alone marks only DefaultOutputChanged.
    e.DefaultOutputChanged = sink != w->defaultSink_;
    e.DefaultInputChanged = source != w->defaultSource_;
    w->defaultSink_ = sink;
    w->defaultSource_ = source;
    // A server event that moved neither default is not reported.
    if (e.DefaultInputChanged || e.DefaultOutputChanged) w->note(e);
  }

  static void event(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* userdata) {
    auto* w = static_cast<PulseDeviceWatcher*>(userdata);
    // The facility and the event type share one value and are split by their masks.
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      // Asked without waiting: the answer comes back on this thread.
      if (pa_operation* op = pa_context_get_server_info(c, serverInfo, w)) pa_operation_unref(op);
      return;
    }
    // Changes of a device's own state (volume, running or idle) are not news.
    if ((facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
        (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE)) {
      // An empty event: the set of devices changed, the defaults did not.
      w->note(engine::DeviceEvent{});
    }
  }

  // Only wakes connect's wait; success is judged there from the operation's state.
  static void subscribed(pa_context*, int, void* userdata) {
    static_cast<PulseDeviceWatcher*>(userdata)->ctx_->Signal();
  }

  // Wakes waiters as the context's own callback does, and notes the end of the connection.
  static void state(pa_context* c, void* userdata) {
    auto* w = static_cast<PulseDeviceWatcher*>(userdata);
    // Signals first, so a wait on this context wakes even while it fails.
    w->ctx_->Signal();
    const pa_context_state_t s = pa_context_get_state(c);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
      {
        // Set under mu_ because the worker reads it there.
        std::lock_guard lk(w->mu_);
        w->lost_ = true;
      }
      w->cv_.notify_one();
    }
  }
};

Result<std::unique_ptr<PulseDeviceWatcher>> PulseDeviceWatcher::Start(Handler handler) {
  std::unique_ptr<PulseDeviceWatcher> w(new PulseDeviceWatcher());
  // Stored before any thread exists that could read it.
  w->handler_ = std::move(handler);
  if (auto st = w->connect(); !st) return std::unexpected(st.error());
  // Started only after a successful connect; on failure the watcher is destroyed with no joinable
  // worker. The raw pointer stays valid because the destructor joins first.
  w->worker_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

Status PulseDeviceWatcher::connect() {
  auto ctx = PulseContext::Connect();
  if (!ctx) return FailWrap("watching devices", ctx.error());
  ctx_ = std::move(*ctx);
  PulseContext::Lock lock(*ctx_);
  pa_context* c = ctx_->Context();
  // Records the starting defaults, which later serverInfo answers are compared against.
  if (!ctx_->WaitOperationLocked(pa_context_get_server_info(c, Callbacks::initialServerInfo, this))) {
    return FailWrap("watching devices", Error(ctx_->ErrorTextLocked()));
  }
  // Set before subscribing, so no event that follows the subscription is missed.
  pa_context_set_subscribe_callback(c, Callbacks::event, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  if (!ctx_->WaitOperationLocked(pa_context_subscribe(c, mask, Callbacks::subscribed, this))) {
    return FailWrap("watching devices", Error(ctx_->ErrorTextLocked()));
  }
  // Replaces Connect's state callback, whose userdata is the mainloop, with one that can set lost_
  // on this watcher.
  pa_context_set_state_callback(c, Callbacks::state, this);
  // A connection that ended before the callback swap would never set lost_, so it is checked here.
  if (!ctx_->AliveLocked()) return FailWrap("watching devices", Error(ctx_->ErrorTextLocked()));
  return {};
}

namespace {

// Drops the connection's callbacks and the connection.
void dropConnection(std::unique_ptr<PulseContext>& ctx) {
  // The callbacks are cleared under the lock before the reset, so none runs with a dangling this
  // while the context is destroyed.
  if (!ctx) return;
  {
    PulseContext::Lock lock(*ctx);
    pa_context_set_subscribe_callback(ctx->Context(), nullptr, nullptr);
    pa_context_set_state_callback(ctx->Context(), nullptr, nullptr);
  }
  ctx.reset();
}

}  // namespace

bool PulseDeviceWatcher::reconnect() {
  std::string sink, source;
  {
    // Copied under the lock because the mainloop thread writes these.
    PulseContext::Lock lock(*ctx_);
    sink = defaultSink_;
    source = defaultSource_;
  }
  // Delays run 100, 200, 400 … ms, capped at 5000, over at most kRetries attempts; a wait comes
  // before the first attempt too.
  auto delay = kFirstRetry;
  for (int attempt = 1; attempt <= kRetries; ++attempt) {
    {
      std::unique_lock lk(mu_);
      // true means stopping_; the destructor's notify_all cuts the delay short.
      if (cv_.wait_for(lk, delay, [&] { return stopping_; })) return false;
      // Cleared before connecting, so a new connection that fails sets it afresh.
      lost_ = false;
    }
    // connect assigns a new ctx_, so the old connection and its callbacks go first.
    dropConnection(ctx_);
    if (connect()) {
      engine::DeviceEvent e;
      {
        PulseContext::Lock lock(*ctx_);
        e.DefaultOutputChanged = defaultSink_ != sink;
        e.DefaultInputChanged = defaultSource_ != source;
      }
      // Reported even when both defaults match, since devices may have come or gone while
      // disconnected.
      note(e);
      return true;
    }
    // After six doublings 100 ms would reach 6400, so the cap of 5000 ms holds from then on.
    delay = std::min(delay * 2, kLongestRetry);
  }
  std::fprintf(stderr, "talvox: watching devices: the sound server did not come back\n");
  return false;
}

PulseDeviceWatcher::~PulseDeviceWatcher() {
  // The worker first (it may be connecting again), then the connection:
  // after it no libpulse callback can note anything.
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so the predicates in run and reconnect see it.
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined before dropping the connection, because the worker may be inside reconnect using ctx_.
  if (worker_.joinable()) worker_.join();
  dropConnection(ctx_);
}

void PulseDeviceWatcher::note(const engine::DeviceEvent& e) {
  {
    std::lock_guard lk(mu_);
    // Set even for an empty event, so additions and removals are reported.
    dirty_ = true;
    // ORed, so several changes noted during one report merge into the next.
    pending_.DefaultInputChanged = pending_.DefaultInputChanged || e.DefaultInputChanged;
    pending_.DefaultOutputChanged = pending_.DefaultOutputChanged || e.DefaultOutputChanged;
  }
  cv_.notify_one();
}

void PulseDeviceWatcher::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || dirty_ || lost_; });
    if (stopping_) return;
    // Pending reports go first; with lost_ still set, the next pass reconnects.
    if (lost_ && !dirty_) {
      // Unlocked because reconnect takes mu_ itself and the mainloop's note needs it meanwhile.
      lk.unlock();
      const bool back = reconnect();
      lk.lock();
      if (!back) {
        // Out of tries (or stopping): nothing more to report.
        cv_.wait(lk, [&] { return stopping_; });
        return;
      }
      continue;
    }
    // Copied and cleared under the lock, so events noted during the handler go into the next
    // report.
    const engine::DeviceEvent e = pending_;
    pending_ = {};
    dirty_ = false;
    lk.unlock();
    // Called without mu_, so callbacks can keep noting while the handler runs.
    if (handler_) handler_(e);
    lk.lock();
  }
}

}  // namespace talvox::devices::pulse

/*
 * Watches the sound server for device changes and hands them to a handler on a thread of its own.
 * The libpulse callbacks run on the connection's mainloop thread. They record the default sink and
 * source names, compare each later server answer with them, and fold anything newsworthy into
 * pending_ through note. The worker in run waits on cv_, takes the merged event and calls the
 * handler outside mu_, so a slow handler does not hold up the mainloop. Start finishes two waited
 * operations before returning, and the destructor disconnects before stopping the worker.
 */
#include "shell/pulse_device_watcher.h"

#include "shell/pulse_context.h"

namespace talvox::shell {

// libpulse entry points; they run on the mainloop thread with its lock held.
struct PulseDeviceWatcher::Callbacks {
  // The first answer, while Start waits for it.
  static void initialServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    // Signals even when info is null, so Start's wait ends in both cases.
    auto* w = static_cast<PulseDeviceWatcher*>(userdata);
    if (info != nullptr) {
      w->defaultSink_ = info->default_sink_name != nullptr ? info->default_sink_name : "";
      w->defaultSource_ = info->default_source_name != nullptr ? info->default_source_name : "";
    }
    w->ctx_->Signal();
  }

  static void serverInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* w = static_cast<PulseDeviceWatcher*>(userdata);
    if (info == nullptr) return;
    const std::string sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    const std::string source = info->default_source_name != nullptr ? info->default_source_name : "";
    engine::DeviceEvent e;
    // Each flag is set only when that name differs from the last one seen. A new default sink with
    // the same source gives DefaultOutputChanged alone.
    e.DefaultOutputChanged = sink != w->defaultSink_;
    e.DefaultInputChanged = source != w->defaultSource_;
    w->defaultSink_ = sink;
    w->defaultSource_ = source;
    if (e.DefaultInputChanged || e.DefaultOutputChanged) w->note(e);
  }

  static void event(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* userdata) {
    auto* w = static_cast<PulseDeviceWatcher*>(userdata);
    // The event word packs a facility (what changed) and a type (new, change, remove); the two
    // masks split it apart.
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
      // An event with no flags set means the device list changed.
      w->note(engine::DeviceEvent{});
    }
  }

  static void subscribed(pa_context*, int, void* userdata) {
    static_cast<PulseDeviceWatcher*>(userdata)->ctx_->Signal();
  }
};

Result<std::unique_ptr<PulseDeviceWatcher>> PulseDeviceWatcher::Start(Handler handler) {
  auto ctx = PulseContext::Connect();
  if (!ctx) return FailWrap("watching devices", ctx.error());
  std::unique_ptr<PulseDeviceWatcher> w(new PulseDeviceWatcher());
  w->handler_ = std::move(handler);
  w->ctx_ = std::move(*ctx);
  // The worker starts before the initial queries, so it is already waiting when the first note
  // arrives.
  w->worker_ = std::thread([p = w.get()] { p->run(); });

  // The lock is declared after w, so on an early return it is released before w's destructor runs,
  // and that destructor locks the context again.
  PulseContext::Lock lock(*w->ctx_);
  pa_context* c = w->ctx_->Context();
  if (!w->ctx_->WaitOperationLocked(pa_context_get_server_info(c, Callbacks::initialServerInfo, w.get()))) {
    return FailWrap("watching devices", Error(w->ctx_->ErrorTextLocked()));
  }
  // Installed before subscribing, so no subscription event can arrive without a callback.
  pa_context_set_subscribe_callback(c, Callbacks::event, w.get());
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  if (!w->ctx_->WaitOperationLocked(pa_context_subscribe(c, mask, Callbacks::subscribed, w.get()))) {
    return FailWrap("watching devices", Error(w->ctx_->ErrorTextLocked()));
  }
  return w;
}

PulseDeviceWatcher::~PulseDeviceWatcher() {
  // The connection first: after it no libpulse callback can note anything.
  if (ctx_) {
    {
      PulseContext::Lock lock(*ctx_);
      pa_context_set_subscribe_callback(ctx_->Context(), nullptr, nullptr);
    }
    ctx_.reset();
  }
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PulseDeviceWatcher::note(const engine::DeviceEvent& e) {
  {
    std::lock_guard lk(mu_);
    dirty_ = true;
    // ORed into whatever is still waiting, so notes that arrive before the worker wakes become one
    // handler call. For example, a default-input change followed by a device removal gives one
    // event with DefaultInputChanged set.
    pending_.DefaultInputChanged = pending_.DefaultInputChanged || e.DefaultInputChanged;
    pending_.DefaultOutputChanged = pending_.DefaultOutputChanged || e.DefaultOutputChanged;
  }
  cv_.notify_one();
}

void PulseDeviceWatcher::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || dirty_; });
    // Stopping is checked first, so an event still pending at shutdown is dropped.
    if (stopping_) return;
    const engine::DeviceEvent e = pending_;
    pending_ = {};
    dirty_ = false;
    // Unlocked around the handler so that note, called from the mainloop, can keep queuing
    // meanwhile.
    lk.unlock();
    if (handler_) handler_(e);
    lk.lock();
  }
}

}  // namespace talvox::shell

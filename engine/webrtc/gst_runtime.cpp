#include "engine/webrtc/gst_runtime.h"

#include <gst/gst.h>

#include <algorithm>
#include <string>

namespace talvox::webrtc {

namespace {
thread_local int tlHandlerDepth = 0;
}

Status EnsureGStreamer() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      result = Fail(err ? std::string(err->message) : std::string("GStreamer initialisation failed"));
      if (err) g_error_free(err);
    }
  });
  return result;
}

Runtime& Runtime::Get() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

Runtime::Runtime() {
  events_.SetTicker(kTickPeriod, [this] { tick(); });
}

void Runtime::Watch(const std::shared_ptr<Watched>& w) {
  std::lock_guard lock(watchMu_);
  watched_.push_back(w);
}

void Runtime::Unwatch(const Watched* w) {
  std::lock_guard lock(watchMu_);
  std::erase_if(watched_, [w](const std::weak_ptr<Watched>& p) {
    auto s = p.lock();
    return !s || s.get() == w;
  });
}

void Runtime::tick() {
  std::vector<std::shared_ptr<Watched>> live;
  {
    std::lock_guard lock(watchMu_);
    std::erase_if(watched_, [](const std::weak_ptr<Watched>& p) { return p.expired(); });
    for (const auto& p : watched_) {
      if (auto s = p.lock()) live.push_back(std::move(s));
    }
  }
  HandlerScope scope;
  for (const auto& w : live) w->WatchdogTick();
}

HandlerScope::HandlerScope() { ++tlHandlerDepth; }
HandlerScope::~HandlerScope() { --tlHandlerDepth; }
bool HandlerScope::Active() { return tlHandlerDepth > 0; }

}  // namespace talvox::webrtc

/*
 * Lists sources or sinks over a fresh connection, and holds the change watcher. listPulseDevices
 * first asks for server info to learn the default name, then asks for the device list. The
 * libpulse callbacks fill a Listing on the caller's stack and signal the mainloop, so
 * WaitOperationLocked rechecks. IsDefault is set afterwards by matching raw names. The manager
 * holds at most one watcher, replaced under watchMu_ on each SetOnChange.
 */
#include "devices/pulse/pulse_device_manager.h"

#include <cstdio>
#include <string>

#include "devices/pulse/pulse_context.h"
#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_device_watcher.h"

namespace talvox::devices::pulse {
namespace {

// names runs parallel to devices: index i in both is the same device. failed is set by any
// callback that reports an error.
struct Listing {
  const PulseContext* ctx;
  PulseDeviceKind kind;
  std::string defaultName;
  std::vector<std::string> names;
  std::vector<engine::DeviceInfo> devices;
  bool failed = false;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  // A null info means the query failed.
  if (info == nullptr) {
    l->failed = true;
  } else {
    const char* name = l->kind == PulseDeviceKind::kCapture ? info->default_source_name
                                                            : info->default_sink_name;
    l->defaultName = name != nullptr ? name : "";
  }
  l->ctx->Signal();
}

// A null or empty description falls back to the name, so a sink "spk" without one shows "spk"; the
// ID always comes from the raw name.
void addDevice(Listing* l, const char* name, const char* description) {
  const std::string n = name != nullptr ? name : "";
  const std::string d = description != nullptr && description[0] != '\0' ? description : n;
  l->names.push_back(n);
  l->devices.push_back(engine::DeviceInfo{formatPulseDeviceID(n), d, false});
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  // eol is 0 for an entry, positive at the end of the list and negative on error.
  if (eol < 0) l->failed = true;
  // Only sources that are not the monitor of a sink are kept.
  if (eol == 0 && info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
    addDevice(l, info->name, info->description);
  }
  l->ctx->Signal();
}

void onSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol < 0) l->failed = true;
  if (eol == 0 && info != nullptr) addDevice(l, info->name, info->description);
  l->ctx->Signal();
}

}  // namespace

Result<std::vector<engine::DeviceInfo>> listPulseDevices(PulseDeviceKind kind) {
  auto ctx = PulseContext::Connect();
  if (!ctx) return FailWrap("initializing audio context", ctx.error());
  const PulseContext& c = **ctx;

  // Declared before the lock, so it outlives it; WaitOperationLocked cancels any still-running
  // operation, so no callback writes to l after return.
  Listing l{&c, kind, {}, {}, {}};
  PulseContext::Lock lock(c);
  // With the context alive and no callback error, the only way left to fail is the wait running
  // out, so the text is the timeout's; otherwise it is the context's error.
  auto failure = [&]() -> Error {
    return Wrap("enumerating devices",
                Error(c.AliveLocked() && !l.failed ? std::string(pa_strerror(PA_ERR_TIMEOUT))
                                                   : c.ErrorTextLocked()));
  };
  // Server info comes first, so defaultName is known before the devices arrive.
  if (!c.WaitOperationLocked(pa_context_get_server_info(c.Context(), onServerInfo, &l)) || l.failed) {
    return std::unexpected(failure());
  }
  // op may be null; WaitOperationLocked then returns false.
  pa_operation* op = kind == PulseDeviceKind::kCapture
                         ? pa_context_get_source_info_list(c.Context(), onSource, &l)
                         : pa_context_get_sink_info_list(c.Context(), onSink, &l);
  if (!c.WaitOperationLocked(op) || l.failed) return std::unexpected(failure());

  for (std::size_t i = 0; i < l.devices.size(); ++i) {
    // An empty default name matches nothing; with the default "spk", only that sink's entry is
    // marked.
    l.devices[i].IsDefault = !l.defaultName.empty() && l.names[i] == l.defaultName;
  }
  return std::move(l.devices);
}

PulseDeviceManager::PulseDeviceManager() = default;
PulseDeviceManager::~PulseDeviceManager() = default;

void PulseDeviceManager::SetOnChange(std::function<void(const engine::DeviceEvent&)> onChange) {
  std::lock_guard lk(watchMu_);
  // The old watcher stops before a new one connects, so two never report at once; a null handler
  // leaves none.
  watcher_.reset();  // waits for a report under way
  if (!onChange) return;
  auto w = PulseDeviceWatcher::Start(std::move(onChange));
  if (!w) {
    // SetOnChange has no error result, so a watcher that cannot start is only printed, and listing
    // keeps working without reports.
    std::fprintf(stderr, "talvox: %s\n", w.error().Text().c_str());
    return;
  }
  watcher_ = std::move(*w);
}

Result<std::vector<engine::DeviceInfo>> PulseDeviceManager::ListInputDevices() {
  return listPulseDevices(PulseDeviceKind::kCapture);
}

Result<std::vector<engine::DeviceInfo>> PulseDeviceManager::ListOutputDevices() {
  return listPulseDevices(PulseDeviceKind::kPlayback);
}

}  // namespace talvox::devices::pulse

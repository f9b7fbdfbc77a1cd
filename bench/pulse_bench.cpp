// Timing of the PulseAudio device adapters against a real server.
//   BM_CaptureCallbackInterval  intervals between capture callbacks over 30 s
//   BM_PlaybackToCaptureDelay   from the playback callback handing out a click
//                               to the capture callback receiving it, through
//                               the default sink's monitor
//   BM_OpenDevicesCpu           CPU time of this process with one input and
//                               one output running, per wall-clock time
//   BM_CloseRunningDevices      how long Stop and Close take on an input and
//                               an output that are delivering (the unit tests
//                               only check that they return)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/pulse/pulse_device_id.h"
#include "devices/pulse/pulse_device_manager.h"
#include "devices/pulse/pulse_input.h"
#include "devices/pulse/pulse_output.h"
#include "engine/clock.h"
#include "tests/support/private_pulse_server.h"

namespace {

using namespace std::chrono_literals;
using namespace talvox;

// The vector is taken by value, so sorting leaves the caller's data alone. The index is
// round(p·(n−1)); for n = 11 and p = 0.95 that gives 9.5 + 0.5 → v[10]. An empty input yields 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Returns user plus system CPU time of the whole process, in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The default sink's name, for its monitor.
std::string defaultSinkName() {
  // A failed listing, no default device, or an ID that does not parse all yield "". The caller
  // treats that as having no sink.
  auto outs = devices::pulse::listPulseDevices(devices::pulse::PulseDeviceKind::kPlayback);
  if (!outs) return "";
  for (const auto& d : *outs) {
    if (d.IsDefault) return devices::pulse::parsePulseDeviceID(d.ID).value_or("");
  }
  return "";
}

void BM_CaptureCallbackInterval(benchmark::State& state) {
  for (auto _ : state) {
    auto in = devices::pulse::NewPulseInput("");
    if (!in) {
      state.SkipWithError(in.error().Text().c_str());
      return;
    }
    std::vector<int64_t> stamps;
    stamps.reserve(2000);
    // The capture callback appends from the device thread, so each push is made under this lock.
    std::mutex mu;
    (*in)->SetOnFrame([&](std::span<uint8_t>) {
      std::lock_guard lk(mu);
      stamps.push_back(NowNanos());
    });
    (void)(*in)->Start();
    // range(0) is the capture length in seconds, 30 as registered. At 20 ms per frame that is
    // about 1500 stamps, within the 2000 reserved.
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    (void)(*in)->Stop();
    (*in)->Close();
    std::vector<double> ms;
    // Starting at i = 2 drops the interval between the first two stamps.
    for (std::size_t i = 2; i < stamps.size(); ++i) {  // the first frames come in a burst
      ms.push_back(static_cast<double>(stamps[i] - stamps[i - 1]) / 1e6);
    }
    state.counters["frames"] = static_cast<double>(stamps.size());
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  }
}
BENCHMARK(BM_CaptureCallbackInterval)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PlaybackToCaptureDelay(benchmark::State& state) {
  for (auto _ : state) {
    const std::string sink = defaultSinkName();
    if (sink.empty()) {
      state.SkipWithError("no default sink");
      return;
    }
    auto out = devices::pulse::NewPulseOutput("");
    // Capturing from the sink's monitor brings what the output plays back into the input.
    auto in = devices::pulse::NewPulseInput(devices::pulse::formatPulseDeviceID(sink + ".monitor"));
    if (!out || !in) {
      state.SkipWithError("cannot open the devices");
      return;
    }
    // A click every 25th frame (500 ms): its first sample is full scale.
    std::atomic<int64_t> clickAt{0};
    // Only the playback callback touches this counter, so it needs no atomic. The time of each
    // click is handed over through the atomic clickAt.
    int frame = 0;  // playback thread only
    (*out)->SetOnNeedData([&](uint32_t frameCount, std::span<uint8_t> buf) -> size_t {
      std::memset(buf.data(), 0, buf.size());
      if (++frame % 25 == 0) {
        // Bytes 0xff then 0x7f form the little-endian int16 0x7fff, which is 32767.
        buf[0] = 0xff;
        buf[1] = 0x7f;
        clickAt.store(NowNanos());
      }
      // The callback reports 2 bytes per frame as filled, mostly zeros.
      return 2 * std::size_t{frameCount};
    });
    std::vector<double> delays;
    std::mutex mu;
    (*in)->SetOnFrame([&](std::span<uint8_t> f) {
      for (std::size_t i = 0; i + 1 < f.size(); i += 2) {
        // Two little-endian bytes are put back together into one signed sample.
        const auto s = static_cast<int16_t>(static_cast<uint16_t>(f[i] | (f[i + 1] << 8)));
        if (s > 16000) {
          // exchange(0) consumes the pending click, so one click yields at most one delay. Loud
          // samples seen afterwards find 0 and are ignored.
          const int64_t sent = clickAt.exchange(0);
          if (sent != 0) {
            std::lock_guard lk(mu);
            delays.push_back(static_cast<double>(NowNanos() - sent) / 1e6);
          }
          // Scanning stops at the first loud sample of the frame.
          return;
        }
      }
    });
    (void)(*in)->Start();
    (void)(*out)->Start();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    (void)(*out)->Stop();
    (void)(*in)->Stop();
    // The underflow count exists only on the concrete PulseOutput. Any other output type leaves
    // the counter out.
    if (auto* po = dynamic_cast<devices::pulse::PulseOutput*>(out->get())) {
      state.counters["underflows"] = static_cast<double>(po->Underflows());
    }
    (*out)->Close();
    (*in)->Close();
    std::lock_guard lk(mu);
    // The first clicks meet a fresh stream still settling.
    if (delays.size() > 2) delays.erase(delays.begin(), delays.begin() + 2);
    state.counters["clicks"] = static_cast<double>(delays.size());
    state.counters["p50_ms"] = percentile(delays, 0.50);
    state.counters["p95_ms"] = percentile(delays, 0.95);
    state.counters["max_ms"] = delays.empty() ? 0 : *std::max_element(delays.begin(), delays.end());
  }
}
BENCHMARK(BM_PlaybackToCaptureDelay)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OpenDevicesCpu(benchmark::State& state) {
  for (auto _ : state) {
    auto in = devices::pulse::NewPulseInput("");
    auto out = devices::pulse::NewPulseOutput("");
    if (!in || !out) {
      state.SkipWithError("cannot open the devices");
      return;
    }
    std::atomic<int> frames{0};
    (*in)->SetOnFrame([&](std::span<uint8_t>) { ++frames; });
    (*out)->SetOnNeedData([](uint32_t frameCount, std::span<uint8_t>) -> size_t {
      return 2 * std::size_t{frameCount};
    });
    (void)(*in)->Start();
    (void)(*out)->Start();
    // The one second of settling is excluded from both the CPU and the wall measurement.
    std::this_thread::sleep_for(1s);  // settle
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    (void)(*in)->Stop();
    (void)(*out)->Stop();
    (*in)->Close();
    (*out)->Close();
    // For example, 0.5 s of CPU over 10 s of wall time gives 5 % of one core.
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["frames"] = frames.load();
  }
}
BENCHMARK(BM_OpenDevicesCpu)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Rounds of: open, start, wait for a few callbacks, then time Stop and
// Close of the input and of the output, and Close of a running pair without
// Stop.
void BM_CloseRunningDevices(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> stopMs, closeMs, closeRunningMs;
    auto ms = [](auto&& f) {
      const auto t0 = std::chrono::steady_clock::now();
      f();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int64_t round = 0; round < state.range(0); ++round) {
      auto in = devices::pulse::NewPulseInput("");
      auto out = devices::pulse::NewPulseOutput("");
      if (!in || !out) {
        state.SkipWithError("cannot open the devices");
        return;
      }
      std::atomic<int> calls{0};
      (*in)->SetOnFrame([&](std::span<uint8_t>) { ++calls; });
      (*out)->SetOnNeedData([&](uint32_t frameCount, std::span<uint8_t>) -> size_t {
        ++calls;
        return 2 * std::size_t{frameCount};
      });
      (void)(*in)->Start();
      (void)(*out)->Start();
      // The loop waits up to 30 s for ten callbacks from input and output combined. On timeout the
      // round goes on anyway.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (calls.load() < 10 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      // Even rounds time Stop and then Close; odd rounds Close devices still running. With 10
      // rounds, each vector gets 5 rounds × 2 devices = 10 values.
      if (round % 2 == 0) {
        stopMs.push_back(ms([&] { (void)(*in)->Stop(); }));
        stopMs.push_back(ms([&] { (void)(*out)->Stop(); }));
        closeMs.push_back(ms([&] { (*in)->Close(); }));
        closeMs.push_back(ms([&] { (*out)->Close(); }));
      } else {
        closeRunningMs.push_back(ms([&] { (*in)->Close(); }));
        closeRunningMs.push_back(ms([&] { (*out)->Close(); }));
      }
    }
    auto report = [&](const char* name, const std::vector<double>& v) {
      state.counters[std::string(name) + "_p50_ms"] = percentile(v, 0.50);
      state.counters[std::string(name) + "_max_ms"] = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    };
    report("stop", stopMs);
    report("close_stopped", closeMs);
    report("close_running", closeRunningMs);
  }
}
BENCHMARK(BM_CloseRunningDevices)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// When PULSE_SERVER is unset or empty, main starts a private server and exports its address before
// any device opens. The unique_ptr keeps that server alive until main returns.
int main(int argc, char** argv) {
  std::unique_ptr<talvox::testing::PrivatePulseServer> server;
  const char* env = std::getenv("PULSE_SERVER");
  if (env == nullptr || *env == '\0') {
    auto s = talvox::testing::PrivatePulseServer::Start();
    if (!s) {
      std::cerr << "no PULSE_SERVER and no private server: " << s.error().Text() << "\n";
      return 1;
    }
    server = std::move(*s);
    setenv("PULSE_SERVER", server->Address().c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  // Any command-line argument the benchmark library does not recognise makes main exit with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Cost per 20 ms frame of each processing stage and of the whole capture
// chain, beside speexdsp (echo canceller with 960-sample frames and 960 taps;
// preprocessor with denoise, AGC, VAD and de-reverb) and WebRTC audio
// processing 0.3 (echo cancellation, noise suppression, gain control, voice
// detection; two 10 ms frames per 20 ms), all on the same 48 kHz mono input.
// After the timings: a cost table with the ratios ours / theirs, the echo
// return loss enhancement of the three cancellers on one echo path, and the
// echo-path table: loudspeaker echoes 50 to 200 ms behind the reference (one
// through a short room response), with ERLE after convergence, time to
// converge and cost per frame of each whole canceller (ours: alignment,
// delay estimator and filter; WebRTC with delay-agnostic mode on; speexdsp
// with a 300 ms filter so its taps reach the echo).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/audio/aec.h"
#include "engine/audio/aec_dump.h"
#include "engine/audio/aec_taps.h"
#include "engine/audio/agc.h"
#include "engine/audio/cng.h"
#include "engine/audio/dereverb.h"
#include "engine/audio/level.h"
#include "engine/audio/noise_suppressor.h"
#include "tests/support/test_signals.h"
#include "engine/audio/vad.h"

#ifdef TALVOX_HAVE_SPEEXDSP
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#endif

#ifdef TALVOX_HAVE_WEBRTC_APM
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>
#endif

namespace talvox::audio {
namespace {

namespace ts = talvox::testing;

constexpr size_t kFrame = 960;
constexpr size_t kHalf = 480;        // one 10 ms frame
constexpr size_t kEchoDelay = 240;   // 5 ms acoustic path
constexpr size_t kInputFrames = 500; // 10 s of input, cycled

// The shared input: what is played (speech-like), and what the microphone
// hears: the local talker, the played signal 5 ms later at half amplitude,
// and noise at -50 dBFS.
struct Input {
  std::vector<std::vector<uint8_t>> played;
  std::vector<std::vector<uint8_t>> mic;
  // The same as 16-bit arrays for the libraries.
  std::vector<std::vector<int16_t>> played16;
  std::vector<std::vector<int16_t>> mic16;
};

std::vector<int16_t> ToInt16(std::span<const uint8_t> pcm) {
  std::vector<int16_t> out(pcm.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = SampleAt(pcm, i);
  return out;
}

Input MakeInput(size_t frames, bool localTalker, double roomToneDb) {
  const size_t total = frames * kFrame;
  auto far = ts::SpeechLike(total, 1001, 0.15).samples;
  if (roomToneDb > -200) {
    const auto tone = ts::WhiteNoise(total, 1002, std::pow(10.0, roomToneDb / 20));
    for (size_t t = 0; t < total; ++t) far[t] += tone[t];
  }
  const auto near = ts::SpeechLike(total, 1003, 0.1).samples;
  const auto noise = ts::WhiteNoise(total, 1004, std::pow(10.0, -50.0 / 20));
  Input in;
  for (size_t f = 0; f < frames; ++f) {
    std::vector<double> p(kFrame), m(kFrame);
    for (size_t i = 0; i < kFrame; ++i) {
      const size_t t = f * kFrame + i;
      p[i] = far[t];
      m[i] = (t >= kEchoDelay ? 0.5 * far[t - kEchoDelay] : 0.0) + noise[t] +
             (localTalker ? near[t] : 0.0);
    }
    in.played.push_back(ts::ToPcm(p));
    in.mic.push_back(ts::ToPcm(m));
    in.played16.push_back(ToInt16(in.played.back()));
    in.mic16.push_back(ToInt16(in.mic.back()));
  }
  return in;
}

const Input& BenchInput() {
  static const Input in = MakeInput(kInputFrames, true, -200);
  return in;
}

// The same with room tone at -60 dBFS under the far end: the played signal
// is never digital silence, so the canceller skips nothing.
const Input& RoomToneInput() {
  static const Input in = MakeInput(kInputFrames, true, -60);
  return in;
}

// ---- ours ----------------------------------------------------------------

void RunAec(benchmark::State& state, const Input& in) {
  AEC aec;
  aec.SetEnabled(true);
  std::vector<uint8_t> work(kFrame * 2);
  size_t f = 0;
  for (auto _ : state) {
    aec.WriteReference(in.played[f]);
    std::memcpy(work.data(), in.mic[f].data(), work.size());
    aec.Process(work);
    benchmark::DoNotOptimize(work.data());
    f = (f + 1) % kInputFrames;
  }
}

void BM_Ours_AEC(benchmark::State& state) { RunAec(state, BenchInput()); }
void BM_Ours_AEC_RoomTone(benchmark::State& state) { RunAec(state, RoomToneInput()); }

// The canceller's tap loops alone for one frame (960 samples x 960 taps), in
// each variant this processor runs, beside the floor every variant shares:
// the 960 x 960 additions of the dot product chained one after another in
// tap order (the written order, which keeps results bit-identical).
void BM_Ours_AecTaps(benchmark::State& state) {
  const auto isa = static_cast<AecTaps::Isa>(state.range(0));
  if (!AecTaps::Supported(isa)) {
    state.SkipWithError("not supported on this processor");
    return;
  }
  const AecTaps& taps = AecTaps::For(isa);
  state.SetLabel(AecTaps::Name(isa));
  const auto far = ts::SpeechLike(2 * kFrame, 1001, 0.15).samples;
  std::vector<double> w(kFrame, 0.0);
  for (auto _ : state) {
    // Steps of alternating sign keep the taps small and normal; each step
    // still waits for the previous sample's sums, as in the canceller.
    double g = 1e-6;
    for (size_t i = 1; i < kFrame; ++i) {
      const AecTaps::Sums s = taps.UpdateAndCorrelate(w.data(), far.data() + i - 1, g, far.data() + i, kFrame);
      g = (i % 2 == 0 ? 1e-6 : -1e-6) + 0.0 * s.y;
    }
    benchmark::DoNotOptimize(w.data());
  }
}

void BM_AdditionChainFloor(benchmark::State& state) {
  const auto far = ts::SpeechLike(kFrame, 1001, 0.15).samples;
  for (auto _ : state) {
    double y = 0;
    for (size_t i = 1; i < kFrame; ++i) {
      for (size_t j = 0; j < kFrame; ++j) y = y + far[j];
    }
    benchmark::DoNotOptimize(y);
  }
}

template <class Stage>
void RunSpectralStage(benchmark::State& state, Stage& stage) {
  const Input& in = BenchInput();
  std::vector<uint8_t> work(kFrame * 2);
  size_t f = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), in.mic[f].data(), work.size());
    stage.Process(work);
    benchmark::DoNotOptimize(work.data());
    f = (f + 1) % kInputFrames;
  }
}

void BM_Ours_NoiseSuppressor(benchmark::State& state) {
  NoiseSuppressor ns;
  ns.SetEnabled(true);
  RunSpectralStage(state, ns);
}

void BM_Ours_NoiseSuppressorAggressive(benchmark::State& state) {
  NoiseSuppressor ns;
  ns.SetEnabled(true);
  ns.SetAggressive(true);
  RunSpectralStage(state, ns);
}

void BM_Ours_DeReverb(benchmark::State& state) {
  DeReverb dr;
  dr.SetEnabled(true);
  RunSpectralStage(state, dr);
}

void BM_Ours_AGC(benchmark::State& state) {
  auto agc = NewAGC();
  (*agc)->SetEnabled(true);
  RunSpectralStage(state, **agc);
}

void BM_Ours_VAD(benchmark::State& state) {
  const Input& in = BenchInput();
  VAD vad;
  vad.SetEnabled(true);
  size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vad.IsSpeech(in.mic[f]));
    f = (f + 1) % kInputFrames;
  }
}

void BM_Ours_CNG(benchmark::State& state) {
  CNG cng;
  cng.SetEnabled(true);
  std::vector<uint8_t> out(kFrame * 2);
  for (auto _ : state) {
    cng.GenerateInto(out);
    benchmark::DoNotOptimize(out.data());
  }
}

void RunChain(benchmark::State& state, const Input& in) {
  AEC aec;
  NoiseSuppressor ns;
  DeReverb dr;
  auto agc = NewAGC();
  VAD vad;
  aec.SetEnabled(true);
  ns.SetEnabled(true);
  dr.SetEnabled(true);
  (*agc)->SetEnabled(true);
  vad.SetEnabled(true);
  std::vector<uint8_t> work(kFrame * 2);
  size_t f = 0;
  for (auto _ : state) {
    aec.WriteReference(in.played[f]);
    std::memcpy(work.data(), in.mic[f].data(), work.size());
    aec.Process(work);
    ns.Process(work);
    dr.Process(work);
    (*agc)->Process(work);
    benchmark::DoNotOptimize(vad.IsSpeech(work));
    f = (f + 1) % kInputFrames;
  }
}

void BM_Ours_Chain(benchmark::State& state) { RunChain(state, BenchInput()); }
void BM_Ours_Chain_RoomTone(benchmark::State& state) { RunChain(state, RoomToneInput()); }

BENCHMARK(BM_Ours_AEC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_AEC_RoomTone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_AecTaps)
    ->Arg(static_cast<int>(AecTaps::Isa::Scalar))
    ->Arg(static_cast<int>(AecTaps::Isa::Sse2))
    ->Arg(static_cast<int>(AecTaps::Isa::Avx2))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AdditionChainFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_NoiseSuppressor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_NoiseSuppressorAggressive)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_DeReverb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_AGC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_VAD)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_CNG)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_Chain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours_Chain_RoomTone)->Unit(benchmark::kMicrosecond);

// ---- speexdsp --------------------------------------------------------------

#ifdef TALVOX_HAVE_SPEEXDSP

struct SpeexEcho {
  SpeexEchoState* st;
  SpeexEcho() : st(speex_echo_state_init(static_cast<int>(kFrame), static_cast<int>(kFrame))) {
    int rate = 48000;
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  }
  ~SpeexEcho() { speex_echo_state_destroy(st); }
  void Run(const int16_t* mic, const int16_t* played, int16_t* out) {
    speex_echo_cancellation(st, mic, played, out);
  }
};

struct SpeexPre {
  SpeexPreprocessState* st;
  SpeexPre(bool denoise, bool agc, bool vad, bool dereverb, SpeexEchoState* echo = nullptr)
      : st(speex_preprocess_state_init(static_cast<int>(kFrame), 48000)) {
    int on = 1, off = 0;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, denoise ? &on : &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, agc ? &on : &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_VAD, vad ? &on : &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, dereverb ? &on : &off);
    if (echo != nullptr) speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  }
  ~SpeexPre() { speex_preprocess_state_destroy(st); }
  int Run(int16_t* x) { return speex_preprocess_run(st, x); }
};

void BM_Speex_Echo(benchmark::State& state) {
  const Input& in = BenchInput();
  SpeexEcho echo;
  std::vector<int16_t> out(kFrame);
  size_t f = 0;
  for (auto _ : state) {
    echo.Run(in.mic16[f].data(), in.played16[f].data(), out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % kInputFrames;
  }
}

void RunSpeexPre(benchmark::State& state, SpeexPre& pre) {
  const Input& in = BenchInput();
  std::vector<int16_t> work(kFrame);
  size_t f = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), in.mic16[f].data(), kFrame * 2);
    benchmark::DoNotOptimize(pre.Run(work.data()));
    f = (f + 1) % kInputFrames;
  }
}

void BM_Speex_Denoise(benchmark::State& state) {
  SpeexPre pre(true, false, false, false);
  RunSpeexPre(state, pre);
}
void BM_Speex_Dereverb(benchmark::State& state) {
  SpeexPre pre(false, false, false, true);
  RunSpeexPre(state, pre);
}
void BM_Speex_AGC(benchmark::State& state) {
  SpeexPre pre(false, true, false, false);
  RunSpeexPre(state, pre);
}
void BM_Speex_VAD(benchmark::State& state) {
  SpeexPre pre(false, false, true, false);
  RunSpeexPre(state, pre);
}

void BM_Speex_Chain(benchmark::State& state) {
  const Input& in = BenchInput();
  SpeexEcho echo;
  SpeexPre pre(true, true, true, true, echo.st);
  std::vector<int16_t> out(kFrame);
  size_t f = 0;
  for (auto _ : state) {
    echo.Run(in.mic16[f].data(), in.played16[f].data(), out.data());
    benchmark::DoNotOptimize(pre.Run(out.data()));
    f = (f + 1) % kInputFrames;
  }
}

BENCHMARK(BM_Speex_Echo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex_Denoise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex_Dereverb)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex_AGC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex_VAD)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex_Chain)->Unit(benchmark::kMicrosecond);

#endif  // TALVOX_HAVE_SPEEXDSP

// ---- WebRTC audio processing 0.3 ---------------------------------------------

#ifdef TALVOX_HAVE_WEBRTC_APM

struct Apm {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  webrtc::AudioFrame render, capture;

  Apm(bool aec, bool ns, bool agc, bool vad) : apm(webrtc::AudioProcessing::Create()) {
    apm->Initialize(48000, 48000, 48000, webrtc::AudioProcessing::kMono,
                    webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono);
    apm->high_pass_filter()->Enable(false);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->Enable(aec);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(ns);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(agc);
    apm->voice_detection()->Enable(vad);
    for (webrtc::AudioFrame* fr : {&render, &capture}) {
      fr->sample_rate_hz_ = 48000;
      fr->num_channels_ = 1;
      fr->samples_per_channel_ = kHalf;
    }
  }

  // One 20 ms frame as two 10 ms frames: far end first, then the capture.
  void Run(const int16_t* mic, const int16_t* played, int16_t* out) {
    for (size_t h = 0; h < 2; ++h) {
      std::memcpy(render.data_, played + h * kHalf, kHalf * 2);
      apm->ProcessReverseStream(&render);
      std::memcpy(capture.data_, mic + h * kHalf, kHalf * 2);
      apm->set_stream_delay_ms(0);
      apm->ProcessStream(&capture);
      std::memcpy(out + h * kHalf, capture.data_, kHalf * 2);
    }
  }
};

void RunApm(benchmark::State& state, Apm& apm) {
  const Input& in = BenchInput();
  std::vector<int16_t> out(kFrame);
  size_t f = 0;
  for (auto _ : state) {
    apm.Run(in.mic16[f].data(), in.played16[f].data(), out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % kInputFrames;
  }
}

void BM_WebRtc_Echo(benchmark::State& state) {
  Apm apm(true, false, false, false);
  RunApm(state, apm);
}
void BM_WebRtc_Denoise(benchmark::State& state) {
  Apm apm(false, true, false, false);
  RunApm(state, apm);
}
void BM_WebRtc_AGC(benchmark::State& state) {
  Apm apm(false, false, true, false);
  RunApm(state, apm);
}
void BM_WebRtc_VAD(benchmark::State& state) {
  Apm apm(false, false, false, true);
  RunApm(state, apm);
}
void BM_WebRtc_Chain(benchmark::State& state) {
  Apm apm(true, true, true, true);
  RunApm(state, apm);
}

BENCHMARK(BM_WebRtc_Echo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtc_Denoise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtc_AGC)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtc_VAD)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WebRtc_Chain)->Unit(benchmark::kMicrosecond);

#endif  // TALVOX_HAVE_WEBRTC_APM

// ---- tables ----------------------------------------------------------------

// Keeps each benchmark's CPU time per iteration (microseconds) for the table:
// the median when repetitions are asked for, else the single run.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> micros;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        micros[name] = r.GetAdjustedCPUTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medians_.contains(name)) {
        micros[name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::set<std::string> medians_;
};

void PrintCostTable(const std::map<std::string, double>& t) {
  struct Row {
    const char* stage;
    const char* ours;
    const char* speex;
    const char* webrtc;
  };
  const Row rows[] = {
      {"echo canceller", "BM_Ours_AEC", "BM_Speex_Echo", "BM_WebRtc_Echo"},
      {"echo c., room tone", "BM_Ours_AEC_RoomTone", "", ""},
      {"noise suppressor", "BM_Ours_NoiseSuppressor", "BM_Speex_Denoise", "BM_WebRtc_Denoise"},
      {"noise suppr. aggressive", "BM_Ours_NoiseSuppressorAggressive", "BM_Speex_Denoise",
       "BM_WebRtc_Denoise"},
      {"de-reverberation", "BM_Ours_DeReverb", "BM_Speex_Dereverb", ""},
      {"gain control", "BM_Ours_AGC", "BM_Speex_AGC", "BM_WebRtc_AGC"},
      {"voice activity", "BM_Ours_VAD", "BM_Speex_VAD", "BM_WebRtc_VAD"},
      {"comfort noise", "BM_Ours_CNG", "", ""},
      {"full capture chain", "BM_Ours_Chain", "BM_Speex_Chain", "BM_WebRtc_Chain"},
      {"full chain, room tone", "BM_Ours_Chain_RoomTone", "", ""},
  };
  auto cell = [&](const char* name) -> double {
    auto it = t.find(name);
    return it == t.end() ? -1 : it->second;
  };
  std::printf("\nCost per 20 ms frame (CPU time, microseconds, median of the repetitions if any;\n"
              "ratio = ours / theirs)\n");
  std::printf("%-24s %10s %10s %8s %10s %8s\n", "stage", "ours", "speexdsp", "ratio", "webrtc", "ratio");
  for (const Row& r : rows) {
    const double o = cell(r.ours), s = cell(r.speex), w = cell(r.webrtc);
    std::printf("%-24s %10.1f", r.stage, o);
    if (s > 0) {
      std::printf(" %10.1f %8.2f", s, o / s);
    } else {
      std::printf(" %10s %8s", "-", "-");
    }
    if (w > 0) {
      std::printf(" %10.1f %8.2f", w, o / w);
    } else {
      std::printf(" %10s %8s", "-", "-");
    }
    std::printf("\n");
  }
  for (const char* name : {"BM_Ours_Chain", "BM_Ours_Chain_RoomTone"}) {
    const double chain = cell(name);
    if (chain > 0) {
      std::printf("%s: %.3f ms per frame against the 0.45 ms target (%.1f%% of the 20 ms period)\n",
                  name, chain / 1000, chain / 200);
    }
  }
}

// ERLE over the second half: 10 log10(mic energy / output energy), over all
// frames and over the frames where the far end is talking.
struct Erle {
  double all = 0;
  double talk = 0;
};

template <class Canceller>
Erle MeasureErle(const Input& in, Canceller&& cancel) {
  const size_t frames = in.mic.size();
  double micAll = 0, outAll = 0, micTalk = 0, outTalk = 0;
  std::vector<int16_t> out(kFrame);
  for (size_t f = 0; f < frames; ++f) {
    cancel(f, out);
    if (f < frames / 2) continue;
    double m = 0, o = 0, p = 0;
    for (size_t i = 0; i < kFrame; ++i) {
      m += double(in.mic16[f][i]) * in.mic16[f][i];
      o += double(out[i]) * out[i];
      p += double(in.played16[f][i]) * in.played16[f][i];
    }
    micAll += m;
    outAll += o;
    if (p / kFrame > 1e6) {  // far end above about -30 dBFS
      micTalk += m;
      outTalk += o;
    }
  }
  return {ts::Db(micAll / outAll), ts::Db(micTalk / outTalk)};
}

void PrintErleTable() {
  struct Scenario {
    const char* name;
    double roomToneDb;
  };
  const Scenario scenarios[] = {
      {"far end with silent pauses", -200},
      {"far end with -50 dBFS room tone", -50},
  };
  std::printf(
      "\nEcho return loss enhancement, dB (reference = speech-like far end; microphone =\n"
      "reference delayed 5 ms, x 0.5, + noise at -50 dBFS; 20 s, measured over the last 10 s,\n"
      "over all frames / over far-end talk frames)\n");
  std::printf("%-34s %18s %18s %18s\n", "scenario", "ours", "speexdsp", "webrtc");
  for (const Scenario& sc : scenarios) {
    const Input in = MakeInput(1000, false, sc.roomToneDb);
    AEC aec;
    aec.SetEnabled(true);
    const Erle ours = MeasureErle(in, [&](size_t f, std::vector<int16_t>& out) {
      aec.WriteReference(in.played[f]);
      auto work = in.mic[f];
      aec.Process(work);
      for (size_t i = 0; i < kFrame; ++i) out[i] = SampleAt(work, i);
    });
    std::printf("%-34s %8.1f / %7.1f", sc.name, ours.all, ours.talk);
#ifdef TALVOX_HAVE_SPEEXDSP
    SpeexEcho echo;
    const Erle sp = MeasureErle(in, [&](size_t f, std::vector<int16_t>& out) {
      echo.Run(in.mic16[f].data(), in.played16[f].data(), out.data());
    });
    std::printf(" %8.1f / %7.1f", sp.all, sp.talk);
#else
    std::printf(" %18s", "-");
#endif
#ifdef TALVOX_HAVE_WEBRTC_APM
    Apm apm(true, false, false, false);
    const Erle wr = MeasureErle(in, [&](size_t f, std::vector<int16_t>& out) {
      apm.Run(in.mic16[f].data(), in.played16[f].data(), out.data());
    });
    std::printf(" %8.1f / %7.1f", wr.all, wr.talk);
#else
    std::printf(" %18s", "-");
#endif
    std::printf("\n");
  }
}

// ---- echo paths far behind the reference --------------------------------

// The microphone hears the played speech through `path` (tap k = gain at a
// delay of k samples) over -50 dBFS noise.
Input MakeEchoPathInput(size_t frames, const std::vector<std::pair<size_t, double>>& path) {
  const size_t total = frames * kFrame;
  const auto far = ts::SpeechLike(total, 2001, 0.2).samples;
  const auto noise = ts::WhiteNoise(total, 2002, std::pow(10.0, -50.0 / 20));
  Input in;
  for (size_t f = 0; f < frames; ++f) {
    std::vector<double> p(kFrame), m(kFrame);
    for (size_t i = 0; i < kFrame; ++i) {
      const size_t t = f * kFrame + i;
      p[i] = far[t];
      double echo = 0;
      for (const auto& [d, g] : path) {
        if (t >= d) echo += g * far[t - d];
      }
      m[i] = echo + noise[t];
    }
    in.played.push_back(ts::ToPcm(p));
    in.mic.push_back(ts::ToPcm(m));
    in.played16.push_back(ToInt16(in.played.back()));
    in.mic16.push_back(ToInt16(in.mic.back()));
  }
  return in;
}

// A short room: the direct sound, then reflections decaying over 15 ms.
std::vector<std::pair<size_t, double>> RoomPath(size_t delay) {
  std::vector<std::pair<size_t, double>> path{{delay, 0.5}};
  uint32_t x = 12345;
  for (size_t k = 24; k < 720; k += 24) {
    x = x * 1664525u + 1013904223u;
    const double sign = (x >> 31) ? 1.0 : -1.0;
    path.emplace_back(delay + k, sign * 0.25 * std::exp(-static_cast<double>(k) / 240.0));
  }
  return path;
}

struct PathFigures {
  double erle = 0;         // dB over the second half
  double convergeS = -1;   // first second-long stretch (far-end frames) at >= 20 dB ends here
  double costMs = 0;       // per 20 ms frame
};

template <class Canceller>
PathFigures MeasurePath(const Input& in, Canceller&& cancel) {
  const size_t frames = in.mic.size();
  std::vector<int16_t> out(kFrame);
  std::vector<double> mic(frames), res(frames);
  double spent = 0;
  for (size_t f = 0; f < frames; ++f) {
    const auto t0 = std::chrono::steady_clock::now();
    cancel(f, out);
    spent += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    double m = 0, o = 0;
    for (size_t i = 0; i < kFrame; ++i) {
      m += double(in.mic16[f][i]) * in.mic16[f][i];
      o += double(out[i]) * out[i];
    }
    mic[f] = m;
    res[f] = o;
  }
  PathFigures p;
  double a = 0, b = 0;
  for (size_t f = frames / 2; f < frames; ++f) {
    a += mic[f];
    b += res[f];
  }
  p.erle = ts::Db(a / std::max(b, 1.0));
  for (size_t f = 50; f <= frames; ++f) {
    double ma = 0, rb = 0;
    for (size_t k = f - 50; k < f; ++k) {
      ma += mic[k];
      rb += res[k];
    }
    if (ma > 0 && ts::Db(ma / std::max(rb, 1.0)) >= 20.0) {
      p.convergeS = static_cast<double>(f) * 0.02;
      break;
    }
  }
  p.costMs = spent / static_cast<double>(frames);
  return p;
}

void PrintPathFigures(const PathFigures& p) {
  char conv[16];
  if (p.convergeS < 0) {
    std::snprintf(conv, sizeof conv, "-");
  } else {
    std::snprintf(conv, sizeof conv, "%.2f", p.convergeS);
  }
  std::printf(" %6.1f %6s %8.3f", p.erle, conv, p.costMs);
}

// One row of an echo table: ours, speexdsp and WebRTC on the same frames.
// `beforeOurs` runs before each of our frames (what else the call tells it).
void PrintCancellerRow(const Input& in, const std::function<void(AEC&, size_t)>& beforeOurs, bool endLine = true) {
  AEC aec;
  aec.SetEnabled(true);
  PrintPathFigures(MeasurePath(in, [&](size_t f, std::vector<int16_t>& out) {
    if (beforeOurs) beforeOurs(aec, f);
    aec.WriteReference(in.played[f]);
    auto work = in.mic[f];
    aec.Process(work);
    for (size_t i = 0; i < kFrame; ++i) out[i] = SampleAt(work, i);
  }));
#ifdef TALVOX_HAVE_SPEEXDSP
  SpeexEchoState* st = speex_echo_state_init(static_cast<int>(kFrame), 14400);
  int rate = 48000;
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  PrintPathFigures(MeasurePath(in, [&](size_t f, std::vector<int16_t>& out) {
    speex_echo_cancellation(st, in.mic16[f].data(), in.played16[f].data(), out.data());
  }));
  speex_echo_state_destroy(st);
#else
  std::printf(" %22s", "-");
#endif
#ifdef TALVOX_HAVE_WEBRTC_APM
  Apm apm(true, false, false, false);
  webrtc::Config config;
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  apm.apm->SetExtraOptions(config);
  PrintPathFigures(MeasurePath(in, [&](size_t f, std::vector<int16_t>& out) {
    apm.Run(in.mic16[f].data(), in.played16[f].data(), out.data());
  }));
#else
  std::printf(" %22s", "-");
#endif
  if (endLine) std::printf("\n");
}

void PrintEchoPathTable() {
  struct Path {
    const char* name;
    std::vector<std::pair<size_t, double>> taps;
  };
  const Path paths[] = {
      {"50 ms", {{2400, 0.5}}},
      {"100 ms", {{4800, 0.5}}},
      {"200 ms", {{9600, 0.5}}},
      {"100 ms + room (15 ms tail)", RoomPath(4800)},
  };
  std::printf(
      "\nEcho paths behind the reference (speech-like far end at -14 dBFS, echo x 0.5, noise\n"
      "-50 dBFS, 20 s): ERLE over the last 10 s (dB), convergence = end of the first 1 s\n"
      "stretch at >= 20 dB (s, '-' never), cost per 20 ms frame of the whole canceller (ms)\n");
  std::printf("%-28s %22s %22s %22s\n", "path", "ours", "speexdsp (300 ms)", "webrtc (delay-agn.)");
  for (const Path& path : paths) {
    std::printf("%-28s", path.name);
    PrintCancellerRow(MakeEchoPathInput(1000, path.taps), {});
  }
}

// ---- echo loops recorded on a real sound server ---------------------------

// A dump of our canceller at work in a real loop (scripts/record-echo-loops),
// turned into what every canceller is given: each microphone frame as it was
// captured, with the reference that was being played when it was captured
// (the frame of reference samples ending where our canceller placed the
// microphone frame on the reference's axis, before any delay). Ours is also
// told the latencies the devices reported, as in a call.
struct RecordedLoop {
  Input in;
  std::vector<std::pair<int64_t, int64_t>> latencies;  // capture, playback (ns) per frame
  double callErle = 0;      // what the canceller achieved in the call, over the second half (dB)
  double callDelayMs = -1;  // the delay the estimator had adopted at the end (-1 none)
};

std::optional<RecordedLoop> LoadRecordedLoop(const std::string& path, std::string& error) {
  std::vector<AECDump::Record> records;
  if (!AECDump::Read(path, records, error)) return std::nullopt;
  std::vector<int16_t> ref;
  std::optional<uint64_t> base;
  for (const auto& r : records) {
    if (!r.reference) continue;
    if (!base) base = r.reference->first;
    if (r.reference->first < *base) continue;
    const size_t at = static_cast<size_t>(r.reference->first - *base);
    if (ref.size() < at + r.reference->samples.size()) ref.resize(at + r.reference->samples.size());
    std::copy(r.reference->samples.begin(), r.reference->samples.end(), ref.begin() + static_cast<std::ptrdiff_t>(at));
  }
  RecordedLoop loop;
  std::vector<const std::vector<int16_t>*> outs;  // what the canceller handed on in the call
  for (const auto& r : records) {
    if (!r.frame || r.frame->mic.size() != kFrame || r.frame->out.size() != kFrame) continue;
    std::vector<int16_t> played(kFrame, 0);
    for (size_t i = 0; i < kFrame && base; ++i) {
      const int64_t idx = static_cast<int64_t>(r.frame->virtHead) - static_cast<int64_t>(kFrame) +
                          static_cast<int64_t>(i) - static_cast<int64_t>(*base);
      if (idx >= 0 && static_cast<size_t>(idx) < ref.size()) played[i] = ref[static_cast<size_t>(idx)];
    }
    auto pcm = [](const std::vector<int16_t>& v) {
      std::vector<uint8_t> b(v.size() * 2);
      std::memcpy(b.data(), v.data(), b.size());
      return b;
    };
    loop.in.played.push_back(pcm(played));
    loop.in.mic.push_back(pcm(r.frame->mic));
    loop.in.played16.push_back(std::move(played));
    loop.in.mic16.push_back(r.frame->mic);
    loop.latencies.emplace_back(r.frame->captureLatencyNs, r.frame->playbackLatencyNs);
    outs.push_back(&r.frame->out);
    if (r.frame->estimatorDelay >= 0) loop.callDelayMs = r.frame->estimatorDelay / 48.0;
  }
  double mic = 0, out = 0;
  for (size_t f = outs.size() / 2; f < outs.size(); ++f) {
    for (size_t i = 0; i < kFrame; ++i) {
      mic += double(loop.in.mic16[f][i]) * loop.in.mic16[f][i];
      out += double((*outs[f])[i]) * (*outs[f])[i];
    }
  }
  loop.callErle = ts::Db(mic / std::max(out, 1.0));
  if (loop.in.mic.size() < 100) {
    error = path + ": fewer than 100 microphone frames";
    return std::nullopt;
  }
  return loop;
}

// The dumps in TALVOX_ECHO_LOOPS (a directory of *.aecdump files), each
// replayed through the three cancellers. Nothing is printed without it.
void PrintRecordedLoopTable() {
  const char* dir = std::getenv("TALVOX_ECHO_LOOPS");
  if (dir == nullptr || *dir == '\0') return;
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".aecdump") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::printf(
      "\nEcho loops recorded on a real sound server (%s): ERLE over the second half (dB),\n"
      "convergence as above (s), cost per 20 ms frame (ms) of each canceller replaying the\n"
      "recording; 'call': our ERLE in the call itself and the delay its estimator found\n",
      dir);
  if (ec || files.empty()) {
    std::printf("no recordings there (scripts/record-echo-loops DIR makes them)\n");
    return;
  }
  std::printf("%-28s %22s %22s %22s %16s\n", "recording", "ours", "speexdsp (300 ms)", "webrtc (delay-agn.)",
              "call");
  for (const std::string& file : files) {
    std::string error;
    auto loop = LoadRecordedLoop(file, error);
    const std::string name = std::filesystem::path(file).stem().string();
    if (!loop) {
      std::printf("%-28s %s\n", name.c_str(), error.c_str());
      continue;
    }
    std::printf("%-28s", name.c_str());
    PrintCancellerRow(loop->in, [&](AEC& aec, size_t f) {
      aec.SetDeviceLatency(loop->latencies[f].first, loop->latencies[f].second);
    }, false);
    std::printf(" %6.1f %6.0f ms\n", loop->callErle, loop->callDelayMs);
  }
}

}  // namespace
}  // namespace talvox::audio

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvox::audio::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  talvox::audio::PrintCostTable(reporter.micros);
  talvox::audio::PrintErleTable();
  talvox::audio::PrintEchoPathTable();
  talvox::audio::PrintRecordedLoopTable();
  benchmark::Shutdown();
  return 0;
}

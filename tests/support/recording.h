#pragma once

// Sound files for end-to-end tests with talvox-cli members: the speech a
// member says, and what another one has recorded so far.

#include <sndfile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "tests/support/speech.h"

namespace talvox::testing {

// The samples a member's WAV recording holds so far (the file grows while
// the member runs; its header is completed only at the end).
inline std::vector<int16_t> RecordedSoFar(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto data = bytes.find("data");
  if (data == std::string::npos || data + 8 > bytes.size()) return {};
  const size_t from = data + 8;
  std::vector<int16_t> s((bytes.size() - from) / 2);
  std::memcpy(s.data(), bytes.data() + from, s.size() * 2);
  return s;
}

// The share of quarter seconds in [from, to) of a recording that carry
// sound (the speech-like signal of WriteSpeech is never silent that long).
inline double SpeechShare(const std::vector<int16_t>& s, size_t from, size_t to) {
  constexpr size_t kBlock = 12000;
  to = std::min(to, s.size());
  size_t blocks = 0, loud = 0;
  for (size_t at = from; at + kBlock <= to; at += kBlock, ++blocks) {
    if (Rms(std::span<const int16_t>(s.data() + at, kBlock)) > 0.01) ++loud;
  }
  return blocks == 0 ? 0.0 : static_cast<double>(loud) / static_cast<double>(blocks);
}

// Where SpeechShare found no sound in [from, to): the silent quarter seconds,
// joined into stretches, in seconds after `from` ("0.50-1.25 s, 2.00-2.25 s";
// empty when there are none). For failure messages: a stretch that begins
// at a fault points at the fault, one elsewhere at something else.
inline std::string SilentStretches(const std::vector<int16_t>& s, size_t from, size_t to) {
  constexpr size_t kBlock = 12000;
  to = std::min(to, s.size());
  std::string out;
  auto add = [&](size_t begin, size_t end) {
    char text[48];
    std::snprintf(text, sizeof text, "%s%.2f-%.2f s", out.empty() ? "" : ", ",
                  static_cast<double>(begin - from) / 48000, static_cast<double>(end - from) / 48000);
    out += text;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t quietFrom = kNone;
  size_t at = from;
  for (; at + kBlock <= to; at += kBlock) {
    const bool loud = Rms(std::span<const int16_t>(s.data() + at, kBlock)) > 0.01;
    if (!loud && quietFrom == kNone) quietFrom = at;
    if (loud && quietFrom != kNone) {
      add(quietFrom, at);
      quietFrom = kNone;
    }
  }
  if (quietFrom != kNone) add(quietFrom, at);
  return out;
}

// `seconds` of the speech-like signal (SpeechSample) as a 48 kHz mono WAV file.
inline bool WriteSpeech(const std::filesystem::path& path, double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * 48000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = SpeechSample(i, 150, 9000);
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const bool ok = sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size())) == static_cast<sf_count_t>(s.size());
  sf_close(f);
  return ok;
}

}  // namespace talvox::testing

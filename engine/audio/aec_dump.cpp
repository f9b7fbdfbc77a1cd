/*
 * Writes and reads back a raw binary trace of the canceller: an 8-byte header, then records that
 * each start with a one-byte tag. A reference record holds its first index, a 32-bit count and
 * that many 16-bit samples; a frame record holds the frame's fields in declaration order, a sample
 * count, the microphone samples kept by KeepMic and then the output samples. Values go out as
 * native bytes through fwrite, so a dump is read back with the same byte order and type sizes it
 * was written with. KeepMic has to run before the frame is changed in place, and WriteFrame after.
 */
#include "engine/audio/aec_dump.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace talvox::audio {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'A', 'E', 'C', 'D', '1', '\n'};
constexpr uint8_t kReferenceTag = 'R';
constexpr uint8_t kFrameTag = 'F';

template <typename T>
void Put(std::FILE* f, const T& v) {
  std::fwrite(&v, sizeof v, 1, f);
}

template <typename T>
bool Get(std::FILE* f, T& v) {
  return std::fread(&v, sizeof v, 1, f) == 1;
}

// The vector is resized first so it holds exactly n samples; a short read returns false.
bool GetSamples(std::FILE* f, std::vector<int16_t>& out, uint32_t n) {
  out.resize(n);
  return n == 0 || std::fread(out.data(), sizeof(int16_t), n, f) == n;
}

}  // namespace

std::unique_ptr<AECDump> AECDump::FromEnvironment() {
  const char* prefix = std::getenv("TALVOX_AEC_DUMP");
  if (prefix == nullptr || *prefix == '\0') return nullptr;
  // Shared by every dump in the process, so two cancellers in one process open different files
  // under the same prefix and PID.
  static std::atomic<int> counter{0};
  const std::string path =
      std::string(prefix) + "." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".aecdump";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return nullptr;
  // Full buffering with a 64 KiB buffer; setvbuf has to come before the first write to the stream.
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  std::fwrite(kMagic, 1, sizeof kMagic, f);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<AECDump>(new AECDump(f));
}

AECDump::~AECDump() { std::fclose(f_); }

void AECDump::WriteReference(uint64_t first, std::span<const int16_t> samples) {
  Put(f_, kReferenceTag);
  Put(f_, first);
  // The count is stored as 32 bits, matching the uint32_t that Read expects.
  Put(f_, static_cast<uint32_t>(samples.size()));
  std::fwrite(samples.data(), sizeof(int16_t), samples.size(), f_);
}

void AECDump::KeepMic(std::span<const uint8_t> micPcm) { mic_.assign(micPcm.begin(), micPcm.end()); }

void AECDump::WriteFrame(const Frame& fr, std::span<const uint8_t> outPcm) {
  const std::span<const uint8_t> micPcm(mic_);
  Put(f_, kFrameTag);
  Put(f_, fr.nowNs);
  Put(f_, fr.head);
  Put(f_, fr.virtHead);
  Put(f_, fr.delay);
  Put(f_, fr.estimatorDelay);
  Put(f_, fr.confidence);
  Put(f_, fr.farEnd);
  Put(f_, fr.converged);
  Put(f_, fr.paused);
  Put(f_, fr.captureLatencyNs);
  Put(f_, fr.playbackLatencyNs);
  // Both sample blocks use the kept microphone frame's count, so the output is written with the
  // same number of samples; a trailing odd byte is not written.
  const uint32_t n = static_cast<uint32_t>(micPcm.size() / 2);
  Put(f_, n);
  std::fwrite(micPcm.data(), 2, n, f_);
  std::fwrite(outPcm.data(), 2, n, f_);
  std::fflush(f_);  // the process may be killed at any time
}

bool AECDump::Read(const std::string& path, std::vector<Record>& records, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  char magic[sizeof kMagic];
  // A file that is too short for the header or holds a different one is rejected before any record
  // is read.
  if (std::fread(magic, 1, sizeof magic, f) != sizeof magic || std::memcmp(magic, kMagic, sizeof magic) != 0) {
    std::fclose(f);
    error = path + ": not an echo canceller dump";
    return false;
  }
  for (;;) {
    uint8_t tag = 0;
    // End of file at a record boundary is the normal way out of the loop.
    if (!Get(f, tag)) break;
    Record r;
    bool ok = true;
    if (tag == kReferenceTag) {
      Reference ref;
      uint32_t n = 0;
      ok = Get(f, ref.first) && Get(f, n) && GetSamples(f, ref.samples, n);
      r.reference = std::move(ref);
    } else if (tag == kFrameTag) {
      Frame fr;
      uint32_t n = 0;
      ok = Get(f, fr.nowNs) && Get(f, fr.head) && Get(f, fr.virtHead) && Get(f, fr.delay) && Get(f, fr.estimatorDelay) &&
           Get(f, fr.confidence) && Get(f, fr.farEnd) && Get(f, fr.converged) && Get(f, fr.paused) &&
           Get(f, fr.captureLatencyNs) && Get(f, fr.playbackLatencyNs) && Get(f, n) && GetSamples(f, fr.mic, n) &&
           GetSamples(f, fr.out, n);
      r.frame = std::move(fr);
    } else {
      // An unknown tag is handled like a cut-off record: reading stops there.
      ok = false;
    }
    if (!ok) {
      // A dump cut short by a killed process: keep what is complete.
      break;
    }
    records.push_back(std::move(r));
  }
  std::fclose(f);
  // A dump cut short still returns true with its complete records; error is set only when the file
  // cannot be opened or lacks the header.
  return true;
}

}  // namespace talvox::audio

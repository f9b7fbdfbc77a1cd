#include "engine/audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "engine/audio/level.h"

namespace talvox::audio {
namespace {

template <class Map>
auto* Find(Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

template <class Map, class V>
void Put(Map& map, std::string_view key, V value) {
  auto it = map.find(key);
  if (it != map.end()) {
    it->second = std::move(value);
  } else {
    map.emplace(std::string(key), std::move(value));
  }
}

// Per-thread scratch for the mix: grows to the largest frame a thread has
// mixed and is then reused, so the playback callback does not allocate.
struct MixScratch {
  std::vector<int32_t> acc;
  std::vector<uint8_t> tmp;
  std::vector<uint8_t> pulled = std::vector<uint8_t>(kFrameBytes);
};

MixScratch& Scratch(size_t frames) {
  thread_local MixScratch s;
  if (s.acc.size() < frames) {
    s.acc.resize(frames);
    s.tmp.resize(frames * 2);
  }
  return s;
}

}  // namespace

std::unique_ptr<Mixer> NewMixer() { return std::make_unique<Mixer>(); }

std::shared_ptr<StreamBuffer> Mixer::lookup(std::string_view peerID) const {
  std::shared_lock lock(mu);
  auto* buf = Find(streams, peerID);
  return buf ? *buf : nullptr;
}

void Mixer::AddStream(std::string_view peerID) {
  auto fresh = std::make_shared<StreamBuffer>();  // allocated outside the lock
  std::shared_ptr<StreamBuffer> old;
  std::shared_ptr<PlayoutSource> oldSource;
  {
    std::unique_lock lock(mu);
    if (auto* slot = Find(streams, peerID)) {
      old = std::exchange(*slot, std::move(fresh));
    } else {
      streams.emplace(std::string(peerID), std::move(fresh));
    }
    if (auto it = sources.find(peerID); it != sources.end()) {
      oldSource = std::move(it->second);
      sources.erase(it);
    }
  }
  // old is released here, outside the lock (unless a writer still holds it).
}

void Mixer::RemoveStream(std::string_view peerID) {
  std::shared_ptr<StreamBuffer> old;
  std::shared_ptr<PlayoutSource> oldSource;
  {
    std::unique_lock lock(mu);
    if (auto it = streams.find(peerID); it != streams.end()) {
      old = std::move(it->second);
      streams.erase(it);
    }
    if (auto it = muted.find(peerID); it != muted.end()) muted.erase(it);
    if (auto it = gains.find(peerID); it != gains.end()) gains.erase(it);
    if (auto it = sources.find(peerID); it != sources.end()) {
      oldSource = std::move(it->second);
      sources.erase(it);
    }
  }
}

void Mixer::SetStreamSource(std::string_view peerID, std::shared_ptr<PlayoutSource> source) {
  std::shared_ptr<PlayoutSource> old;
  std::unique_lock lock(mu);
  if (!Find(streams, peerID)) return;
  if (auto* slot = Find(sources, peerID)) {
    old = std::exchange(*slot, std::move(source));
  } else {
    sources.emplace(std::string(peerID), std::move(source));
  }
}

void Mixer::WriteStream(std::string_view peerID, std::span<const uint8_t> data) {
  auto buf = lookup(peerID);
  if (!buf) return;
  buf->Write(data);
}

void Mixer::SetPeerMuted(std::string_view peerID, bool isMuted) {
  std::unique_lock lock(mu);
  Put(muted, peerID, isMuted);
}

bool Mixer::IsPeerMuted(std::string_view peerID) const {
  std::shared_lock lock(mu);
  auto* m = Find(muted, peerID);
  return m ? *m : false;
}

void Mixer::SetPeerGain(std::string_view peerID, double gain) {
  if (std::isnan(gain)) return;
  gain = std::clamp(gain, kMinPeerGain, kMaxPeerGain);
  std::unique_lock lock(mu);
  Put(gains, peerID, gain);
}

double Mixer::PeerGain(std::string_view peerID) const {
  std::shared_lock lock(mu);
  auto* g = Find(gains, peerID);
  return g ? *g : 1.0;
}

std::vector<uint8_t> Mixer::Mix(uint32_t frameCount) {
  std::vector<uint8_t> out(static_cast<size_t>(frameCount) * 2);
  MixInto(out);
  return out;
}

void Mixer::MixInto(std::span<uint8_t> out) {
  const size_t frames = out.size() / 2;
  const size_t bytes = frames * 2;
  if (frames == 0) return;
  std::memset(out.data(), 0, bytes);
  MixScratch& s = Scratch(frames);
  int32_t* acc = s.acc.data();
  uint8_t* tmp = s.tmp.data();
  std::fill_n(acc, frames, 0);
  int active = 0;
  {
    std::shared_lock lock(mu);
    for (const auto& [peer, buf] : streams) {
      const bool isMuted = [&] {
        auto* m = Find(muted, peer);
        return m && *m;
      }();
      if (auto* src = Find(sources, peer)) {
        // Frames are made as they are needed: at most one beyond the mix.
        for (size_t i = 0; i <= bytes / kFrameBytes && buf->Count() < bytes; ++i) {
          const size_t got = (*src)->PullFrame(s.pulled);
          if (got == 0) break;
          buf->Write(std::span<const uint8_t>(s.pulled).first(got));
        }
        if (isMuted) {
          (void)buf->Read(std::span<uint8_t>(tmp, bytes));  // kept in step, not heard
          continue;
        }
      }
      if (isMuted) continue;  // keeps filling while muted
      const size_t take = buf->Read(std::span<uint8_t>(tmp, bytes));
      if (take == 0) continue;
      if (take % 2) tmp[take] = 0;  // a half sample at the end is padded with zero
      auto* g = Find(gains, peer);
      const double gain = g ? *g : 1.0;
      // Samples past take are zeros of the padding and contribute nothing.
      const size_t samples = (take + 1) / 2;
      const std::span<const uint8_t> got(tmp, samples * 2);
      for (size_t j = 0; j < samples; ++j) {
        acc[j] += static_cast<int32_t>(static_cast<double>(SampleAt(got, j)) * gain);
      }
      ++active;
    }
  }
  if (active == 0) return;
  for (size_t j = 0; j < frames; ++j) {
    StoreSample(out, j, static_cast<int16_t>(std::clamp(acc[j], int32_t{-32768}, int32_t{32767})));
  }
}

int Mixer::PeerQueueDepth(std::string_view peerID) const {
  std::shared_ptr<StreamBuffer> buf;
  std::shared_ptr<PlayoutSource> src;
  {
    std::shared_lock lock(mu);
    if (auto* b = Find(streams, peerID)) buf = *b;
    if (auto* p = Find(sources, peerID)) src = *p;
  }
  if (!buf) return 0;
  return static_cast<int>(buf->Count() / kFrameBytes + (src ? src->BufferedFrames() : 0));
}

double Mixer::PeerLevel(std::string_view peerID) const {
  auto buf = lookup(peerID);
  if (!buf) return 0.0;
  return buf->LastRMS();
}

std::map<std::string, double> Mixer::PeerLevels() const {
  std::map<std::string, double> levels;
  std::shared_lock lock(mu);
  for (const auto& [peer, buf] : streams) {
    const double level = buf->LastRMS();
    if (level > 0) levels.emplace(peer, level);
  }
  return levels;
}

}  // namespace talvox::audio

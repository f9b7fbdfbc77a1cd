#include "engine/audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/audio/level.h"

namespace talvox::audio {
namespace {

// A source's short pieces are at least this long (2.5 ms); the pulls for one
// mix are bounded by it.
constexpr size_t kMinPullBytes = 240;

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

// Mute and gain of one peer: shared by the tables that list the peer, so a
// change made in place holds in every later table.
struct PeerSettings {
  std::atomic<bool> muted{false};
  std::atomic<double> gain{1.0};
};

}  // namespace

// One published state of the mixer, never changed after publication (only
// the atomics it points to are). Sorted by peer ID; a peer may be listed for
// its settings alone (no buffer).
struct Mixer::Table {
  struct Entry {
    std::string peer;
    std::shared_ptr<PeerSettings> settings;
    std::shared_ptr<StreamBuffer> buffer;   // null: no stream
    std::shared_ptr<PlayoutSource> source;  // null: written, not pulled
  };
  std::vector<Entry> entries;

  const Entry* Find(std::string_view peerID) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), peerID,
                               [](const Entry& e, std::string_view id) { return e.peer < id; });
    return it != entries.end() && it->peer == peerID ? &*it : nullptr;
  }
  Entry* Find(std::string_view peerID) { return const_cast<Entry*>(std::as_const(*this).Find(peerID)); }
  // The peer's entry, added (with default settings) when missing.
  Entry& Get(std::string_view peerID) {
    auto it = std::lower_bound(entries.begin(), entries.end(), peerID,
                               [](const Entry& e, std::string_view id) { return e.peer < id; });
    if (it == entries.end() || it->peer != peerID) {
      it = entries.insert(it, Entry{std::string(peerID), std::make_shared<PeerSettings>(), nullptr, nullptr});
    }
    return *it;
  }
};

// Pins the published table for the lifetime of the section: publish frees
// no table that a section entered before the swap may still read. Enter and
// leave are a few atomic operations; nothing waits.
class Mixer::ReadSection {
 public:
  explicit ReadSection(const Mixer& mixer) {
    for (;;) {
      const uint32_t e = mixer.epoch.load();
      counter_ = &mixer.readers[e & 1];
      counter_->fetch_add(1);
      // Counted in before the epoch moved on: the next publish waits for us.
      if (mixer.epoch.load() == e) break;
      counter_->fetch_sub(1);
    }
    table_ = mixer.table.load();
  }
  ~ReadSection() { counter_->fetch_sub(1); }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

  const Table& table() const { return *table_; }

 private:
  std::atomic<uint32_t>* counter_ = nullptr;
  const Table* table_ = nullptr;
};

Mixer::Mixer() : table(new Table) {}

Mixer::~Mixer() { delete table.load(); }

std::unique_ptr<Mixer> NewMixer() { return std::make_unique<Mixer>(); }

void Mixer::publish(std::unique_ptr<Table> next) {
  std::unique_ptr<Table> old(table.exchange(next.release()));
  // Readers entering from now on count in the other counter and see the
  // new table; those counted in this one may hold the old table. Sections
  // are short and never wait, so this ends soon.
  const uint32_t e = epoch.fetch_add(1);
  while (readers[e & 1].load() != 0) std::this_thread::yield();
  // old (with the last references to the buffers and sources only it
  // listed) is freed here, on the control thread.
}

void Mixer::AddStream(std::string_view peerID) {
  auto fresh = std::make_shared<StreamBuffer>();
  std::lock_guard lock(controlMu);
  auto next = std::make_unique<Table>(*table.load());
  auto& entry = next->Get(peerID);
  entry.buffer = std::move(fresh);
  entry.source = nullptr;
  publish(std::move(next));
}

void Mixer::RemoveStream(std::string_view peerID) {
  std::lock_guard lock(controlMu);
  const Table& now = *table.load();
  const Table::Entry* gone = now.Find(peerID);
  if (!gone) return;
  auto next = std::make_unique<Table>();
  next->entries.reserve(now.entries.size() - 1);
  for (const auto& e : now.entries) {
    if (&e != gone) next->entries.push_back(e);
  }
  publish(std::move(next));
}

void Mixer::SetStreamSource(std::string_view peerID, std::shared_ptr<PlayoutSource> source) {
  std::lock_guard lock(controlMu);
  const Table::Entry* now = table.load()->Find(peerID);
  if (!now || !now->buffer) return;
  auto next = std::make_unique<Table>(*table.load());
  next->Find(peerID)->source = std::move(source);
  publish(std::move(next));
}

void Mixer::WriteStream(std::string_view peerID, std::span<const uint8_t> data) {
  ReadSection section(*this);
  const Table::Entry* e = section.table().Find(peerID);
  if (e && e->buffer) e->buffer->Write(data);
}

void Mixer::SetPeerMuted(std::string_view peerID, bool isMuted) {
  std::lock_guard lock(controlMu);
  if (Table::Entry* e = table.load()->Find(peerID)) {
    e->settings->muted.store(isMuted);
    return;
  }
  auto next = std::make_unique<Table>(*table.load());
  next->Get(peerID).settings->muted.store(isMuted);
  publish(std::move(next));
}

bool Mixer::IsPeerMuted(std::string_view peerID) const {
  ReadSection section(*this);
  const Table::Entry* e = section.table().Find(peerID);
  return e ? e->settings->muted.load() : false;
}

void Mixer::SetPeerGain(std::string_view peerID, double gain) {
  if (std::isnan(gain)) return;
  gain = std::clamp(gain, kMinPeerGain, kMaxPeerGain);
  std::lock_guard lock(controlMu);
  if (Table::Entry* e = table.load()->Find(peerID)) {
    e->settings->gain.store(gain);
    return;
  }
  auto next = std::make_unique<Table>(*table.load());
  next->Get(peerID).settings->gain.store(gain);
  publish(std::move(next));
}

double Mixer::PeerGain(std::string_view peerID) const {
  ReadSection section(*this);
  const Table::Entry* e = section.table().Find(peerID);
  return e ? e->settings->gain.load() : 1.0;
}

std::vector<uint8_t> Mixer::Mix(uint32_t frameCount) {
  std::vector<uint8_t> out(static_cast<size_t>(frameCount) * 2);
  MixInto(out);
  return out;
}

size_t Mixer::MixInto(std::span<uint8_t> out) {
  const size_t frames = out.size() / 2;
  const size_t bytes = frames * 2;
  if (frames == 0) return 0;
  size_t pulls = 0;
  std::memset(out.data(), 0, bytes);
  MixScratch& s = Scratch(frames);
  int32_t* acc = s.acc.data();
  uint8_t* tmp = s.tmp.data();
  std::fill_n(acc, frames, 0);
  int active = 0;
  {
    ReadSection section(*this);
    for (const auto& entry : section.table().entries) {
      StreamBuffer* buf = entry.buffer.get();
      if (!buf) continue;
      const bool isMuted = entry.settings->muted.load(std::memory_order_relaxed);
      if (PlayoutSource* src = entry.source.get()) {
        // Audio is made as it is needed, at most a frame beyond the mix; a
        // source may give less than a frame at a time (bounded: at least
        // kMinPullBytes each, but for the last).
        for (size_t i = 0; i <= bytes / kMinPullBytes && buf->Count() < bytes; ++i) {
          const size_t held = buf->Count();
          const size_t got = src->PullFrame(s.pulled, held, bytes - held);
          if (got == 0) break;
          buf->Write(std::span<const uint8_t>(s.pulled).first(std::min(got, s.pulled.size())));
          ++pulls;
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
      const double gain = entry.settings->gain.load(std::memory_order_relaxed);
      // Samples past take are zeros of the padding and contribute nothing.
      const size_t samples = (take + 1) / 2;
      const std::span<const uint8_t> got(tmp, samples * 2);
      for (size_t j = 0; j < samples; ++j) {
        acc[j] += static_cast<int32_t>(static_cast<double>(SampleAt(got, j)) * gain);
      }
      ++active;
    }
  }
  if (active == 0) return pulls;
  for (size_t j = 0; j < frames; ++j) {
    StoreSample(out, j, static_cast<int16_t>(std::clamp(acc[j], int32_t{-32768}, int32_t{32767})));
  }
  return pulls;
}

int Mixer::PeerQueueDepth(std::string_view peerID) const {
  ReadSection section(*this);
  const Table::Entry* e = section.table().Find(peerID);
  if (!e || !e->buffer) return 0;
  return static_cast<int>(e->buffer->Count() / kFrameBytes + (e->source ? e->source->BufferedFrames() : 0));
}

double Mixer::PeerLevel(std::string_view peerID) const {
  ReadSection section(*this);
  const Table::Entry* e = section.table().Find(peerID);
  return e && e->buffer ? e->buffer->LastRMS() : 0.0;
}

std::map<std::string, double> Mixer::PeerLevels() const {
  std::map<std::string, double> levels;
  ReadSection section(*this);
  for (const auto& e : section.table().entries) {
    const double level = e.buffer ? e.buffer->LastRMS() : 0.0;
    if (level > 0) levels.emplace(e.peer, level);
  }
  return levels;
}

}  // namespace talvox::audio

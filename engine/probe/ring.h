#pragma once

// Fixed-size lock-free ring of probe rows between the recording threads and the
// writer's drain task.
//
// The ring proper is single-producer/single-consumer: `head` counts rows ever
// pushed and is written only by the producer, `tail` counts rows ever popped and
// is written only by the consumer; the row with counter c lives in slot
// c & mask. The producer fills the slot before it publishes the new head; the
// consumer reads head before the slot and publishes the new tail only after it
// has moved the row out, so a slot is never overwritten while being read.
//
// Several threads record the same kind (each peer's receive thread records
// receive, echo and ping rows), so `push` serialises its producers with a spin
// flag. The flag is held only for two counter loads, the move of one row into
// its slot and one store - tens of nanoseconds - so a producer that finds it
// taken spins briefly (with a CPU relax hint) and yields the processor only if
// the holder was preempted. The consumer side takes no flag: there is only the
// drain task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace talvox::probe {

template <class T>
class Ring {
 public:
  // Capacity `n` rounded up to a power of two (1, 2, 4, … doubling while below n).
  explicit Ring(uint64_t n) : cap_(roundUp(n)), mask_(cap_ - 1), buf_(new T[cap_]) {}

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  uint64_t capacity() const noexcept { return cap_; }

  // Producer side (any number of threads). Moves `v` into the next slot and
  // returns true, or counts a drop and returns false when the ring is full (the
  // older rows are kept, `v` is lost).
  bool push(T v) noexcept {
    lockProducer();
    const uint64_t h = head_.load(std::memory_order_relaxed);  // only producers write it
    const uint64_t t = tail_.load(std::memory_order_acquire);
    bool ok = false;
    if (h - t < cap_) {
      buf_[h & mask_] = std::move(v);
      head_.store(h + 1, std::memory_order_release);
      ok = true;
    }
    unlockProducer();
    if (!ok) dropCnt_.fetch_add(1, std::memory_order_relaxed);
    return ok;
  }

  // Consumer side (one thread). Moves the oldest row into `out`; false when empty.
  bool pop(T& out) noexcept {
    const uint64_t t = tail_.load(std::memory_order_relaxed);  // only the consumer writes it
    if (t == head_.load(std::memory_order_acquire)) return false;
    out = std::move(buf_[t & mask_]);
    tail_.store(t + 1, std::memory_order_release);
    return true;
  }

  // Rows refused because the ring was full.
  uint64_t dropped() const noexcept { return dropCnt_.load(std::memory_order_relaxed); }

 private:
  static uint64_t roundUp(uint64_t n) {
    uint64_t c = 1;
    while (c < n) c <<= 1;
    return c;
  }

  void lockProducer() noexcept {
    int spins = 0;
    while (busy_.exchange(true, std::memory_order_acquire)) {
      do {
        if (++spins < 64) {
          cpuRelax();
        } else {
          std::this_thread::yield();  // the holder was preempted
        }
      } while (busy_.load(std::memory_order_relaxed));
    }
  }
  void unlockProducer() noexcept { busy_.store(false, std::memory_order_release); }

  static void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  const uint64_t cap_;
  const uint64_t mask_;
  std::unique_ptr<T[]> buf_;
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> dropCnt_{0};
  alignas(64) std::atomic<bool> busy_{false};
};

// The probe creates every ring with this many rows.
inline constexpr uint64_t kRingRows = 4096;

template <class T>
std::unique_ptr<Ring<T>> newRing(uint64_t n) {
  return std::make_unique<Ring<T>>(n);
}

}  // namespace talvox::probe

#pragma once

// A small map safe for concurrent use: the probe's pending echo requests and
// pings, touched by the capture thread, every peer's receive thread and the
// loops. Each operation holds the lock only for the map access itself.

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace talvox::engine {

template <class K, class V>
class ConcurrentMap {
 public:
  void Store(const K& k, const V& v) {
    std::lock_guard lk(mu_);
    m_[k] = v;
  }

  std::optional<V> Load(const K& k) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  // Removes the entry only if it holds `v`; true when it did.
  bool DeleteIfEqual(const K& k, const V& v) {
    std::lock_guard lk(mu_);
    auto it = m_.find(k);
    if (it == m_.end() || !(it->second == v)) return false;
    m_.erase(it);
    return true;
  }

  // Removes every entry for which pred(key, value) holds.
  template <class Pred>
  void DeleteIf(Pred pred) {
    std::lock_guard lk(mu_);
    for (auto it = m_.begin(); it != m_.end();) {
      if (pred(it->first, it->second)) {
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V> m_;
};

}  // namespace talvox::engine

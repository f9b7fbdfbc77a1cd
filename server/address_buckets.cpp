/*
 * Keeps, for each address key, a token bucket and a time before which the key is refused. Take
 * creates the entry on first use and refuses the key while it waits. After each take, it starts
 * the wait when the bucket holds less than one whole token. Before a new key is added, the table
 * is swept once it has reached a threshold.
 */
#include "server/address_buckets.h"

#include <algorithm>

namespace talvox::server {

AddressBuckets::AddressBuckets(double perMinute, std::int64_t coolDownNanos)
    : perMinute_(perMinute), coolDownNanos_(coolDownNanos) {}

bool AddressBuckets::CoolingDown(const std::string& key, std::int64_t nowNanos) const {
  auto it = entries_.find(key);
  return it != entries_.end() && nowNanos < it->second.coolUntil;
}

bool AddressBuckets::Take(const std::string& key, std::int64_t nowNanos) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= sweepAt_) sweep(nowNanos);
    it = entries_.emplace(key, Entry{TokenBucket(perMinute_ / 60.0, perMinute_), 0}).first;
  }
  Entry& e = it->second;
  if (nowNanos < e.coolUntil) return false;
  bool took = e.bucket.Take(1, nowNanos);
  // This is checked after the take, so the take that uses the last token still reports its own
  // result and shuts the key out from then on.
  if (coolDownNanos_ > 0 && e.bucket.Level(nowNanos) < 1) e.coolUntil = nowNanos + coolDownNanos_;
  return took;
}

void AddressBuckets::sweep(std::int64_t nowNanos) {
  // An entry is dropped only when its wait has passed and its bucket has refilled. A fresh entry
  // for that key would then behave the same.
  std::erase_if(entries_, [&](auto& kv) { return nowNanos >= kv.second.coolUntil && kv.second.bucket.Full(nowNanos); });
  // Sweeping again only once the table doubled keeps the cost per call constant.
  sweepAt_ = std::max<std::size_t>(1024, 2 * entries_.size());
}

}  // namespace talvox::server

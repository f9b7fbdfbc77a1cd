#pragma once

// One token bucket per source address (see AddressKey), for what an address
// may do across all its connections: create rooms, fail to join them. When
// an address has used up its tokens it may be shut out for a cool-down.
// Addresses whose bucket is full again are forgotten, so the table stays as
// small as the set of recently active addresses. Not thread-safe; the owner
// locks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/token_bucket.h"

namespace talvox::server {

class AddressBuckets {
 public:
  // `perMinute` tokens a minute, at most `perMinute` saved up. With a
  // cool-down, an address that takes its last token is refused for that long.
  AddressBuckets(double perMinute, std::int64_t coolDownNanos);

  // True while the address is in its cool-down.
  bool CoolingDown(const std::string& key, std::int64_t nowNanos) const;
  // Takes one token. False (nothing taken) during the cool-down or when none
  // is left; taking the last one starts the cool-down.
  bool Take(const std::string& key, std::int64_t nowNanos);
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    TokenBucket bucket;
    std::int64_t coolUntil = 0;
  };
  void sweep(std::int64_t nowNanos);

  double perMinute_;
  std::int64_t coolDownNanos_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t sweepAt_ = 1024;
};

}  // namespace talvox::server

/*
 * Turns source address text into the key a connection counts under, and keeps admitted connections
 * counted in total and per key under one mutex. Admit checks the total limit, then the key's
 * limit, and raises both counts only when both allow it. Release lowers both counts and erases a
 * key's entry when its count drops to zero.
 */
#include "server/connection_limiter.h"

#include <arpa/inet.h>

#include <cstdio>

namespace talvox::server {

std::string AddressKey(std::string_view address) {
  std::string text(address);
  // "[v6]" as written in URLs and logs.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // The zone suffix is cut off so that "fe80::1%lo" parses and groups with its /64.
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return text;
  in6_addr v6{};
  // If neither form parses, the untouched input, brackets and zone included, is its own key.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  const unsigned char* b = v6.s6_addr;
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  mapped = mapped && b[10] == 0xff && b[11] == 0xff;
  char out[64];
  if (mapped) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return out;
  }
  // Only the first four 16-bit groups are printed, in hex without leading zeros and never
  // compressed. For example, "2001:db8:1:2:aaaa::1" gives "2001:db8:1:2::/64" and "::1" gives
  // "0:0:0:0::/64".
  std::snprintf(out, sizeof out, "%x:%x:%x:%x::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5],
                (b[6] << 8) | b[7]);
  return out;
}

ConnectionLimiter::ConnectionLimiter(std::size_t maxTotal, std::size_t maxPerAddress)
    : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}

ConnectionLimiter::Verdict ConnectionLimiter::Admit(const std::string& key) {
  std::lock_guard lock(mu_);
  // The total is checked first, so a full server answers ServerFull even to an address at its own
  // limit.
  if (total_ >= maxTotal_) return Verdict::ServerFull;
  auto [it, inserted] = perAddress_.try_emplace(key, 0);
  if (it->second >= maxPerAddress_) return Verdict::AddressFull;
  ++it->second;
  ++total_;
  return Verdict::Admitted;
}

void ConnectionLimiter::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = perAddress_.find(key);
  // Unknown keys and extra releases change nothing, so neither count can drop below zero.
  if (it == perAddress_.end() || it->second == 0) return;
  --total_;
  if (--it->second == 0) perAddress_.erase(it);
}

std::size_t ConnectionLimiter::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t ConnectionLimiter::From(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = perAddress_.find(key);
  return it == perAddress_.end() ? 0 : it->second;
}

}  // namespace talvox::server

#pragma once

// How many connections the server holds, in all and per source address.
// Thread-safe: connections are admitted on the accept path and released by
// whichever thread ends them.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace talvox::server {

// The group a source address counts in: an IPv4 address on its own (also
// when written as an IPv4-mapped IPv6 address), an IPv6 address by its /64
// network, which one subscriber usually holds whole ("2001:db8:1:2::/64").
// Text that is no address is its own group.
std::string AddressKey(std::string_view address);

class ConnectionLimiter {
 public:
  enum class Verdict { Admitted, ServerFull, AddressFull };

  ConnectionLimiter(std::size_t maxTotal, std::size_t maxPerAddress);

  // Counts a new connection from the address group `key` when both limits allow it.
  Verdict Admit(const std::string& key);
  // An admitted connection ended.
  void Release(const std::string& key);
  std::size_t Total() const;
  std::size_t From(const std::string& key) const;

 private:
  const std::size_t maxTotal_;
  const std::size_t maxPerAddress_;
  mutable std::mutex mu_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perAddress_;
};

}  // namespace talvox::server

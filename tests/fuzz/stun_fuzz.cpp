// Feeds arbitrary datagrams to the STUN reader, with the transaction identifier taken from the
// datagram itself so that the attribute walk is reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/checks/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  stun::TransactionId tx{};
  if (size >= 20) std::copy(data + 8, data + 20, tx.begin());
  (void)stun::parse_stun_binding_response(bytes, tx);
  (void)stun::parse_address_attribute(bytes, std::nullopt);
  (void)stun::parse_address_attribute(bytes, stun::XorKey{});
  return 0;
}

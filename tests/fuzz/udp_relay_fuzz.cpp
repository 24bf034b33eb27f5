// Any datagram as the engine's UDP relay hands it back: its header skipped only when it fits, then
// the STUN answer's transaction id and the Binding response reader for that id.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/checks/stun.hpp"
#include "core/checks/udp_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = udpcheck::relay_payload(std::span<const std::uint8_t>(data, size));
  if (!payload) return 0;
  if (const auto id = udpcheck::transaction_id(*payload)) (void)stun::parse_stun_binding_response(*payload, *id);
  return 0;
}

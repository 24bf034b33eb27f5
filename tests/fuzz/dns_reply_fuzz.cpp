// Feeds arbitrary bytes as the reply to a DNS query through the reply check and the answer walk.
// The query takes the reply's own id, so the fuzzer reaches the question comparison and beyond.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/routing/dns.hpp"
#include "desktop/net/dns_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> reply(data, size);
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>((data[0] << 8) | data[1]) : 0;
  for (const std::uint16_t type : {net::kDnsTypeA, net::kDnsTypeAaaa}) {
    const auto query = dns::build_dns_query("a.example", id, type);
    (void)dns::check_dns_reply(reply, query);
    (void)dns::reply_matches_query(reply, query);
  }
  const auto found = net::answer_addresses(reply);
  // Every address comes out of the reply's bytes: never more than one per 14 of them.
  if (found.size() * 14 > size) __builtin_trap();
  return 0;
}

// Feeds arbitrary bytes as an exit service's body to the reader of its address and country:
// never a crash, and an answer only with an address that reads as one and a country without
// upper-case ASCII letters. The same bytes as PowerShell's answer to the auto-tuning query:
// never a crash, and a level only for a text that holds one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/ip.hpp"
#include "desktop/measurements/tcp_tuning.hpp"
#include "desktop/net/exit_probes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (tcp_tuning::read_autotuning(body) && body.find_first_not_of(" \t\r\n") == std::string_view::npos) std::abort();
  const auto exit = net::read_exit_address(body);
  if (!exit) return 0;
  if (!ip::parse_address(exit->ip)) std::abort();
  if (exit->countryCode &&
      std::any_of(exit->countryCode->begin(), exit->countryCode->end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    std::abort();
  return 0;
}

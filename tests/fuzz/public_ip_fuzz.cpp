// Feeds arbitrary bytes to the public-IP probe's readers: the echo service's answer, read for
// either family, and custom direct rules (one a line), which routing-profile imports bring in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/checks/public_ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool want_v6 : {false, true}) {
    const auto address = public_ip::parse_ip_of_family(text, want_v6);
    if (address && address->v6 != want_v6) std::abort();
  }

  std::vector<std::string> rules;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    rules.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  const auto reason = public_ip::probe_bypass_feature(options::SplitMode::bypass, rules, options::RoutingMode::smart,
                                                      false, rules);
  if (reason && *reason != "split" && *reason != "routing") std::abort();
  return 0;
}

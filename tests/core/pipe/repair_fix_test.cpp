/*
 * Checks that the repair names convert to enum values and back without loss, and which repairs
 * need the service. The second test walks the library's own name table, so a name added there is
 * covered without a change here.
 */
#include "core/pipe/repair_fix.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using repair_fix::RepairFix;

namespace {

TEST(RepairFix, NamesReadBackExactly) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<RepairFix> fix;
  };
  const Case cases[] = {
      {"winsock", "winsock_reset", RepairFix::winsock_reset},
      {"winhttp", "winhttp_proxy_reset", RepairFix::winhttp_proxy_reset},
      {"dns flush", "dns_flush", RepairFix::dns_flush},
      {"time", "time_resync", RepairFix::time_resync},
      // Case matters and nothing is trimmed.
      {"upper case", "DNS_FLUSH", std::nullopt},
      {"mixed case", "Winsock_reset", std::nullopt},
      {"leading blank", " time_resync", std::nullopt},
      {"empty", "", std::nullopt},
      {"long", std::string(300, 'a'), std::nullopt},
      {"name and more", "dns_flush\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repair_fix::from_name(c.text), c.fix);
    if (c.fix) EXPECT_EQ(repair_fix::name(*c.fix), c.text);
  }
}

TEST(RepairFix, OnlyTheDnsFlushStaysLocal) {
  for (const auto name : repair_fix::kRepairFixNames) {
    SCOPED_TRACE(name);
    // The dereference needs from_name to accept each entry of the table. A new repair that also
    // works without the service has to be named here.
    EXPECT_EQ(repair_fix::needs_service(*repair_fix::from_name(name)), name != "dns_flush");
  }
}

}  // namespace

/*
 * Runs a table of candidate names through `geosite_code` and `geoip_code` and checks which of the
 * two accepts each one.
 */
#include "core/mihomo.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MihomoCodes, GeositeAndGeoip) {
  struct Case {
    std::string_view text;
    bool geosite, geoip;
  };
  const Case cases[] = {
      {"category-ru", true, true},  {"category-games@cn", true, false}, {"social-media-!cn", true, false},
      {"!cn", false, false},        {"@ads", false, false},             {"", false, false},
      {"a b", false, false},        {"ру", false, false},              {"Private_1.x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mihomo::geosite_code(c.text).has_value(), c.geosite);
    EXPECT_EQ(mihomo::geoip_code(c.text).has_value(), c.geoip);
    // An accepted code comes back character for character: `Private_1.x` keeps its capital.
    if (c.geosite) EXPECT_EQ(mihomo::geosite_code(c.text), std::string(c.text));
  }
}

}  // namespace

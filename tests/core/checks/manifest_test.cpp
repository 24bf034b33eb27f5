/*
 * Checks the parsing and ordering of version texts and the fixed addresses of the update manifest
 * and the status feed. Parsing is strict and yields nothing for a malformed text; comparison
 * accepts more, since it removes a leading "v" and gives unparsable texts a place in the order.
 */
#include "core/checks/manifest.hpp"

#include <gtest/gtest.h>

#include "core/checks/status_feed.hpp"

namespace {

TEST(Manifest, ParsesVersions) {
  using manifest::Version;
  struct Case {
    std::string_view name, input;
    // Empty when the text is not a valid version. The last member of Version is the pre-release
    // flag.
    std::optional<Version> expected;
  };
  // The build part is cut at "+" before a dash is looked for, so "1.2.3+b-1" is no pre-release. A
  // dash with nothing after it does not count either. In "-1.2.3" the dash leaves an empty core,
  // so it is rejected. The largest 64-bit number is accepted, and one more is refused instead of
  // wrapping to 0.
  const Case cases[] = {
      {"release", "1.2.3", Version{1, 2, 3, false}},
      {"pre-release", "1.2.3-beta.1", Version{1, 2, 3, true}},
      {"build metadata", "1.2.3+build5", Version{1, 2, 3, false}},
      {"build then dash", "1.2.3+b-1", Version{1, 2, 3, false}},
      {"lone dash", "1.2.3-", Version{1, 2, 3, false}},
      {"leading zeros", "1.02.003", Version{1, 2, 3, false}},
      // A "+" always starts the build part, so it leaves no core here.
      {"leading plus", "+1.2.3", std::nullopt},
      {"largest", "18446744073709551615.0.0", Version{UINT64_MAX, 0, 0, false}},
      {"overflow", "18446744073709551616.0.0", std::nullopt},
      {"two parts", "1.2", std::nullopt},
      {"four parts", "1.2.3.4", std::nullopt},
      {"empty part", "1..3", std::nullopt},
      {"letter", "1.2.3a", std::nullopt},
      {"leading v is the caller's", "v1.2.3", std::nullopt},
      {"negative", "-1.2.3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manifest::parse_version(c.input), c.expected);
  }
}

TEST(Manifest, OrdersVersions) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering expected;
  };
  // A text that cannot be parsed sorts below a valid version, even 0.0.0, and two such texts are
  // equal. A pre-release sorts below its release, but pre-release names are not compared, so alpha
  // equals beta. Repeated leading "v" letters are removed.
  const Case cases[] = {
      {"v1.2.10", "1.2.9", std::strong_ordering::greater},
      {"1.2.3", "1.2.3-beta.1", std::strong_ordering::greater},
      {"1.2.3-alpha", "1.2.3-beta", std::strong_ordering::equal},
      {"1.2.3+build5", "1.2.3", std::strong_ordering::equal},
      {"1.2.3-", "1.2.3", std::strong_ordering::equal},
      {"1.2", "0.0.0", std::strong_ordering::less},
      {"0.0.1", "1.2.3.4", std::strong_ordering::greater},
      {"1.2", "x", std::strong_ordering::equal},
      {"1.2.03", "vvv1.2.3", std::strong_ordering::equal},
      {"V1.2.3", "0.0.1", std::strong_ordering::less},  // only lower-case v is removed
      {"2.0.0-rc", "1.9.9", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_TRUE(manifest::compare_versions(c.a, c.b) == c.expected);
  }
}

TEST(Manifest, Addresses) {
  const auto manifests = manifest::update_manifest_urls();
  // The size must hold before the two entries are indexed.
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_EQ(manifests[0], "https://cdn1.q58vpn.com/app/resource/q58/update/cdn1/latest.json");
  EXPECT_EQ(manifests[1], "https://cdn2.q58vpn.net/app/resource/q58/update/cdn2/latest.json");
  // The feed uses the same two hosts in the same order. Its path is identical on both, whereas the
  // manifest path also names the host.
  EXPECT_EQ(status_feed::status_feed_urls(),
            (std::vector<std::string>{"https://cdn1.q58vpn.com/app/resource/q58/status/status.json",
                                      "https://cdn2.q58vpn.net/app/resource/q58/status/status.json"}));
}

}  // namespace

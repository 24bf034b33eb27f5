#pragma once
// Update manifest addresses and the version order the updater uses.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace manifest {

// The two content-delivery hosts of the feed and the update manifests, primary first.
inline constexpr std::array<std::string_view, 2> CDN_HOSTS{"cdn1.q58vpn.com", "cdn2.q58vpn.net"};
// Where the product's files live on those hosts.
inline constexpr std::string_view RESOURCE_PATH = "/app/resource/q58/";

// "https://" + host + "/app/resource/q58/update/" + the host's first label + "/latest.json", per host.
std::vector<std::string> update_manifest_urls();

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool pre_release = false;

  bool operator==(const Version&) const = default;
};

// "1.2.3", "1.2.3-beta.1" (pre-release) or "1.2.3+build" (not); absent unless the part before the
// first "-" or "+" is exactly three unsigned decimal numbers. A leading "v" is the caller's.
std::optional<Version> parse_version(std::string_view text);
// A version text without its leading "v"s.
std::string_view without_leading_v(std::string_view s);

// Order of a relative to b, leading lower-case "v"s ignored; an unparsable text sorts below every
// parsable one, and a release above a pre-release of the same numbers.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace manifest

/*
 * Builds the update manifest addresses and orders version texts. compare_versions strips leading
 * "v"s, parses both sides with parse_version, and decides by parsability first, then by the three
 * numbers, then by the pre-release flag.
 */
#include "core/checks/manifest.hpp"

#include <tuple>

#include "core/base/text.hpp"

namespace manifest {
std::string_view without_leading_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

std::vector<std::string> update_manifest_urls() {
  std::vector<std::string> urls;
  for (std::string_view host : CDN_HOSTS) {
    // Each host serves its own update channel, named by its first label.
    urls.push_back("https://" + std::string(host) + std::string(RESOURCE_PATH) + "update/" +
                   std::string(text::text_before_first_dot(host)) + "/latest.json");
  }
  return urls;
}

std::optional<Version> parse_version(std::string_view text) {
  const std::size_t mark = text.find_first_of("-+");
  Version v;
  // The first mark decides, and "-" needs text after it: "1.2.3-" and "1.2.3+b-1" both count as
  // releases.
  v.pre_release = mark != std::string_view::npos && text[mark] == '-' && mark + 1 < text.size();
  std::string_view core = text.substr(0, mark);
  std::uint64_t* const fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;  // not exactly three parts
    const auto number = text::parse_u64(core.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(without_leading_v(a));
  const auto vb = parse_version(without_leading_v(b));
  // false orders before true, so two unparsable texts compare equal even when they differ.
  if (!va || !vb) return va.has_value() <=> vb.has_value();
  if (auto c = std::tie(va->major, va->minor, va->patch) <=> std::tie(vb->major, vb->minor, vb->patch); c != 0)
    return c;
  // Negated so that the release, whose flag is false, becomes the greater side.
  return !va->pre_release <=> !vb->pre_release;
}

}  // namespace manifest

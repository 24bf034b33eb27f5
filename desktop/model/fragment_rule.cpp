/*
 * Builds the fragmentation rule in two steps. Domains are gathered from the user's list and then
 * the provider's into one capped vector; only when some were kept is the provider's parameter text
 * split into three pieces. Each piece is checked by itself, so a bad one does not discard the
 * others.
 */
#include "desktop/model/fragment_rule.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "core/import/subscription/subscription.hpp"
#include "core/routing/rules.hpp"

namespace fragment_rule {
namespace {

// Adds the domain rules among `candidates`, in order, until `domains` is full. Nothing is
// de-duplicated.
void collect_domains(std::span<const std::string> candidates, std::vector<std::string>& domains) {
  for (const std::string& candidate : candidates) {
    // The cap covers both calls together, since they fill the same vector: 150 custom domains
    // leave room for 50 from the provider.
    if (domains.size() >= kMaxFragmentDomains) return;
    if (auto domain = rules::parse_fragment_domain_rule(candidate)) domains.push_back(std::move(*domain));
  }
}

}  // namespace

std::optional<options::FragmentRule> build_fragment_rule(const settings::Settings& settings, const Profile& profile) {
  const TarvelHeaders& provider = profile.meta.tarvel;
  options::FragmentRule rule;
  collect_domains(settings.fragment.custom, rule.domains);
  if (settings.fragment.fromSubscription) collect_domains(provider.fragment, rule.domains);
  if (rule.domains.empty()) return std::nullopt;

  // The settings carry no parameters of their own: the provider's apply even when its domains
  // do not.
  std::array<std::string_view, 3> pieces{};
  const std::string_view params = provider.fragmentParams ? std::string_view(*provider.fragmentParams) : "";
  subscription::SplitByChars split{.rest = params, .first = ';', .second = ','};
  for (std::string_view& piece : pieces) {
    const auto next = subscription::next_split_by_chars_piece(split);
    // Missing pieces stay empty, and text after the third piece is not read.
    if (!next) break;
    piece = *next;
  }

  const auto kept_or = [](std::string_view piece, bool usable, std::string_view fallback) {
    return std::string(usable ? piece : fallback);
  };
  // Packets may be the word tlshello or a range within 1 to 10; length and interval may only be
  // ranges.
  rule.packets =
      kept_or(pieces[0], pieces[0] == "tlshello" || subscription::range_within_bounds(pieces[0], 1, 10), "tlshello");
  rule.length = kept_or(pieces[1], subscription::range_within_bounds(pieces[1], 1, 1000), "100-200");
  rule.interval = kept_or(pieces[2], subscription::range_within_bounds(pieces[2], 0, 200), "10-20");
  return rule;
}

}  // namespace fragment_rule

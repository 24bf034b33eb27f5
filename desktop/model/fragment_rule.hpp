#pragma once
// The TLS-fragmentation rule handed to the engines: the user's domains, then the provider's
// when the settings allow, with the provider's packet, length and interval parameters.
#include <cstddef>
#include <optional>

#include "core/model/options.hpp"
#include "core/model/profile.hpp"
#include "desktop/model/settings.hpp"

namespace fragment_rule {

// At most this many domains; the rest are not looked at.
inline constexpr std::size_t kMaxFragmentDomains = 200;

// None when no candidate is a domain rule that may be fragmented. An unusable parameter takes
// its default alone. Two results compare equal with ==.
std::optional<options::FragmentRule> build_fragment_rule(const settings::Settings& settings, const Profile& profile);

}  // namespace fragment_rule

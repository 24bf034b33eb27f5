#pragma once
// Settings a subscription provider dictates through its response headers (routing mode, ping
// kind and mode, DNS texts, a routing-import link) and the routing import itself. A value is
// applied only when the provider changed it since the previous download of the same key, so a
// hand-made change survives until the provider sends something new. Nothing here writes a file:
// callers store the adjusted copy.
#include <optional>
#include <string>
#include <vector>

#include "core/import/routing_import.hpp"
#include "core/model/subscription_meta.hpp"
#include "desktop/model/settings.hpp"

namespace dictated_settings {

// The new text when present and there was no previous record, no previous value, or a different
// one (bytes compared); none otherwise: a value that disappears never resets a setting.
std::optional<std::string> changed_header_value(const std::optional<std::optional<std::string>>& previous,
                                                const std::optional<std::string>& next);

// What an applied routing import leaves out of the settings: the block rules that are not
// advertising rules (advertising rules become the ads switch), and the rules set aside as invalid
// or "ext:" rules, those of the proxy list first.
struct RoutingImportResult {
  std::vector<std::string> dropped;
  std::vector<std::string> invalid;
};

// Replaces the route mode, the custom rules and the ads switch by the profile's, and the DNS
// texts by those the profile gives when the DNS reader accepts them.
RoutingImportResult apply_routing_import(const routing_import::RoutingProfile& profile, settings::Settings& settings);

// Writes the dictated values that changed since `previous` (none: the key's first download) into
// `settings`; true when the record differs afterwards.
bool apply_dictated_settings(const std::optional<SubscriptionMeta>& previous, const SubscriptionMeta& next,
                             settings::Settings& settings);

}  // namespace dictated_settings

#pragma once
// The check every subscription link passes before it is stored or fetched.
#include <expected>
#include <string>
#include <string_view>

#include "core/base/error_codes.hpp"
#include "desktop/storage/key_registry.hpp"

namespace catalogue {

// The trimmed link as the URL parser writes it, or an error code: invalid_url unless it starts
// with "https://" or "http://" (ASCII case ignored) and is at most 4096 bytes;
// subscription_host_not_allowed unless it is https on a listed domain without user information
// or an explicit port.
std::expected<std::string, error_codes::Code> validate_subscription_url(
    std::string_view text, const storage::HostList& hosts = storage::builtin_catalogue_hosts());

}  // namespace catalogue

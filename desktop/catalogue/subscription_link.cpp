/*
 * Turns link text into the spelling that is handed on, in three steps that each end in an error:
 * shape, host, then parsing.
 */
#include "desktop/catalogue/subscription_link.hpp"

#include <vector>

#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/import/subscription/subscription_url.hpp"

namespace catalogue {
namespace {

constexpr std::size_t kMaxLinkBytes = 4096;

}  // namespace

std::expected<std::string, error_codes::Code> validate_subscription_url(std::string_view text,
                                                                        const storage::HostList& hosts) {
  const std::string_view trimmed = text::trim(text);
  const bool web = text::starts_with_ascii_ci(trimmed, "https://") || text::starts_with_ascii_ci(trimmed, "http://");
  // The size is counted after trimming, so 4096 bytes with spaces around them pass and 4097 bytes
  // do not.
  if (!web || trimmed.size() > kMaxLinkBytes) return std::unexpected(error_codes::Code::invalid_url);
  const std::vector<std::string_view> allowed(hosts.begin(), hosts.end());
  // An "http://" link gets this far and is refused here, as any other host or form.
  if (!subscription::check_subscription_url(trimmed, allowed))
    return std::unexpected(error_codes::Code::subscription_host_not_allowed);
  const auto parsed = url::parse(trimmed);
  // A link the parser cannot read gets the same code as a refused host, so no unserialized text
  // leaves here.
  if (!parsed) return std::unexpected(error_codes::Code::subscription_host_not_allowed);
  return url::serialize(*parsed);
}

}  // namespace catalogue

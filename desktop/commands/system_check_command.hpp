#pragma once
// The command system_check: the settings' subscription host into the scan's watch list, the scan
// on the blocking pool, its report as the answer; an empty report when the scan ends abnormally.
#include <optional>
#include <string>

#include "desktop/measurements/system_check.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"

namespace state {
struct Context;
}

namespace system_check_command {

inline constexpr std::string_view kEmptyReport = R"({"findings":[],"repairs":[]})";

// The host of the subscription URL without its port; none without a URL or a host.
std::optional<std::string> subscription_host(const std::optional<std::string>& subscription_url);

// Never an error: the report, or the empty report without the state, the scan's world or the
// runtime, or when the scan fails as a whole.
runtime::Task<invoke::Answer> system_check(state::Context ctx);

}  // namespace system_check_command

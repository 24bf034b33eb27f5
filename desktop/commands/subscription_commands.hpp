#pragma once
// The command rename_subscription and the name cleaning it applies.
#include <optional>
#include <string>
#include <string_view>

#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

// Control characters removed, white space trimmed, then at most 40 code points (the cut is not
// trimmed again); none when nothing is left.
std::optional<std::string> clean_subscription_name(std::string_view name);

// Names the key with identifier `id` (or clears its name), saves the registry and emits
// "subscriptions"; answers null. "subscription_not_found" (empty message) for an unknown id,
// "io" with the writer's text when the save fails (nothing changes, nothing is emitted), and
// "local_unavailable" when the registry file is there but could not be read.
runtime::Task<invoke::Answer> rename_subscription(state::Context ctx, std::string id, std::string name);

}  // namespace commands

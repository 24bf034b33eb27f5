#pragma once
// The process's environment block as name/value pairs (GetEnvironmentStringsW; here environ), for
// the scans that read it whole or look up a variable the way Windows does.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using EnvironmentBlock = std::vector<std::pair<std::string, std::string>>;

// Every variable as the block holds it, in its order; an entry without '=' is left out.
EnvironmentBlock process_environment();

// The value of the first variable whose name equals `name` ignoring ASCII case, as Windows names
// them; none when there is none.
std::optional<std::string> find_variable(const EnvironmentBlock& block, std::string_view name);

}  // namespace platform

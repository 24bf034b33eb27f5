/*
 * Copies the process's environment into owned pairs and searches such a copy, so later changes to
 * the environment do not show in it.
 */
#include "platform/base/environment.hpp"

#include <unistd.h>

#include "core/base/text.hpp"

namespace platform {

EnvironmentBlock process_environment() {
  EnvironmentBlock block;
  for (char** entry = ::environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Only the first '=' splits, so A=b=c gives A and b=c.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    block.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return block;
}

std::optional<std::string> find_variable(const EnvironmentBlock& block, std::string_view name) {
  for (const auto& [key, value] : block)
    if (text::iequals_ascii(key, name)) return value;
  return std::nullopt;
}

}  // namespace platform

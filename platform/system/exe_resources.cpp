#include "platform/system/exe_resources.hpp"

namespace platform {

// ELF files have no version resources and no icons: nothing to read.
std::optional<std::vector<std::byte>> SystemExeResources::version_info(std::string_view) const { return std::nullopt; }

std::optional<VersionValue> SystemExeResources::query_version(std::span<const std::byte>, std::string_view) const {
  return std::nullopt;
}

std::unique_ptr<IconBitmaps> SystemExeResources::icon(std::string_view, std::int32_t) const { return nullptr; }

}  // namespace platform

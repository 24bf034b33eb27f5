/*
 * Parses SDDL text and extracts a descriptor's access list.
 */
#include "service/base/server_security.hpp"

namespace svc_base {

std::expected<platform::SecurityDescriptor, platform::SysError> pipe_security(std::string_view sddl) {
  return platform::parse_sddl(sddl);
}

std::expected<platform::Dacl, ServiceError> require_dacl(const platform::SecurityDescriptor& descriptor) {
  // Presence is tested first, because is_null can only be read from an existing list.
  if (!descriptor.dacl || descriptor.dacl->is_null) return std::unexpected(ServiceError{"SDDL without DACL"});
  return *descriptor.dacl;
}

}  // namespace svc_base

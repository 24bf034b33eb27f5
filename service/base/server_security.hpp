#pragma once
// The two security-descriptor steps the pipe and the run folder share.
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/sys_error.hpp"
#include "platform/system/folder_security.hpp"
#include "service/base/service_error.hpp"

namespace svc_base {

// The descriptor of an SDDL text (revision 1), or the conversion's system error. The pipe server
// keeps it as long as it serves.
std::expected<platform::SecurityDescriptor, platform::SysError> pipe_security(std::string_view sddl);

// The descriptor's access list; "SDDL without DACL" when it has none or a null one, which would
// let everybody in.
std::expected<platform::Dacl, ServiceError> require_dacl(const platform::SecurityDescriptor& descriptor);

}  // namespace svc_base

/*
 * Provides the version text; Q58_VERSION must expand to a string literal.
 */
#include "desktop/app_info.hpp"

namespace app_info {

const char* version_line() { return "Q58 VPN " Q58_VERSION; }

}  // namespace app_info

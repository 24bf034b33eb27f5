/*
 * Joins build-time string literals with fixed text, so the returned pointers stay valid
 * throughout.
 */
#include "desktop/model/app_info.hpp"

namespace app_info {

const char* version_line() { return "Q58 VPN " Q58_VERSION; }
const char* build_id() { return Q58_BUILD; }
const char* start_line() { return "Q58 VPN " Q58_VERSION " (" Q58_BUILD ") запущен"; }

}  // namespace app_info

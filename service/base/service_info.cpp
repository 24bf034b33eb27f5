/*
 * Joins the service's name with Q58_VERSION, which must be a string literal.
 */
#include "service/base/service_info.hpp"

namespace service_info {

const char* version_line() { return "q58-service " Q58_VERSION; }

}  // namespace service_info

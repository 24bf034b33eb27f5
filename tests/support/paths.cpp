/*
 * Turns the Q58_ macros, which must be defined when this source is compiled and must convert to
 * std::string, into plain functions, so no caller needs the macros itself.
 */
#include "support/paths.hpp"

namespace test_support {

std::string fixtures_dir() { return Q58_FIXTURES; }
std::string core_tool_path() { return Q58_CORE_TOOL; }
std::string fake_engine_path() { return Q58_FAKE_ENGINE; }
std::string fake_tool_path() { return Q58_FAKE_TOOL; }
std::string desktop_program_path() { return Q58_DESKTOP_PROGRAM; }
std::string proxy_guard_program_path() { return Q58_PROXY_GUARD; }
std::string service_program_path() { return Q58_SERVICE_PROGRAM; }
std::string build_tree_path() { return Q58_BUILD_TREE; }
std::string cmake_program_path() { return Q58_CMAKE; }

}  // namespace test_support

#include "support/paths.hpp"

namespace test_support {

std::string fixtures_dir() { return Q58_FIXTURES; }
std::string core_tool_path() { return Q58_CORE_TOOL; }

}  // namespace test_support

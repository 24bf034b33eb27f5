#pragma once
// Where the fixtures and the built tool are. The paths are compiled into one source file only, so
// the other test files and their precompiled header do not depend on where the tree sits (a clone
// in another folder reuses the compiler cache).
#include <string>

namespace test_support {

std::string fixtures_dir();
std::string core_tool_path();

}  // namespace test_support

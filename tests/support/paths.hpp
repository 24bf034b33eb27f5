#pragma once
// Where the fixtures and the built tool are. The paths are compiled into one source file only, so
// the other test files and their precompiled header do not depend on where the tree sits (a clone
// in another folder reuses the compiler cache).
#include <string>

namespace test_support {

std::string fixtures_dir();
std::string core_tool_path();
// The engines' stand-in; copy it under an engine's file name to use it.
std::string fake_engine_path();
// The system tools' stand-in; copy it under a tool's file name to use it.
std::string fake_tool_path();
// The built tarvel_vpn.
std::string desktop_program_path();
// The built system-proxy guard, beside tarvel_vpn.
std::string proxy_guard_program_path();
// The built q58-service.
std::string service_program_path();
// The build tree and the cmake that built it, for a test that installs the tree.
std::string build_tree_path();
std::string cmake_program_path();

}  // namespace test_support

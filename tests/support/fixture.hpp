#pragma once
// Reads a file under tests/fixtures whole, bytes unchanged; empty when it is missing.
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

inline std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::string(Q58_FIXTURES) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support

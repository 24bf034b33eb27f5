#pragma once
// Reads a file under tests/fixtures whole, bytes unchanged; empty when it is missing.
#include <fstream>
#include <sstream>
#include <string>

#include "support/paths.hpp"

namespace test_support {

inline std::string read_fixture(const std::string& relative) {
  std::ifstream in(fixtures_dir() + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support

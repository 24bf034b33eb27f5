#pragma once
// Runs q58-core with a verb and an input, for the tool tests.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/paths.hpp"

struct ToolRun {
  int status;
  std::string out;
};

inline ToolRun run_tool(const std::string& verb, const std::string& input) {
  const auto in_path =
      std::filesystem::temp_directory_path() / ("q58-tool-" + verb + "-" + std::to_string(::getpid()) + ".in");
  std::ofstream(in_path, std::ios::binary) << input;
  const std::string command = test_support::core_tool_path() + " " + verb + " < " + in_path.string();
  ToolRun run{.status = -1, .out = {}};
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
    run.status = ::pclose(p);
  }
  std::filesystem::remove(in_path);
  return run;
}

#pragma once
// Runs q58-core VERB with `input` on standard input and returns what it printed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

inline std::string run_tool(const std::string& verb, const std::string& input) {
  const auto path = std::filesystem::temp_directory_path() / ("q58-verb-" + std::to_string(::getpid()) + ".in");
  std::ofstream(path, std::ios::binary) << input;
  const std::string command = std::string(Q58_CORE_TOOL) + " " + verb + " < " + path.string();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0);
  }
  std::filesystem::remove(path);
  return out;
}

#pragma once
// Runs q58-core with a verb and an input, for the tool tests.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.hpp"

struct ToolRun {
  int status;
  std::string out;
};

// The verb as part of a file name: a verb's word ("stats-reply xray") joined with a dash.
inline std::string tool_file_stem(std::string verb) {
  std::ranges::replace(verb, ' ', '-');
  return verb;
}

inline ToolRun run_tool(const std::string& verb, const std::string& input) {
  const auto in_path = std::filesystem::temp_directory_path() /
                       ("q58-tool-" + tool_file_stem(verb) + "-" + std::to_string(::getpid()) + ".in");
  std::ofstream(in_path, std::ios::binary) << input;
  // Quoted: a verb with an option ("site --rule") puts a space into the file's name.
  const std::string command = test_support::core_tool_path() + " " + verb + " < '" + in_path.string() + "'";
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

// Runs q58-core with one verb over many inputs, a few processes at a time: the answers in input
// order. Leak checking at the tool's exit is off here (the code the tool runs is leak-checked in
// its own tests); it costs about half of each start.
inline std::vector<ToolRun> run_tool_each(const std::string& verb, const std::vector<std::string>& inputs,
                                          std::size_t at_once = 6) {
  std::vector<ToolRun> runs(inputs.size(), ToolRun{.status = -1, .out = {}});
  const auto folder = std::filesystem::temp_directory_path();
  for (std::size_t first = 0; first < inputs.size(); first += at_once) {
    const std::size_t end = std::min(inputs.size(), first + at_once);
    std::vector<std::pair<std::filesystem::path, FILE*>> started;
    for (std::size_t i = first; i < end; ++i) {
      const auto in_path = folder / ("q58-tool-" + tool_file_stem(verb) + "-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(i) + ".in");
      std::ofstream(in_path, std::ios::binary) << inputs[i];
      const std::string command = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " +
                                  test_support::core_tool_path() + " " + verb + " < " + in_path.string();
      started.emplace_back(in_path, ::popen(command.c_str(), "r"));
    }
    for (std::size_t k = 0; k < started.size(); ++k) {
      auto& [in_path, p] = started[k];
      if (p != nullptr) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) runs[first + k].out.append(buf, n);
        runs[first + k].status = ::pclose(p);
      }
      std::filesystem::remove(in_path);
    }
  }
  return runs;
}

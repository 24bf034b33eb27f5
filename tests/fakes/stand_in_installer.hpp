#pragma once
// A stand-in for the service's installer: a script that writes its arguments (one a line) and
// whether it ran "elevated" into a file beside it, then exits with a chosen code.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fakes {

class StandInInstaller {
 public:
  // Writes the script at `path` (a native path) exiting with `exit_code`.
  StandInInstaller(std::filesystem::path path, int exit_code) : path_(std::move(path)) {
    record_ = path_;
    record_ += ".args";
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record_.string() << "'\n"
                         << "printf 'elevated=%s\\n' \"$Q58_ELEVATED\" >> '" << record_.string() << "'\n"
                         << "exit " << exit_code << "\n";
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }

  bool ran() const { return std::filesystem::exists(record_); }
  // The arguments it got, then "elevated=1" when the start marked it so.
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path record_;
};

}  // namespace fakes

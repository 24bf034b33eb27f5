#pragma once
// A stand-in for the service's installer: a script that writes its arguments (one a line) and
// whether the elevated start marked it (its --elevated-start argument) into a file beside it, the
// machine options it was started with into another, then exits with a chosen code.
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
    machine_ = path_;
    machine_ += ".machine";
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream(path_) << "#!/bin/sh\nelevated=\n: > '" << machine_.string() << "'\n"
                         << "while :; do case \"$1\" in\n"
                         << "  --elevated-start) elevated=1; shift ;;\n"
                         << "  --drive-root=*|--system-directory=*|--token-elevation=*)\n"
                         << "    printf '%s\\n' \"$1\" >> '" << machine_.string() << "'; shift ;;\n"
                         << "  *) break ;;\n"
                         << "esac; done\n"
                         << "printf '%s\\n' \"$@\" > '" << record_.string() << "'\n"
                         << "printf 'elevated=%s\\n' \"$elevated\" >> '" << record_.string() << "'\n"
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
  // The machine options that led its command line.
  std::vector<std::string> machine_options() const {
    std::vector<std::string> lines;
    std::ifstream in(machine_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path record_;
  std::filesystem::path machine_;
};

}  // namespace fakes

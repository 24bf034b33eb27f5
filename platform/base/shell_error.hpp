#pragma once
// A failure of a desktop-session facility (the toolkit, the session bus, desktop entries, the
// instance socket) that no single system call's code tells: its text names what failed and why.
#include <string>

namespace platform {

struct ShellError {
  std::string message;
  bool operator==(const ShellError&) const = default;
};

}  // namespace platform

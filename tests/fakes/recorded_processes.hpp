#pragma once
// A recorded process table for the conflict and application rules: each process with the name the
// snapshot spells, its image path in Windows form (or none: unreadable) and what ending it
// answers. Ending one that works takes it out of the table; every attempt is recorded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/sys_error.hpp"
#include "platform/system/process.hpp"
#include "platform/system/process_table.hpp"

namespace fakes {

class RecordedProcesses final : public platform::ProcessTable, public platform::ProcessFacilities {
 public:
  struct Process {
    std::uint32_t pid = 0;
    std::string name = {};
    std::optional<std::string> path = std::nullopt;
    // None: ending it works.
    std::optional<platform::SysError> refuse_end = std::nullopt;
  };

  explicit RecordedProcesses(std::uint32_t own = 1000, std::vector<Process> processes = {})
      : own_(own), processes_(std::move(processes)) {}

  void add(Process process) {
    std::lock_guard lock(mutex_);
    processes_.push_back(std::move(process));
  }
  // The snapshot fails as a whole (throws), as a blocking task that ends abnormally.
  void fail_snapshots() {
    std::lock_guard lock(mutex_);
    fail_snapshots_ = true;
  }
  std::vector<std::uint32_t> ended_attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  std::uint32_t own_pid() const override { return own_; }
  std::vector<platform::ProcessEntry> list() const override {
    std::lock_guard lock(mutex_);
    if (fail_snapshots_) throw std::runtime_error("snapshot failed");
    std::vector<platform::ProcessEntry> out;
    for (const auto& p : processes_) out.push_back({.pid = p.pid, .parent = 0, .name = p.name});
    return out;
  }
  std::optional<platform::ProcessCounters> counters(std::uint32_t) const override { return std::nullopt; }
  std::uint32_t processors() const override { return 1; }

  bool elevated() const override { return false; }
  std::optional<std::string> own_executable_path() const override { return image_path(own_); }
  std::optional<std::string> image_path(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    for (const auto& p : processes_)
      if (p.pid == pid) return p.path;
    return std::nullopt;
  }
  std::expected<void, platform::SysError> terminate(std::uint32_t pid) const override {
    std::lock_guard lock(mutex_);
    attempts_.push_back(pid);
    for (auto it = processes_.begin(); it != processes_.end(); ++it) {
      if (it->pid != pid) continue;
      if (it->refuse_end) return std::unexpected(*it->refuse_end);
      processes_.erase(it);
      return {};
    }
    return std::unexpected(platform::SysError{.code = 87, .message = "The parameter is incorrect."});
  }
  bool alive(std::uint32_t pid) const override { return image_path(pid).has_value(); }
  void wait(std::uint32_t, std::optional<std::chrono::milliseconds>) const override {}

 private:
  std::uint32_t own_;
  mutable std::mutex mutex_;
  mutable std::vector<Process> processes_;
  mutable std::vector<std::uint32_t> attempts_;
  bool fail_snapshots_ = false;
};

}  // namespace fakes

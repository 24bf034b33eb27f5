#pragma once
// The service commands' services with scripted answers: the executable, the drive root, the
// install places and the installer's outcome are the test's; the installs are recorded;
// a session's version comes from the test's function (unreachable without one).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/service_client/service_access.hpp"
#include "fakes/table_path_owners.hpp"

namespace fakes {

class ScriptedServiceInstaller final : public service_client::ServiceCommandServices {
 public:
  using Result = std::expected<void, command_error::CommandError>;

  runtime::Task<std::expected<std::string, command_error::CommandError>> open_session_version(
      std::shared_ptr<state::AppState>) override {
    if (session_version) return session_version();
    return unreachable();
  }
  std::optional<std::filesystem::path> executable_path() override { return executable ? executable() : std::nullopt; }
  std::filesystem::path drive_root() override { return root; }
  service_client::InstallPlaces install_places() override { return {.program_files_roots = roots, .owners = owners}; }
  Result install_elevated(std::string exe_path) override {
    {
      std::lock_guard lock(mutex_);
      installs_.push_back(exe_path);
    }
    return install ? install(exe_path) : Result();
  }

  std::vector<std::string> installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }

  std::function<runtime::Task<std::expected<std::string, command_error::CommandError>>()> session_version;
  std::function<std::optional<std::filesystem::path>()> executable;
  std::filesystem::path root = "/";
  std::vector<std::string> roots;
  // Outside the roots every folder is a user's: nothing is installed from there.
  std::shared_ptr<const platform::PathOwners> owners = users_paths();
  // The installer's outcome for a path; none: it succeeds.
  std::function<Result(const std::string& exe_path)> install;

 private:
  static runtime::Task<std::expected<std::string, command_error::CommandError>> unreachable() {
    co_return std::unexpected(command_error::error_with_message(command_error::Code::service_unavailable, ""));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> installs_;
};

}  // namespace fakes

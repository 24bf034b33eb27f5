#pragma once
// Where the service finds its engines and where it writes, and the trust rule for the folders it
// writes into: the service runs as LocalSystem, so a folder a normal user could have created or
// replaced (a link, a folder made in advance) would let that user steer what it writes or starts.
// Every path here is a Windows path; files are reached through the drive root.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/clock.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/system/root_only.hpp"
#include "service/base/service_error.hpp"

namespace svc_state {

// LocalSystem and the Administrators, full access, inherited by files and folders, protected.
inline constexpr std::string_view kRunDirSddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr std::string_view kProductFolder = "Q58 VPN";
inline constexpr std::string_view kFallbackProgramData = R"(C:\ProgramData)";

struct ServicePaths {
  std::string install_dir;  // the executable's folder, or its parent when that is named "cores"
  std::string cores_dir;    // the engine executables
  std::string run_dir;      // <ProgramData>\Q58 VPN\run, not created here
  // The machine the service was started on: its drive root is where the paths above reach their
  // files, its system directory where the service's tools are.
  platform::MachineOptions machine;
  bool operator==(const ServicePaths&) const = default;
};

// The running executable's final path in Windows form. Errors: the system's text when the path
// cannot be read, "{path}: {error}" when it cannot be resolved, "{path}: network paths are not
// supported".
std::expected<std::string, svc_base::ServiceError> current_exe_path(const std::filesystem::path& drive_root);

// The folders of the running executable; "exe has no parent dir" or the error of
// current_exe_path.
std::expected<ServicePaths, svc_base::ServiceError> service_paths(const platform::MachineOptions& machine);
// The same for a given executable path.
std::expected<ServicePaths, svc_base::ServiceError> service_paths_for(const platform::MachineOptions& machine,
                                                                      std::string_view exe_path);

// Success when `path` lies in a Program Files folder (ProgramW6432, ProgramFiles, then
// "C:\Program Files", each resolved when it exists); else "{path} is not under Program Files;
// the service must be installed per-machine". On Linux, which has no Program Files, a path that
// only root can change (platform::open_to_users over `owners`) succeeds too, and a path that is
// neither fails with "{native path} is not in a folder only root can write ({culprit} {reason});
// the service must be installed per-machine".
std::expected<void, svc_base::ServiceError> require_program_files(const std::filesystem::path& drive_root,
                                                                  std::string_view path,
                                                                  const platform::PathOwners& owners);
// The same over the file system's owners.
std::expected<void, svc_base::ServiceError> require_program_files(const std::filesystem::path& drive_root,
                                                                  std::string_view path);

// Creates the folder owner-only, or checks an existing one: a real folder of LocalSystem or the
// Administrators gets its protected rights back; anything else is moved aside to
// "<name>.untrusted-<unix seconds>" (never deleted: it may be evidence) and a fresh folder is made.
std::expected<void, svc_base::ServiceError> secure_run_dir(const std::filesystem::path& drive_root,
                                                           std::string_view path, const platform::Clock& clock);

// The ProgramData folder that holds the product folder of `run_dir`. Windows always has one; the
// stand-in machine has it only once something makes it (C:\ProgramData is /ProgramData on the
// machine's own drive): made here, mode 0755, when missing. The error names the file.
std::expected<void, svc_base::ServiceError> make_program_data(const std::filesystem::path& drive_root,
                                                              std::string_view run_dir);

// secure_run_dir on the folder's parent, then on the folder; "{path}: no parent" for a root.
// Called before every write into the run folder.
std::expected<void, svc_base::ServiceError> ensure_run_dir(const std::filesystem::path& drive_root,
                                                           std::string_view dir, const platform::Clock& clock);

}  // namespace svc_state

/*
 * Derives the service's folders from the path of its running executable, checks that an executable
 * path lies where ordinary users cannot change it, and prepares the folders the service writes
 * into. The path functions feed each other: the resolved executable path gives the install and
 * engine folders, and the run folder hangs below ProgramData. Preparing the run folder goes from
 * the outside in, first its parent and then the folder itself, each created, given its rights
 * again or replaced. Failures come back as ServiceError texts.
 */
#include "service/state/folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/exe_names.hpp"
#include "core/base/text.hpp"
#include "core/base/winpath.hpp"
#include "platform/base/known_folders.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/system/folder_security.hpp"
#include "platform/system/root_only.hpp"
#include "service/base/server_security.hpp"
#include "service/base/validate.hpp"

namespace svc_state {
namespace {

std::string text_of(const platform::SysError& error) { return platform::error_text(error); }

// An unset variable gives nullopt, so callers can tell it from an empty one. The value is copied
// at once because a later change of the environment may alter the buffer getenv returned.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A candidate root as the file system names it, else as written.
std::string resolved_root(const std::filesystem::path& drive_root, const std::string& root) {
  // Failure to resolve is no error here: a root that does not exist still takes part in the
  // comparison under its written name.
  const auto canonical = platform::canonical_windows_path(drive_root, root);
  if (!canonical) return root;
  auto local = validate::reject_network_path(*canonical);
  return local ? *local : root;
}

// Unlike the first attempt in secure_run_dir, an existing folder is an error here. If somebody
// makes the folder again after the old one was moved aside, the call fails instead of adopting it.
std::expected<void, svc_base::ServiceError> create_secured(const std::filesystem::path& drive_root,
                                                           std::string_view path, const platform::Dacl& dacl) {
  auto created = platform::create_folder(drive_root, path, dacl);
  if (!created) return std::unexpected(svc_base::ServiceError{fmt::format("{}: {}", path, text_of(created.error()))});
  return {};
}

}  // namespace

std::expected<std::string, svc_base::ServiceError> current_exe_path(const std::filesystem::path& drive_root) {
  std::error_code ec;
  // The kernel keeps this link, so the result depends neither on argv[0] nor on the working
  // directory.
  const std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(svc_base::ServiceError{text_of(platform::errno_error(ec.value()))});
  // This fails when the executable was deleted or replaced while running, since the link then no
  // longer names an existing file.
  const std::filesystem::path real = std::filesystem::canonical(link, ec);
  if (ec)
    return std::unexpected(
        svc_base::ServiceError{fmt::format("{}: {}", link.string(), text_of(platform::errno_error(ec.value())))});
  // An executable outside the drive root has no Windows name.
  const auto windows = platform::windows_path(drive_root, real);
  if (!windows)
    return std::unexpected(
        svc_base::ServiceError{fmt::format("{}: {}", real.string(), text_of(platform::windows_error(123)))});
  // A Linux file name may hold any bytes, so the text is made valid UTF-8 before it is checked,
  // returned or put in a message.
  const std::string text = text::to_valid_utf8(*windows);
  auto local = validate::reject_network_path(text);
  if (!local) return std::unexpected(svc_base::ServiceError{fmt::format("{}: network paths are not supported", text)});
  return *local;
}

std::expected<ServicePaths, svc_base::ServiceError> service_paths(const platform::MachineOptions& machine) {
  auto exe = current_exe_path(machine.drive_root);
  if (!exe) return std::unexpected(exe.error());
  return service_paths_for(machine, *exe);
}

// Works on the path's text and does not check that any folder exists. "C:\App\svc.exe" and
// "C:\App\cores\svc.exe" both give the install folder "C:\App" and the engine folder
// "C:\App\cores".
std::expected<ServicePaths, svc_base::ServiceError> service_paths_for(const platform::MachineOptions& machine,
                                                                      std::string_view exe_path) {
  const auto folder = winpath::parent(exe_path);
  if (!folder) return std::unexpected(svc_base::ServiceError{"exe has no parent dir"});
  // A view into `folder`, which must stay alive as long as `dir` is used. Trailing separators go,
  // or the last component would be empty and never equal "cores".
  std::string_view dir = *folder;
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.remove_suffix(1);

  ServicePaths paths;
  paths.machine = machine;
  const std::size_t last = dir.find_last_of("\\/");
  // For "C:\App\cores" the last separator is at 6, so the name starts at 7 and the first 6
  // characters are the install folder. A separator at 0 is left to the other branch, since nothing
  // would remain in front of it.
  if (last != std::string_view::npos && last != 0 && text::iequals_ascii(dir.substr(last + 1), "cores")) {
    paths.install_dir = std::string(dir.substr(0, last));
    paths.cores_dir = std::string(dir);
  } else {
    // The path's own style of separator is kept. Backslash is also the default when none is left:
    // "C:\" was trimmed to "C:" and gives "C:\cores".
    const char separator = dir.find('\\') != std::string_view::npos  ? '\\'
                           : dir.find('/') != std::string_view::npos ? '/'
                                                                     : '\\';
    paths.install_dir = std::string(dir);
    paths.cores_dir = fmt::format("{}{}cores", dir, separator);
  }
  std::string program_data = platform::program_data_folder().value_or(std::string(kFallbackProgramData));
  // A lookup that succeeds with empty text needs the fallback too, or the run folder would start
  // at the root of no particular drive.
  if (program_data.empty()) program_data = std::string(kFallbackProgramData);
  while (!program_data.empty() && (program_data.back() == '\\' || program_data.back() == '/')) program_data.pop_back();
  // make_program_data takes this shape apart again by going two parents up, so the number of
  // levels below ProgramData must stay the same.
  paths.run_dir = fmt::format("{}\\{}\\run", program_data, kProductFolder);
  return paths;
}

std::expected<void, svc_base::ServiceError> require_program_files(const std::filesystem::path& drive_root,
                                                                  std::string_view path,
                                                                  const platform::PathOwners& owners) {
  std::vector<std::string> roots;
  // In a 32-bit process on 64-bit Windows, ProgramFiles names the x86 folder, while ProgramW6432
  // names the 64-bit one. An unset variable adds no root.
  for (const char* name : {"ProgramW6432", "ProgramFiles"})
    if (auto value = environment(name)) roots.push_back(resolved_root(drive_root, *value));
  // Added whatever the environment holds, so the list is never empty.
  roots.push_back(resolved_root(drive_root, std::string(winpath::kDefaultProgramFiles)));
  auto refusal = winpath::program_files_refusal(path, roots);
  if (!refusal) return {};
  if constexpr (!exe_names::kWindows) {
    // Linux has no Program Files: a folder only root can change stands for it.
    if (const auto native = platform::native_path(drive_root, path)) {
      // The result names the first finding that speaks against the path, with its reason; no
      // result means success.
      const auto open = platform::open_to_users(*native, owners);
      if (!open) return {};
      return std::unexpected(svc_base::ServiceError{
          fmt::format("{} is not in a folder only root can write ({} {}); the service must be installed per-machine",
                      native->string(), open->path.string(), open->reason)});
    }
  }
  // Reached on Windows, and on Linux when the path has no native form to examine.
  return std::unexpected(svc_base::ServiceError{std::move(*refusal)});
}

std::expected<void, svc_base::ServiceError> require_program_files(const std::filesystem::path& drive_root,
                                                                  std::string_view path) {
  return require_program_files(drive_root, path, platform::SystemPathOwners());
}

std::expected<void, svc_base::ServiceError> secure_run_dir(const std::filesystem::path& drive_root,
                                                           std::string_view path, const platform::Clock& clock) {
  const auto descriptor = svc_base::pipe_security(kRunDirSddl);
  if (!descriptor) return std::unexpected(svc_base::ServiceError{text_of(descriptor.error())});
  const auto dacl = svc_base::require_dacl(*descriptor);
  if (!dacl) return std::unexpected(dacl.error());

  // A new folder carries its rights from the start: there is no moment in which another user
  // could open it.
  auto created = platform::create_folder(drive_root, path, *dacl);
  // Creating first and looking only on "already exists" leaves no gap between a check and the
  // creation.
  if (created) return {};
  if (!platform::already_exists(created.error()))
    return std::unexpected(svc_base::ServiceError{fmt::format("{}: {}", path, text_of(created.error()))});

  const auto facts = platform::folder_facts(drive_root, path);
  if (!facts) return std::unexpected(svc_base::ServiceError{text_of(facts.error())});
  // All three must hold: a plain file cannot serve, a link may lead elsewhere, and an owner can
  // change a folder's rights again at any time.
  if (facts->directory && !facts->link && facts->trusted_owner) {
    auto set = platform::set_protected_dacl(drive_root, path, *dacl);
    if (!set)
      return std::unexpected(
          svc_base::ServiceError{fmt::format("SetNamedSecurityInfoW({}): {}", path, set.error().code)});
    return {};
  }

  // Never used and never deleted: moved aside, and a fresh folder takes its place.
  const std::int64_t seconds = std::max<std::int64_t>(0, clock.now_ms() / 1000);
  const std::string name = winpath::file_name(path).value_or("");
  const auto parent = winpath::parent(path);
  std::string aside = fmt::format("{}.untrusted-{}", name, seconds);
  if (parent) aside = *parent + (parent->ends_with('\\') || parent->ends_with('/') ? "" : "\\") + aside;
  // An existing target is never overwritten, so a second move within the same second fails and is
  // reported.
  auto moved = platform::move_no_replace(drive_root, path, aside);
  if (!moved)
    return std::unexpected(
        svc_base::ServiceError{fmt::format("{}: untrusted and cannot be moved: {}", path, text_of(moved.error()))});
  return create_secured(drive_root, path, *dacl);
}

std::expected<void, svc_base::ServiceError> make_program_data(const std::filesystem::path& drive_root,
                                                              std::string_view run_dir) {
  const auto product = winpath::parent(run_dir);
  // A missing level passes on as nullopt, so the one check of `native` covers every step.
  const auto program_data = product ? winpath::parent(*product) : std::nullopt;
  const auto native = program_data ? platform::native_path(drive_root, *program_data) : std::nullopt;
  if (!native) return std::unexpected(svc_base::ServiceError{fmt::format("{}: no parent", run_dir)});
  // The umask may take bits: the mode is set again.
  if (::mkdir(native->c_str(), 0755) == 0 && ::chmod(native->c_str(), 0755) == 0) return {};
  // Comes from whichever of the two calls failed, and is saved before formatting the message can
  // change it.
  const int error = errno;
  if (error == EEXIST) return {};
  return std::unexpected(
      svc_base::ServiceError{fmt::format("{}: {}", native->string(), text_of(platform::errno_error(error)))});
}

std::expected<void, svc_base::ServiceError> ensure_run_dir(const std::filesystem::path& drive_root,
                                                           std::string_view dir, const platform::Clock& clock) {
  const auto parent = winpath::parent(dir);
  if (!parent) return std::unexpected(svc_base::ServiceError{fmt::format("{}: no parent", dir)});
  // The parent comes first because whoever controls it could swap the folder inside. If the parent
  // is moved aside, its old contents go with it and the next call makes a new run folder.
  if (auto secured = secure_run_dir(drive_root, *parent, clock); !secured) return secured;
  return secure_run_dir(drive_root, dir, clock);
}

}  // namespace svc_state

/*
 * Turns the leading command-line options into a record and such a record back into arguments for
 * another program. The parser consumes what it recognises, so the caller's vector keeps only what
 * follows; the builders leave out defaults and write the rest in the form the parser reads.
 */
#include "platform/base/machine_options.hpp"

namespace platform {

MachineOptions take_machine_options(std::vector<std::string>& args) {
  MachineOptions options;
  std::size_t taken = 0;
  for (; taken < args.size(); ++taken) {
    // This views into args, so values are copied out before the erase below.
    const std::string_view arg = args[taken];
    if (arg.starts_with(kDriveRootOption)) {
      const std::string_view root = arg.substr(kDriveRootOption.size());
      options.drive_root = root.empty() ? std::filesystem::path("/") : std::filesystem::path(root);
    } else if (arg.starts_with(kSystemDirectoryOption)) {
      options.system_directory = std::string(arg.substr(kSystemDirectoryOption.size()));
    } else if (arg.starts_with(kTokenElevationOption)) {
      options.token_elevation = std::string(arg.substr(kTokenElevationOption.size()));
    } else if (arg == kElevatedStartOption) {
      options.elevated_start = true;
    } else {
      break;
    }
  }
  // From --elevated-start, x, --drive-root=/t only the first goes; the later option stays as an
  // ordinary argument.
  args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(taken));
  return options;
}

std::vector<std::string> machine_arguments(const MachineOptions& options) {
  std::vector<std::string> out;
  if (options.drive_root != "/") out.push_back(std::string(kDriveRootOption) + options.drive_root.string());
  // An empty directory differs from the default, so it is passed on too.
  if (options.system_directory != kDefaultSystemDirectory)
    out.push_back(std::string(kSystemDirectoryOption) + options.system_directory);
  return out;
}

std::vector<std::string> inherited_machine_arguments(const MachineOptions& options) {
  std::vector<std::string> out = machine_arguments(options);
  if (options.elevated_start) out.emplace_back(kElevatedStartOption);
  if (options.token_elevation) out.push_back(std::string(kTokenElevationOption) + *options.token_elevation);
  return out;
}

}  // namespace platform

#pragma once
// The running system as a support report names it. Windows names itself by its version from the
// registry; Linux by its distribution, which os-release describes, and its kernel release.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "<distribution>, Linux <kernel release>": the distribution is PRETTY_NAME of the os-release
// text, else NAME and VERSION (either alone when the other is missing or empty). Without a
// distribution "Linux <kernel release>", without a kernel release the distribution alone, "Linux"
// without either. Never fails: lines that are not assignments are skipped.
std::string linux_system_label(std::string_view os_release, std::string_view kernel_release);

// This machine's label: the first of `os_release_files` that can be read (os-release(5) puts the
// system's copy before the vendor's) and uname's kernel release.
std::string machine_system_label(const std::vector<std::filesystem::path>& os_release_files = {"/etc/os-release",
                                                                                               "/usr/lib/os-release"});

}  // namespace platform

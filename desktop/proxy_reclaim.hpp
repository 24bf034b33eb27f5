#pragma once
// What the shell needs of the system-proxy ownership before that part is built: the restore of a
// system proxy this program left behind. The desktop program passes the real one; tests record.
#include <filesystem>
#include <functional>

namespace engine {

// `run_dir` holds the owner marker; with `force` the proxy is restored even while its owner
// still runs.
using ReclaimSystemProxy = std::function<void(const std::filesystem::path& run_dir, bool force)>;

}  // namespace engine

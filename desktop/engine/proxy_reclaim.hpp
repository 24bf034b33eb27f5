#pragma once
// Giving the system proxy back: the one operation the start, the command-line clean-up modes,
// the exit, the session end and the crash handler share.
#include <filesystem>
#include <functional>

namespace engine {

struct SystemProxyHost;

// `run_dir` holds the owner marker; with `force` the proxy is restored even while its owner
// still runs.
using ReclaimSystemProxy = std::function<void(const std::filesystem::path& run_dir, bool force)>;

// Restores the settings the marker in `run_dir` saved when the proxy still names the marker's
// server and its owner is gone (or `force`), then deletes the marker and the RunOnce value. No
// marker: nothing happens. An unreadable marker: both go, the proxy stays. A failed restore keeps
// both, so a later reclaim tries again. Nothing is reported or logged.
void reclaim_system_proxy(const SystemProxyHost& host, const std::filesystem::path& run_dir, bool force);

// reclaim_system_proxy over `host`; the program passes system_proxy_host().
ReclaimSystemProxy system_proxy_reclaim(std::shared_ptr<SystemProxyHost> host);

}  // namespace engine

#pragma once
// The command line's two system-proxy modes: the clean-up at logon ("--cleanup-proxy") and the
// guard that gives the proxy back once the program it watches has ended ("--proxy-watchdog=").
// The program serves them before anything else; the small guard executable serves nothing else,
// so that a guard costs a few MB for as long as a connection lasts.
#include <span>
#include <string>
#include <string_view>

#include "desktop/engine/proxy_reclaim.hpp"
#include "desktop/program/crash_log.hpp"
#include "platform/system/process.hpp"

namespace program {

inline constexpr std::string_view kCleanupProxyArg = "--cleanup-proxy";
inline constexpr std::string_view kProxyWatchdogArg = "--proxy-watchdog=";

struct ProxyModeHooks {
  // Waits for the watched process.
  const platform::ProcessFacilities* processes = nullptr;
  // None: no data folder, so nothing to reclaim.
  DataDirLookup app_data_dir;
  engine::ReclaimSystemProxy reclaim;
};

// Runs the mode `args` ask for (the clean-up wins over the guard; an invalid process id is no
// guard) and answers true, the process then ending with 0; false when they ask for neither.
bool run_proxy_mode(std::span<const std::string> args, const ProxyModeHooks& hooks);

}  // namespace program

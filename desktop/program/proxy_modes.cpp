#include "desktop/program/proxy_modes.hpp"

#include "desktop/program/launch_args.hpp"

namespace program {

namespace {

// Both modes end here: the reclaim of a proxy left behind, when there is a data folder.
void cleanup(const ProxyModeHooks& hooks) {
  if (auto dir = hooks.app_data_dir()) hooks.reclaim(*dir / "run", false);
}

}  // namespace

bool run_proxy_mode(std::span<const std::string> args, const ProxyModeHooks& hooks) {
  if (has_arg(args, kCleanupProxyArg)) {
    cleanup(hooks);
    return true;
  }
  // A guard that lives exactly as long as the process it watches.
  if (auto value = arg_value(args, kProxyWatchdogArg)) {
    if (auto pid = parse_process_id(*value)) {
      hooks.processes->wait(*pid, std::nullopt);
      cleanup(hooks);
      return true;
    }
  }
  return false;
}

}  // namespace program

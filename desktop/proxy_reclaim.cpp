/*
 * Binds a proxy host to the two-argument callable the shell expects.
 */
#include "desktop/proxy_reclaim.hpp"

#include "desktop/system_proxy.hpp"

namespace engine {

void reclaim_system_proxy(const SystemProxyHost&, const std::filesystem::path&, bool) {}

ReclaimSystemProxy system_proxy_reclaim(std::shared_ptr<SystemProxyHost> host) {
  if (!host) host = system_proxy_host();
  // Captured by value, the shared pointer keeps the host alive between calls.
  return [host](const std::filesystem::path& run_dir, bool force) { reclaim_system_proxy(*host, run_dir, force); };
}

}  // namespace engine

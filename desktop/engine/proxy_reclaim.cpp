#include "desktop/engine/proxy_reclaim.hpp"

#include "core/base/text.hpp"
#include "desktop/engine/system_proxy.hpp"

namespace engine {

namespace {

// Alive only when provably the same process: another id than ours (ours was reused after a
// crash), running, and, when recorded, the same creation time.
bool owner_lives(const SystemProxyHost& host, const ProxyMarker& marker) {
  if (marker.pid == host.processes->own_pid()) return false;
  if (!host.processes->alive(marker.pid)) return false;
  if (!marker.started) return true;
  const auto started = host.processes->start_time(marker.pid);
  return started && *started == *marker.started;
}

}  // namespace

void reclaim_system_proxy(const SystemProxyHost& host, const std::filesystem::path& run_dir, bool force) {
  const auto path = run_dir / std::string(model::kProxyMarkerFile);
  auto text = host.files->read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return;
  if (const auto marker = model::read_proxy_marker(*text)) {
    if (!force && owner_lives(host, *marker)) return;
    // Given back only while it is still ours; a proxy someone set since stays theirs.
    const auto current = platform::read_system_proxy_server(*host.registry);
    if (current && *current == marker->server) {
      // A failed restore keeps the marker and the RunOnce value, so a later reclaim tries again.
      if (!restore_proxy_snapshot(host, marker->previous)) return;
    }
  }
  (void)host.files->remove_file(path);
  set_proxy_cleanup_runonce(host, false);
}

ReclaimSystemProxy system_proxy_reclaim(std::shared_ptr<SystemProxyHost> host) {
  return [host](const std::filesystem::path& run_dir, bool force) { reclaim_system_proxy(*host, run_dir, force); };
}

}  // namespace engine

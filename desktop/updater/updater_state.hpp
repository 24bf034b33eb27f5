#pragma once
// The updater's shared record (registered once at set-up), the verified update a check found,
// the routes update traffic takes, and the update as the interface sees it.
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/base/json/json.hpp"
#include "desktop/runtime/async_lock.hpp"

namespace updater {

// A way to the network: none is direct (no proxy, the system proxy ignored too), otherwise the
// URL of the running engine's local proxy.
using Route = std::optional<std::string>;

// The update the framework's updater returned for a verified manifest, and the route it was
// found on.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;
  json::Value raw_manifest;
  std::string installer_url;
  // The base64 minisign signature of the installer.
  std::string installer_signature{};
  Route route;
};

struct UpdaterState {
  // The update the last answering check found; none when it found none.
  guarded::Guarded<std::optional<PendingUpdate>> pending;
  // Taken by every check from its start to its answer and by the whole installation, so the two
  // never overlap.
  runtime::AsyncLock check_lock;
  // Notice key to the value last stored under it; memory only.
  guarded::Guarded<std::map<std::string, std::string>> notices;
  // Set while an installation runs.
  std::atomic<bool> busy{false};
};

// Direct first; then the engine's proxy URL when there is one and it parses as a URL.
std::vector<Route> update_routes(const std::optional<std::string>& engine_proxy_url);

// The update as the interface sees it.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;  // untrimmed; none when blank
  std::optional<std::string> date;   // the manifest's string pub_date
  bool operator==(const UpdateInfo&) const = default;
};

UpdateInfo update_info(const PendingUpdate& pending);
// {"version":…,"notes":…,"date":…} in this order, compact, null for absent members.
void write_update_info(json::Writer& w, const UpdateInfo& info);
std::string serialize_update_info(const UpdateInfo& info);

// "resume-after-update" in the data folder: written by the installation while connected, read
// and removed by the next start.
std::filesystem::path resume_marker_path(const std::filesystem::path& data_dir);

// Deletes "boot-pending" in `run_dir`; a missing file or any error is ignored. Every orderly exit
// runs it, so the next start does not take this one for a crash.
void remove_boot_pending(const std::filesystem::path& run_dir);

}  // namespace updater

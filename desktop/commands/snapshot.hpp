#pragma once
// get_snapshot: the interface's whole starting state in one answer. Each source is copied under
// its own lock, one at a time; the machine probe runs on the blocking pool; the answer is written
// key by key into one buffer.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/checks/status_feed.hpp"
#include "desktop/engine/engine_process.hpp"  // engine::xray_exe_path
#include "desktop/model/connection_status.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/service_client/service_calls.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/profile_view.hpp"
#include "desktop/state/registry_state.hpp"
#include "desktop/updater/updater_state.hpp"
#include "platform/base/files.hpp"

namespace json {
class Writer;
}

namespace commands {

// Location id to its recent delays, oldest first; none for a failed ping.
using PingHistory = std::map<std::string, std::deque<std::optional<std::uint32_t>>>;

// A copy of the ping history; empty when its lock is poisoned.
PingHistory ping_history_snapshot(const state::AppState& state);

}  // namespace commands

namespace commands {

// The six facts the probe gathers about the machine; all false when the probe fails.
struct MachineFacts {
  bool elevated = false;
  bool adminRelaunch = false;
  bool autostart = false;
  bool coresOk = false;
  service_client::ServiceStatus service;
  bool operator==(const MachineFacts&) const = default;
};

// Everything the snapshot writes that is not a constant, as copies.
struct SnapshotSources {
  settings::Settings settings;
  std::optional<ProfileView> profile;
  std::vector<state::SubscriptionSummary> subscriptions;
  connection_status::ConnectionStatus connection;
  std::map<std::string, std::optional<std::uint32_t>> pings;
  std::vector<std::string> pinging;
  MachineFacts machine;
  std::optional<status_feed::WhatsNew> whatsNew;
  std::optional<updater::UpdateInfo> update;
  std::vector<status_feed::FeedItem> statusFeed;
  commands::PingHistory pingHistory;
};

// The probe's blocking work over the context's registered facilities (the command neighbours,
// the autostart facility, the service calls); a failed autostart query counts as false.
MachineFacts probe_machine(const state::Context& ctx);

// whats-new.json of the data folder when it holds a record of exactly this program's version;
// none otherwise (missing, unreadable, not a record, another version).
std::optional<status_feed::WhatsNew> read_current_whats_new(platform::FileOps& files,
                                                            const std::filesystem::path& data_dir);

// The UiSnapshot object, compact, written key by key into one buffer.
std::string write_ui_snapshot(const SnapshotSources& sources);

// The command: gathers the sources and answers the object. Never fails: a missing or poisoned
// source gives its empty form.
runtime::Task<invoke::Answer> get_snapshot(state::Context ctx);

}  // namespace commands

#pragma once
// The user's own WireGuard configurations: the edits of the stored list (each saves "local.json"
// first, then replaces the list in memory and the local locations of the live profile), the
// summaries the interface lists, and the four commands over them.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json/json.hpp"
#include "core/model/node.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/invoke.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"

namespace state {
struct AppState;
}
namespace storage {
class Store;
}

namespace local_configs {

// An import never grows the list beyond this.
inline constexpr std::size_t kMaxConfigs = 200;
// Names are cut to this many characters before the flag is taken out.
inline constexpr std::size_t kMaxNameChars = 64;

struct ImportCounts {
  std::size_t added = 0;
  std::size_t updated = 0;
  std::size_t dropped = 0;
};

// These block on the file; callers run them on the blocking pool. Each loads "local.json" first
// while the list in memory is empty, and answers "local_unavailable" (nothing written) when the
// file is there but gave nothing it may overwrite. A failed write answers "io" with the system's
// text, and memory and profile stay as they were.

// Removes the configuration; answers its name, or "local_not_found".
std::expected<std::string, command_error::CommandError> delete_config_task(state::AppState& state,
                                                                           storage::Store& store, const std::string& id,
                                                                           const lib::AppHandleCell& cell);
// Trims the name, keeps 64 characters and takes a flag out as the country; "local_bad_name" when
// nothing is left, "local_not_found" for an unknown id.
std::expected<void, command_error::CommandError> rename_config_task(state::AppState& state, storage::Store& store,
                                                                    const std::string& id, const std::string& name,
                                                                    const lib::AppHandleCell& cell);
// Merges by id: a stored one is replaced keeping its name (and its country when it has one); a new
// one is appended while fewer than 200 are stored, else dropped.
std::expected<ImportCounts, command_error::CommandError> import_configs_task(state::AppState& state,
                                                                             storage::Store& store,
                                                                             std::vector<Node> configs,
                                                                             const lib::AppHandleCell& cell);

struct LocalConfigSummary {
  std::string id;
  std::string name;
  std::optional<std::string> country;
  std::string protocol;
  std::string endpoint;  // address:port, an IPv6 address in brackets
};

LocalConfigSummary summarize(const Node& node);
// The stored list in order; a poisoned lock is read all the same.
std::vector<LocalConfigSummary> config_summaries(state::AppState& state);
// The JSON array of the summaries.
void write_summaries(json::Writer& out, const std::vector<LocalConfigSummary>& summaries);

}  // namespace local_configs

namespace local_configs {

// "local_configs": the summaries.
runtime::Task<invoke::Answer> list_local_configs(state::Context ctx);
// {added, updated, dropped, skipped, configs}; refusals of single entries are listed, not failed.
runtime::Task<invoke::Answer> import_local_configs(state::Context ctx, std::string text,
                                                   std::optional<std::string> file_name);
runtime::Task<invoke::Answer> rename_local_config(state::Context ctx, std::string id, std::string name);
// Also drops the id from "selected" and the favourites, and disconnects when it is in use.
runtime::Task<invoke::Answer> delete_local_config(state::Context ctx, std::string id);

}  // namespace local_configs

/*
 * Edits the list of local configurations and answers the interface's commands over it. An edit
 * command sends its work to the blocking pool, where one shared frame changes a copy of the list,
 * saves it, and only then replaces the list and the local nodes of the live profile. The list lock
 * is taken before the profile lock and held across the file write, so edits run strictly one after
 * another. Events go out once both locks are released. A deletion then continues in the coroutine
 * with the settings and the connection.
 */
#include "desktop/catalogue/local_configs.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/json/members.hpp"
#include "core/base/text.hpp"
#include "core/import/naming.hpp"
#include "core/model/node_json.hpp"
#include "core/model/profile_json.hpp"
#include "desktop/engine/disconnect_notice.hpp"
#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/state/profile_view.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"
#include "desktop/state/tray_control.hpp"
#include "desktop/storage/local_file.hpp"
#include "desktop/storage/local_import.hpp"
#include "desktop/storage/store.hpp"

namespace local_configs {
namespace {

using command_error::CommandError;

// Returns std::unexpected rather than a full result, so the same call converts to std::expected
// with whatever value type the calling edit answers.
std::unexpected<command_error::CommandError> failure(command_error::Code code) {
  return std::unexpected(command_error::error_from_texts(code, ""));
}

// Gives an edit its own nodes to change, so a refusal or a failed write has nothing to undo in the
// stored list.
std::vector<Node> cloned(const std::vector<Node>& nodes) {
  std::vector<Node> copy;
  storage::extend_with_cloned_nodes(copy, nodes);
  return copy;
}

bool file_exists(const std::filesystem::path& path) {
  // This overload reports a failed query through ec instead of throwing.
  std::error_code ec;
  // When the question cannot be answered, the file may be there: nothing is written over it.
  const bool exists = std::filesystem::exists(path, ec);
  return exists || ec;
}

// The common frame of the three edits: `change` edits a copy of the list (loaded first when
// memory holds none) and answers its result or a refusal; the copy is saved, and only then
// replaces the list and the local locations of the live profile.
template <class T, class Change>
std::expected<T, command_error::CommandError> edit_local_list(state::AppState& app, storage::Store& store,
                                                              const lib::AppHandleCell& cell, Change&& change) {
  const std::filesystem::path path = app.data_dir / "local.json";
  // Declared outside the block because it is returned after the locks are released and the events
  // are sent.
  std::expected<T, command_error::CommandError> result;
  {
    // Held from the load to the replacement. If it were released around the file write, two edits
    // could start from the same list and the later one would wipe out the earlier.
    auto list = app.local_configs.lock();
    // An empty list in memory does not tell whether the file was ever loaded, so the file is asked
    // again before anything is written over it.
    if (list->empty()) {
      storage::LocalLoad loaded = storage::load_local_file(store, app.data_dir);
      // A file whose every node was refused, or one that could be neither read nor set aside,
      // still holds something of the user's: it must not be overwritten.
      if (loaded.nodes.empty() && (loaded.dropped > 0 || (!loaded.usable && file_exists(path)))) {
        // For example, no nodes with dropped = 2 is refused here, while no nodes, dropped = 0 and
        // no file on disk goes on, so a first import can start from an empty list.
        return failure(command_error::Code::local_unavailable);
      }
      *list = std::move(loaded.nodes);
    }
    // Whatever was loaded above stays in memory even when the change is refused; only the change
    // itself is confined to the copy.
    std::vector<Node> copy = cloned(*list);
    result = change(copy);
    // A refusal leaves before the save and before the events, so nothing is written and the
    // interface is not told of a change.
    if (!result) return result;

    // Once the last configuration is deleted, the file is removed instead of being saved with an
    // empty list. Like the save, this comes before memory is touched.
    if (copy.empty()) {
      if (auto removed = store.files().remove_file(path); !removed)
        return std::unexpected(command_error::error_with_message(command_error::Code::io, removed.error().message()));
    } else if (auto saved = storage::save_local_file(store, path, copy); !saved) {
      return std::unexpected(command_error::error_with_message(command_error::Code::io, std::move(saved).error().message));
    }
    *list = std::move(copy);
    // Taken while the list lock is still held, in the same order as in save_profile_json. The
    // reverse order in either place could deadlock the two.
    auto profile = app.profile.write();
    // The old local nodes go first; without this step each edit would add the whole list to the
    // profile once more.
    storage::remove_local_nodes(profile->nodes);
    storage::extend_with_cloned_nodes(profile->nodes, *list);
  }
  // After both locks are gone: the view takes the profile's read lock itself.
  state::emit_profile(state::profile_view_snapshot(app), cell);
  state::request_tray_refresh(cell);
  return result;
}

// Answers end() for an unknown id, so callers compare before they dereference.
std::vector<Node>::iterator find_id(std::vector<Node>& nodes, const std::string& id) {
  return std::ranges::find(nodes, id, &Node::id);
}

}  // namespace

std::expected<std::string, command_error::CommandError> delete_config_task(state::AppState& state,
                                                                           storage::Store& store, const std::string& id,
                                                                           const lib::AppHandleCell& cell) {
  // Capturing id by reference is enough, because the frame runs the change before it returns.
  return edit_local_list<std::string>(
      state, store, cell, [&id](std::vector<Node>& nodes) -> std::expected<std::string, command_error::CommandError> {
        auto found = find_id(nodes, id);
        if (found == nodes.end()) return failure(command_error::Code::local_not_found);
        // The name is moved out before the erase, which destroys the node and invalidates the
        // iterator.
        std::string name = std::move(found->name);
        nodes.erase(found);
        return name;
      });
}

std::expected<void, command_error::CommandError> rename_config_task(state::AppState& state, storage::Store& store,
                                                                    const std::string& id, const std::string& name,
                                                                    const lib::AppHandleCell& cell) {
  // Trimming comes before the cut, so blanks around the name do not use up the allowed characters.
  const std::string_view trimmed = text::take_chars(text::trim(name), kMaxNameChars);
  naming::FlagSplit split = naming::split_flag_country(trimmed);
  return edit_local_list<void>(state, store, cell,
                               [&](std::vector<Node>& nodes) -> std::expected<void, command_error::CommandError> {
                                 auto found = find_id(nodes, id);
                                 if (found == nodes.end()) return failure(command_error::Code::local_not_found);
                                 // Checked after the id, so an unknown id with an unusable name
                                 // answers local_not_found.
                                 if (split.name.empty()) return failure(command_error::Code::local_bad_name);
                                 found->name = split.name;
                                 // A new name without a flag keeps the stored country instead of
                                 // clearing it.
                                 if (split.country) found->country = split.country;
                                 return {};
                               });
}

std::expected<ImportCounts, command_error::CommandError> import_configs_task(state::AppState& state,
                                                                             storage::Store& store,
                                                                             std::vector<Node> configs,
                                                                             const lib::AppHandleCell& cell) {
  return edit_local_list<ImportCounts>(
      state, store, cell,
      [&configs](std::vector<Node>& nodes) -> std::expected<ImportCounts, command_error::CommandError> {
        ImportCounts counts;
        // Each entry is compared with the list as it has grown so far. Two entries with the same
        // new id in one import therefore count as added = 1 and updated = 1, and the second keeps
        // the name of the first.
        for (Node& incoming : configs) {
          auto found = find_id(nodes, incoming.id);
          if (found != nodes.end()) {
            // The stored name and country move into the incoming node before it replaces the
            // stored one; in the other order they would be lost.
            incoming.name = std::move(found->name);
            if (found->country) incoming.country = std::move(found->country);
            *found = std::move(incoming);
            ++counts.updated;
          } else if (nodes.size() < kMaxConfigs) {
            nodes.push_back(std::move(incoming));
            ++counts.added;
          } else {
            // With 199 stored and three new ids, one is appended and two are dropped. Known ids
            // are handled before the limit is tested, so a full list can still be updated.
            ++counts.dropped;
          }
        }
        return counts;
      });
}

LocalConfigSummary summarize(const Node& node) {
  // A colon in the address means IPv6, where the port could not be told from the last group
  // without brackets: "::1" with port 443 becomes "[::1]:443". A host name or an IPv4 address has
  // no colon and stays plain.
  const bool bracketed = node.address.find(':') != std::string::npos;
  return {.id = node.id,
          .name = node.name,
          .country = node.country,
          .protocol = node.protocol,
          .endpoint = bracketed ? fmt::format("[{}]:{}", node.address, node.port)
                                : fmt::format("{}:{}", node.address, node.port)};
}

// Copies the fields under the lock, so the JSON can be written from the result after the lock is
// released.
std::vector<LocalConfigSummary> config_summaries(state::AppState& state) {
  auto list = state.local_configs.lock();
  std::vector<LocalConfigSummary> out;
  out.reserve(list->size());
  for (const Node& node : *list) out.push_back(summarize(node));
  return out;
}

// Adds one array value and leaves the writer to the caller, so it serves both as a whole document
// and as the value after the "configs" key of the import answer.
void write_summaries(json::Writer& out, const std::vector<LocalConfigSummary>& summaries) {
  out.begin_array();
  for (const LocalConfigSummary& s : summaries) {
    out.begin_object();
    json::json_field_str(out, "id", s.id);
    json::json_field_str(out, "name", s.name);
    json::json_field_opt_string(out, "country", s.country);
    json::json_field_str(out, "protocol", s.protocol);
    json::json_field_str(out, "endpoint", s.endpoint);
    out.end_object();
  }
  out.end_array();
}

}  // namespace local_configs

namespace local_configs {
namespace {

// Reads the list anew, so a command's answer includes its own edit and any other that finished in
// the meantime.
std::string summaries_json(state::AppState& app) {
  json::Writer out;
  local_configs::write_summaries(out, local_configs::config_summaries(app));
  return out.take();
}

// The commands' failures all leave through here, as serialized text on the error side of the
// answer.
invoke::Answer refused(const command_error::CommandError& error) {
  return std::unexpected(serialize_command_error(error));
}

// For a blocking job that gave no result at all, as opposed to one that ran and answered a
// refusal.
invoke::Answer task_not_completed(const std::string& text) {
  return refused(command_error::error_with_message(command_error::Code::internal, text));
}

// The arguments are taken by value because the spawned task may outlive the import that started
// it; the shared pointers keep the rounds and the handle alive until the pinging ends.
runtime::Task<void> ping_and_forget(std::shared_ptr<measurements::CatalogueRounds> rounds,
                                    std::shared_ptr<lib::AppHandle> handle, std::vector<std::string> ids) {
  // The task is created apart from the co_await, here and in the commands below, for the g++ 12
  // reason given in reminders.cpp.
  auto pinging = rounds->ping_locations(std::move(handle), std::move(ids));
  (void)co_await std::move(pinging);
}

// The pinger publishes its own results: the import does not wait for them.
void ping_imported(const state::Context& ctx, std::vector<std::string> ids) {
  // The handle may be empty and the rounds may not be registered; the import then stands without a
  // ping.
  const auto handle = ctx.handles->get();
  const auto rounds = handle ? handle->managed<measurements::CatalogueRounds>() : nullptr;
  if (!rounds) return;
  ctx.runtime->spawn(ping_and_forget(rounds, handle, std::move(ids)));
}

}  // namespace

// Answers from memory alone and does not load the file as the edits do, so it needs no blocking
// pool.
runtime::Task<invoke::Answer> list_local_configs(state::Context ctx) { co_return summaries_json(*ctx.state); }

runtime::Task<invoke::Answer> import_local_configs(state::Context ctx, std::string text,
                                                   std::optional<std::string> file_name) {
  state::AppState& app = *ctx.state;
  std::optional<std::string_view> given_name;
  if (file_name) given_name = *file_name;
  auto read = storage::read_import_text(text, given_name);
  if (!read) co_return refused(command_error::error_from_texts(read.error(), ""));

  // Copied now because the nodes are moved into the job, while the log line and the ping need
  // these afterwards.
  std::vector<std::string> names;
  std::vector<std::string> ids;
  for (const Node& node : read->nodes) {
    names.push_back(node.name);
    ids.push_back(node.id);
  }
  // The lambda is mutable so that it can move the nodes out of itself. The reference to app stays
  // valid because ctx, held by this coroutine's frame, owns the state across the await.
  auto job = [&app, store = ctx.store, handles = ctx.handles, nodes = std::move(read->nodes)]() mutable {
    return local_configs::import_configs_task(app, *store, std::move(nodes), *handles);
  };
  auto merging = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto merged = co_await std::move(merging);
  // Two results are nested: the outer one tells whether the job completed, the inner one is the
  // edit's own answer.
  if (!merged) co_return task_not_completed(merged.error());
  if (!*merged) co_return refused(merged->error());
  const local_configs::ImportCounts counts = **merged;

  // An import whose new entries were all dropped, say added = 0, updated = 0, dropped = 3, is
  // neither logged here nor pinged.
  if (counts.added + counts.updated != 0) {
    state::append_log_line(*app.runtime, "app",
                           fmt::format("Мои конфиги: добавлено {}, обновлено {} ({})", counts.added, counts.updated,
                                       fmt::join(names, ", ")));
    if (!state::notifications_held_back(*ctx.handles)) ping_imported(ctx, std::move(ids));
  }
  // Logged even when nothing was merged, so the reasons are not lost.
  for (const Skipped& s : read->skipped)
    state::append_log_line(*app.runtime, "app", fmt::format("Мои конфиги: «{}» пропущен — {}", s.name, s.reason));

  json::Writer out;
  out.begin_object();
  json::json_field_u64(out, "added", counts.added);
  json::json_field_u64(out, "updated", counts.updated);
  json::json_field_u64(out, "dropped", counts.dropped);
  model::serialize_skipped_list(out, read->skipped);
  // This is the whole stored list after the merge, not just the imported entries.
  out.key("configs");
  local_configs::write_summaries(out, local_configs::config_summaries(app));
  out.end_object();
  co_return out.take();
}

runtime::Task<invoke::Answer> rename_local_config(state::Context ctx, std::string id, std::string name) {
  state::AppState& app = *ctx.state;
  // Both strings can move into the job, since nothing after the await uses them; the deletion
  // below copies its id because later steps need it.
  auto job = [&app, store = ctx.store, handles = ctx.handles, id = std::move(id), name = std::move(name)] {
    return local_configs::rename_config_task(app, *store, id, name, *handles);
  };
  auto renaming = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto renamed = co_await std::move(renaming);
  if (!renamed) co_return task_not_completed(renamed.error());
  if (!*renamed) co_return refused(renamed->error());
  co_return summaries_json(app);
}

// Works in order through the list, the settings and the connection. The first failure ends the
// command, and the steps already done stay done.
runtime::Task<invoke::Answer> delete_local_config(state::Context ctx, std::string id) {
  state::AppState& app = *ctx.state;
  auto job = [&app, store = ctx.store, id, handles = ctx.handles] {
    return local_configs::delete_config_task(app, *store, id, *handles);
  };
  auto deleting = runtime::run_blocking(*ctx.runtime, std::move(job));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return task_not_completed(deleted.error());
  if (!*deleted) co_return refused(deleted->error());
  state::append_log_line(*app.runtime, "app", fmt::format("Мои конфиги: «{}» удалён", **deleted));

  // The snapshot only decides whether a write is needed, which spares the settings file when the
  // id is neither selected nor a favourite.
  const settings::Settings current = state::settings_snapshot(app);
  const bool chosen = current.selected == id;
  if (chosen || std::ranges::find(current.favorites, id) != current.favorites.end()) {
    // The settings file is written on the blocking pool like the local file.
    auto write = [&app, store = ctx.store, id] {
      return state::write_settings(app, *store, [&id](settings::Settings& s) {
        // Tested again on the record being edited, because the user may have selected something
        // else since the snapshot; that choice is kept.
        if (s.selected == id) s.selected.reset();
        std::erase(s.favorites, id);
      });
    };
    auto writing = runtime::run_blocking(*ctx.runtime, std::move(write));
    auto written = co_await std::move(writing);
    if (!written) co_return task_not_completed(written.error());
    if (!*written) co_return refused(written->error());
    // Sends the settings the write itself returned, not another snapshot.
    if (auto handle = ctx.handles->get()) (void)state::emit_settings(*handle, **written);
  }

  const connection_status::ConnectionStatus status = state::connection_status_snapshot(*app.runtime);
  // Connecting counts too, so an attempt still under way to the deleted configuration is also
  // stopped.
  const bool up = status.status == connection_status::ConnectionState::connecting ||
                  status.status == connection_status::ConnectionState::connected;
  if (up && status.nodeId == id) {
    auto disconnecting = engine::disconnect_with_notice(app, *ctx.engine);
    co_await std::move(disconnecting);
  }
  co_return summaries_json(app);
}

}  // namespace local_configs

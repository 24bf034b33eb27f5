/*
 * Answers the screens' requests for collected traffic data and resets that data and the saved
 * certificate pins. Each command works on the shared application state and writes its JSON from a
 * copy or a row list, and most answer with an empty value when there is no state. The two usage
 * commands go through loaded_usage, which makes sure the stored hours are in memory before they
 * are read or cleared.
 */
#include "desktop/commands/traffic_commands.hpp"

#include <string>
#include <utility>

#include "core/base/json/json.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/connection_table.hpp"
#include "desktop/model/traffic_ring.hpp"
#include "desktop/net/lan_address.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/storage/cert_pins.hpp"
#include "desktop/storage/store.hpp"
#include "desktop/storage/usage_store.hpp"

namespace commands {
namespace {

constexpr std::string_view kPinsReset =
    "Сохранённые сертификаты серверов сброшены: при следующем подключении запомнятся заново";

// The usage state under its lock, loaded first when this run has not loaded it yet. A poisoned
// lock is used as it is: the state is plain numbers.
auto loaded_usage(const state::Context& ctx) {
  // The state is used without a check, so callers test ctx.state first.
  state::AppState& app = *ctx.state;
  auto usage = app.usage.lock();
  // Stands in for the file operations when there is no store; the path is empty then too. It only
  // has to live through the load below.
  platform::PosixFileOps none;
  storage::load_usage(*usage,
                      ctx.store ? storage::store_usage_io(*ctx.store, app.data_dir, *app.runtime->clock)
                                : storage::UsageIo{.files = none, .path = std::nullopt, .clock = *app.runtime->clock});
  // Returns the held lock, so the usage stays locked until the caller's variable goes out of
  // scope.
  return usage;
}

}  // namespace

invoke::Answer get_connections(const state::Context& ctx) {
  json::Writer out;
  out.begin_array();
  if (ctx.state)
    for (const auto& row : connection_table::rows_newest_first(ctx.state->connection_table))
      connection_table::write_connection_row(out, row);
  out.end_array();
  return out.take();
}

invoke::Answer clear_connections(const state::Context& ctx) {
  if (ctx.state) connection_table::clear_rows(ctx.state->connection_table);
  return "null";
}

invoke::Answer traffic_history(const state::Context& ctx, std::optional<std::uint64_t> since) {
  json::Writer out;
  out.begin_array();
  if (ctx.state)
    for (const auto& sample : traffic_ring::samples_since(ctx.state->traffic_history, since))
      traffic_ring::write_traffic_sample(out, sample);
  out.end_array();
  return out.take();
}

invoke::Answer traffic_usage(const state::Context& ctx) {
  if (!ctx.state) return storage::write_usage({});
  storage::UsageHours hours;
  {
    // The inner block limits the lock to pruning and copying; the JSON is written from the copy
    // after it is released.
    auto usage = loaded_usage(ctx);
    storage::prune_usage_hours(usage->hours, ctx.state->runtime->clock->now_ms());
    hours = usage->hours;
  }
  return storage::write_usage(hours);
}

invoke::Answer clear_traffic_usage(const state::Context& ctx) {
  if (!ctx.state) return "null";
  {
    // Loading before clearing matters: otherwise the first load of this run could still come later
    // and bring the old hours back from a file that could not be deleted.
    auto usage = loaded_usage(ctx);
    usage->hours.clear();
    // The emptied hours are not left marked as unsaved, as the file is removed below.
    usage->dirty = false;
  }
  if (ctx.store)
    if (const auto path = storage::usage_path(ctx.state->data_dir)) (void)ctx.store->files().remove_file(*path);
  return "null";
}

invoke::Answer lan_address(const state::Context& ctx) {
  // Without the seams on the handle no lookup is made and the answer is null.
  const auto seams = ctx.managed<net::LanSeams>();
  return optional_string_answer(seams ? net::lan_address(*seams) : std::nullopt);
}

invoke::Answer reset_cert_pins(const state::Context& ctx) {
  if (!ctx.state || !ctx.store)
    return std::unexpected(
        serialize_command_error(command_error::error_with_message(command_error::Code::internal, "no data folder")));
  state::AppState& app = *ctx.state;
  {
    // Held across both the file and the cache, so that others taking this lock do not see one
    // reset without the other. The file goes first: a failed save returns before the cache is
    // touched.
    auto turn = app.pin_file.lock();
    auto saved = storage::save_pins(*ctx.store, app.data_dir / "cert-pins.json", {});
    if (!saved)
      return std::unexpected(serialize_command_error(
          command_error::error_with_message(command_error::Code::internal, std::move(saved).error().message)));
    *app.cert_pins.write() = storage::clone_pin_map({});
  }
  state::log_app_line(*app.runtime, kPinsReset);
  return "null";
}

}  // namespace commands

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
auto loaded_usage(const Context& ctx) {
  state::AppState& app = *ctx.state;
  auto usage = app.usage.lock();
  std::optional<std::filesystem::path> path;
  if (ctx.store) path = engine::usage_path(app.data_dir);
  platform::PosixFileOps none;
  engine::load_usage(*usage, ctx.store ? ctx.store->files() : none, path, *app.runtime->clock);
  return usage;
}

}  // namespace

Answer get_connections(const Context& ctx) {
  json::Writer out;
  out.begin_array();
  if (ctx.state)
    for (const auto& row : connections::rows_newest_first(ctx.state->connection_table))
      connections::write_connection_row(out, row);
  out.end_array();
  return out.take();
}

Answer clear_connections(const Context& ctx) {
  if (ctx.state) connections::clear_rows(ctx.state->connection_table);
  return "null";
}

Answer traffic_history(const Context& ctx, std::optional<std::uint64_t> since) {
  json::Writer out;
  out.begin_array();
  if (ctx.state)
    for (const auto& sample : state::samples_since(ctx.state->traffic_history, since))
      state::write_traffic_sample(out, sample);
  out.end_array();
  return out.take();
}

Answer traffic_usage(const Context& ctx) {
  if (!ctx.state) return engine::write_usage({});
  engine::UsageHours hours;
  {
    auto usage = loaded_usage(ctx);
    engine::prune_usage_hours(usage->hours, ctx.state->runtime->clock->now_ms());
    hours = usage->hours;
  }
  return engine::write_usage(hours);
}

Answer clear_traffic_usage(const Context& ctx) {
  if (!ctx.state) return "null";
  {
    auto usage = loaded_usage(ctx);
    usage->hours.clear();
    usage->dirty = false;
  }
  if (ctx.store)
    if (const auto path = engine::usage_path(ctx.state->data_dir)) (void)ctx.store->files().remove_file(*path);
  return "null";
}

Answer lan_address(const Context& ctx) {
  const auto handle = ctx.handles ? ctx.handles->get() : nullptr;
  const auto seams = handle ? handle->managed<lib::LanSeams>() : nullptr;
  return optional_string_answer(seams ? lib::lan_address(*seams) : std::nullopt);
}

Answer reset_cert_pins(const Context& ctx) {
  if (!ctx.state || !ctx.store)
    return std::unexpected(serialize_command_error(error_with_message("internal", "no data folder")));
  state::AppState& app = *ctx.state;
  {
    auto turn = app.pin_file.lock();
    auto saved = certpin::save_pins(*ctx.store, app.data_dir / "cert-pins.json", {});
    if (!saved) return std::unexpected(serialize_command_error(error_with_message("internal", std::move(saved).error())));
    *app.cert_pins.write() = certpin::clone_pin_map({});
  }
  state::log_app_line(*app.runtime, kPinsReset);
  return "null";
}

}  // namespace commands

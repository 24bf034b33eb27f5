/*
 * Gathers what belongs to the program itself, hands it to a process scan on the blocking pool and
 * writes the outcome as JSON. Detection and resolution share one path: conflict_context first
 * collects the process ids and the proxy text to ignore, then the job runs on what it captured,
 * and the coroutine serializes the result once it resumes. Listing the apps needs only the
 * registered processes and skips the gathering.
 */
#include "desktop/commands/conflict_commands.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/json/json.hpp"
#include "desktop/engine/core_exit.hpp"
#include "desktop/engine/probe_runner.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/measurements/app_list.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"

namespace commands {
namespace {

constexpr std::string_view kEmptyReport = R"({"processes":[],"foreignProxy":null})";
constexpr std::string_view kEmptyResolution = R"({"killed":[],"failed":[],"proxyDisabled":false})";

std::string cores_text(const state::AppState& state) { return state.cores_dir.string(); }

}  // namespace

boost::asio::awaitable<measurements::ConflictContext> conflict_context(state::AppState& state) {
  auto accessing = engine::proxy_access(state);
  const std::optional<engine::ProxyAccess> access = co_await std::move(accessing);
  measurements::ConflictContext context;
  // The assignment replaces the whole list, so it has to come before the temporary engines' ids
  // are appended: with access->pids of 10 and 11 and a temporary engine 20, the list ends as 10,
  // 11, 20.
  if (access) context.ignored_pids = access->pids;
  for (const auto pid : engine::temp_engine_pids(state)) context.ignored_pids.push_back(pid);
  if (access && access->systemProxyPort != 0) context.own_proxy = fmt::format("127.0.0.1:{}", access->systemProxyPort);
  co_return context;
}

std::shared_ptr<const measurements::MachineProcesses> machine_processes(const state::Context& ctx) {
  return ctx.managed<measurements::MachineProcesses>();
}

runtime::Task<invoke::Answer> detect_conflicts(state::Context ctx) {
  const auto machine = machine_processes(ctx);
  if (!ctx.state || !ctx.state->system_proxy || !machine) co_return std::string(kEmptyReport);
  auto gathering = conflict_context(*ctx.state);
  measurements::ConflictContext context = co_await std::move(gathering);
  // The job runs on another thread, so it captures the processes pointer by value, takes over the
  // context and holds the cores folder as a string instead of reaching back into ctx.
  auto job = runtime::run_blocking(*ctx.runtime, [machine, host = ctx.state->system_proxy, context = std::move(context),
                                                  cores = cores_text(*ctx.state)] {
    return measurements::scan_conflicts(*machine, *host->registry, context, cores);
  });
  auto scanned = co_await std::move(job);
  if (!scanned) co_return std::string(kEmptyReport);
  json::Writer out;
  measurements::write_conflict_report(out, *scanned);
  co_return out.take();
}

runtime::Task<invoke::Answer> resolve_conflicts(state::Context ctx, std::vector<std::uint32_t> kill,
                                                bool disable_proxy) {
  const auto machine = machine_processes(ctx);
  if (!ctx.state || !ctx.state->system_proxy || !machine) co_return std::string(kEmptyResolution);
  auto gathering = conflict_context(*ctx.state);
  measurements::ConflictContext context = co_await std::move(gathering);
  auto job =
      runtime::run_blocking(*ctx.runtime, [machine, host = ctx.state->system_proxy, context = std::move(context),
                                           cores = cores_text(*ctx.state), kill = std::move(kill), disable_proxy] {
        return measurements::resolve_conflicts(*machine, *host->wininet, context, cores, kill, disable_proxy);
      });
  auto resolved = co_await std::move(job);
  if (!resolved) co_return std::string(kEmptyResolution);
  // Runs once the job is done, back in the coroutine; a failed job has already returned above and
  // logs nothing.
  for (const auto& name : resolved->killed)
    state::append_log_line(*ctx.state->runtime, "app", fmt::format("Завершён конфликтующий процесс {}", name));
  json::Writer out;
  measurements::write_conflict_resolution(out, *resolved);
  co_return out.take();
}

runtime::Task<invoke::Answer> list_apps(state::Context ctx) {
  const auto machine = machine_processes(ctx);
  if (!machine) co_return std::string("[]");
  auto job = runtime::run_blocking(*ctx.runtime, [machine] { return measurements::list_apps_task(*machine); });
  auto listed = co_await std::move(job);
  json::Writer out;
  // A failed job is passed on as an empty span, so the same writer produces the answer in both
  // cases.
  measurements::write_app_entries(
      out, listed ? std::span<const measurements::AppEntry>(*listed) : std::span<const measurements::AppEntry>());
  co_return out.take();
}

}  // namespace commands

/*
 * Carries a pending update from download to restart. `install_update` turns the command context
 * into an `UpdaterEnv` and hands it to `install_update_with`, which takes the busy flag, then the
 * check lock, and only then reads the pending update. The download loop tries one route after
 * another until one yields a package; the connection is stopped only after that, so failed
 * downloads leave it running. Files for the next start are written before the installer runs,
 * because success leads straight to `restart`.
 */
#include "desktop/updater/update_install.hpp"

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "core/base/json/json.hpp"
#include "core/base/text.hpp"
#include "core/checks/status_feed.hpp"
#include "desktop/model/engine_control.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/window_control.hpp"
#include "desktop/updater/update_plugin.hpp"

namespace updater {
namespace {

constexpr std::string_view kWhatsNewFile = "whats-new.json";

// The `error_code` overload keeps filesystem errors from throwing; a missing file or a failed
// removal is simply passed over.
void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

command_error::CommandError empty_error(command_error::Code code) { return command_error::error_from_texts(code, ""); }

// Clears the busy flag on every way out.
struct BusyRelease {
  // Refers into the `UpdaterState` that the coroutine's own `env` keeps alive, so the flag
  // outlives this guard.
  std::atomic<bool>& busy;
  ~BusyRelease() { busy.store(false); }
};

// The connect sequence; nobody asked for it in person, so it never raises an elevation prompt.
// Its answer is nobody's.
runtime::Task<void> reconnect(std::shared_ptr<engine_control::Control> engine) {
  // The engine arrives as a `shared_ptr` by value, so the coroutine frame owns a share while this
  // runs detached from the installation that spawned it.
  auto starting = engine->start_connection(false);
  (void)co_await std::move(starting);
}

}  // namespace

// The pending route is tried first even when it is no longer among the current ones, and it is not
// repeated. With pending B and current {A, B, C} the result is {B, A, C}; with an empty current
// list it is {B}.
std::vector<Route> install_routes(const Route& pending, const std::vector<Route>& current) {
  std::vector<Route> routes{pending};
  for (const Route& route : current)
    if (route != pending) routes.push_back(route);
  return routes;
}

void emit_update_progress(lib::AppHandle& app, std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  json::Writer w;
  w.begin_object();
  w.key("downloaded");
  w.unsigned_integer(downloaded);
  w.key("total");
  // An unknown size becomes an explicit `null`, so the key is present in every event.
  if (total)
    w.unsigned_integer(*total);
  else
    w.null();
  w.end_object();
  (void)app.emit(events::kUpdateProgress, w.text());
}

runtime::Task<std::expected<void, command_error::CommandError>> install_update_with(UpdaterEnv env) {
  // Lambdas below take locals, never the parameter: g++ 12 lets a lambda in a coroutine reach the
  // caller's copy of a parameter instead of the frame's.
  const std::shared_ptr<lib::AppHandle> app = env.app;
  UpdaterServices& services = *env.services;
  if (!updater_enabled(services)) co_return std::unexpected(empty_error(command_error::Code::updater_disabled));
  // `exchange` tests and sets in one step, so of two simultaneous calls one goes on and the other
  // fails at once instead of queueing on the lock below. The guard is created only after winning;
  // otherwise the losing call would clear the winner's flag.
  if (env.updater->busy.exchange(true)) co_return std::unexpected(empty_error(command_error::Code::update_busy));
  const BusyRelease release{env.updater->busy};
  auto locking = env.updater->check_lock.lock();
  // Held until the coroutine ends, across the download and the installer. Being declared after
  // `release`, it is let go before the busy flag clears.
  const auto held = co_await std::move(locking);

  std::optional<PendingUpdate> pending;
  {
    auto slot = env.updater->pending.lock();
    // Copied out so that the slot's lock is not held during the download. A poisoned slot counts
    // as no pending update and ends in `update_none`.
    if (!slot.poisoned()) pending = *slot;
  }
  if (!pending) co_return std::unexpected(empty_error(command_error::Code::update_none));

  const auto routes = install_routes(pending->route, update_routes(services.net->engine_proxy_url()));
  state::RuntimeState& runtime_state = *env.state->runtime;
  bool signature_failed = false;
  std::string last_error;
  std::optional<std::string> package;
  std::string_view succeeded_on;
  for (const Route& route : routes) {
    // Each route starts again from zero with an unknown total, which resets what a failed earlier
    // route had reported.
    emit_update_progress(*env.app, 0, std::nullopt);
    // The lambda borrows `services` and `pending` from the coroutine frame, which is sound because
    // the frame waits for the result right below; `route` and `app` are copied.
    auto downloading = runtime::run_blocking(*env.runtime, [&services, &pending, route, app] {
      std::uint64_t downloaded = 0;
      std::uint64_t reported = 0;
      const net::ChunkSink on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        downloaded += chunk;
        // Reports after at least `kProgressStep` new bytes, or on reaching the known total. With
        // chunks of 100000 and a total of 650000, events come at 300000, 600000 and 650000.
        if (downloaded - reported >= kProgressStep || (total && downloaded == *total)) {
          reported = downloaded;
          emit_update_progress(*app, downloaded, total);
        }
      };
      return download(*services.net, *pending, route, services.public_key, on_chunk);
    });
    auto outcome = co_await std::move(downloading);
    // Two layers of failure become one: when the blocking call itself fails, its text is wrapped
    // as a download error that is not a signature failure.
    auto result = outcome ? std::move(*outcome) : std::unexpected(DownloadError{false, std::move(outcome).error()});
    if (result) {
      package = std::move(*result);
      succeeded_on = route_label(route);
      break;
    }
    // Stays set once any route fails on the signature, so `update_signature` is answered even if a
    // later route fails for another reason. The text is that of the last route tried.
    signature_failed = signature_failed || result.error().signature;
    last_error = std::move(result.error().text);
    state::append_log_line(runtime_state, "app",
                           fmt::format("Загрузка обновления {}: {}", route_label(route), last_error));
  }
  if (!package)
    co_return std::unexpected(command_error::error_with_message(
        signature_failed ? command_error::Code::update_signature : command_error::Code::update_download_failed,
        std::move(last_error)));

  state::append_log_line(runtime_state, "app",
                         fmt::format("Обновление {} скачано {}, устанавливаем", pending->version, succeeded_on));
  // Must be read before `stop_connection`, which would change the answer. A connection still being
  // set up counts as active too.
  const auto status = state::connection_status_snapshot(runtime_state).status;
  const bool active = status == connection_status::ConnectionState::connecting ||
                      status == connection_status::ConnectionState::connected;
  const auto marker = resume_marker_path(env.state->data_dir);
  // Written only for an active connection and before the stop; the content is the clock's time in
  // milliseconds as decimal text.
  if (active) write_quietly(marker, std::to_string(state::now_ms(*runtime_state.clock)));
  auto stopping = env.engine->stop_connection();
  co_await std::move(stopping);
  const auto whats_new = env.state->data_dir / kWhatsNewFile;
  // A view into `pending->notes`, so `pending` must stay unchanged until the notes are written.
  const std::string_view notes = pending->notes ? text::trim(*pending->notes) : std::string_view{};
  if (notes.empty()) {
    // Blank notes delete the file, so notes left from an earlier update are not taken for this
    // one's.
    remove_quietly(whats_new);
  } else {
    write_quietly(whats_new, status_feed::write_whats_new(
                                 {.version = pending->version, .notes = std::string(notes), .code = std::nullopt}));
  }

  // A missing installer takes the same failure path as one that reports an error, so the cleanup
  // below covers both.
  const auto installed = services.installer
                             ? install(*services.installer, *pending, *package, [app] { before_exit_hook(*app); })
                             : std::expected<void, UpdateError>(std::unexpected(UpdateError{"no installer"}));
  if (installed) {
    restart(*env.app);
    co_return std::expected<void, command_error::CommandError>{};
  }
  // No restart follows, so the marker must not remain for a later start. The window is shown again
  // because `before_exit_hook` may have hidden it.
  remove_quietly(marker);
  if (const auto window = state::try_window_control(*env.app)) window->show_main_window_async(*env.app);
  // Spawned rather than awaited: the command answers with the installer's error without waiting
  // for the connection.
  if (active) env.runtime->spawn(reconnect(env.engine));
  co_return std::unexpected(
      command_error::error_with_message(command_error::Code::update_install_failed, installed.error().text));
}

}  // namespace updater

namespace updater {

runtime::Task<invoke::Answer> install_update(state::Context ctx) {
  const auto env = updater::updater_env(ctx);
  if (!env)
    co_return std::unexpected(
        serialize_command_error(command_error::error_from_texts(command_error::Code::updater_disabled, "")));
  auto installing = updater::install_update_with(*env);
  auto result = co_await std::move(installing);
  if (!result) co_return std::unexpected(serialize_command_error(result.error()));
  // The answer is JSON text, so this is the literal `null`, not an empty answer.
  co_return "null";
}

}  // namespace updater

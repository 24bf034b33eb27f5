/*
 * Finds an update whose manifest is signed and passes it on as pending. For each network route,
 * check_for_update probes the built-in addresses, orders the candidates, fetches their manifests
 * in parallel and keeps the highest version that passes test_manifest. The plugin then checks that
 * address again, and its manifest must equal the verified one before notify_update_available
 * publishes the result. A lock in UpdaterState keeps checks from overlapping, and its notices stop
 * background passes from repeating log lines. periodic_update_check runs quiet passes;
 * check_update answers a direct request.
 */
#include "desktop/updater/update_check.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <chrono>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/json/reader.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/checks/manifest.hpp"
#include "core/checks/status_feed.hpp"
#include "core/import/subscription/json_equal.hpp"
#include "desktop/model/app_info.hpp"
#include "desktop/runtime/parallel_jobs.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/notify.hpp"
#include "desktop/state/window_control.hpp"
#include "desktop/updater/update_plugin.hpp"
#include "platform/shell/window.hpp"

namespace updater {
namespace {

using namespace std::chrono_literals;

// A manifest must carry exactly this text in "app", so one correctly signed for another program is
// still refused.
constexpr std::string_view kAppId = "com.q58game.vpn";
constexpr std::size_t kMaxCandidates = 6;
constexpr auto kFirstPassDelay = 45s;
constexpr auto kPassInterval = 300s;
// Six hours in milliseconds: the gap between background passes that also ask the provider's
// address.
constexpr std::int64_t kProviderIntervalMs = 21600 * 1000;

// A missing file and a blank one both give none, and trimming lets a value with a trailing newline
// compare equal to the bare version.
std::optional<std::string> read_trimmed(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string content = text.str();
  const auto trimmed = text::trim(content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Replaces the whole file; failures are ignored.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The host's text before its first dot; empty without a host.
std::string url_label(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || !parsed->host) return {};
  const std::string& host = *parsed->host;
  // A host a.b.c gives "a". Without a dot, find returns npos and substr keeps the whole host.
  return host.substr(0, host.find('.'));
}

std::string host_or_question_mark(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || !parsed->host || parsed->host->empty()) return "?";
  return *parsed->host;
}

std::optional<std::string> provider_manifest_url(const state::AppState& state) {
  const auto profile = state.profile.read();
  // A poisoned profile counts as having no provider address, so the check goes on with the
  // built-in ones.
  if (profile.poisoned()) return std::nullopt;
  return profile->meta.tarvel.updateManifest;
}

// The trimmed text as a normalised https URL with a host; none otherwise.
std::optional<std::string> candidate_text(std::string_view text) {
  // Normalising matters for candidate_list: two spellings of one address become the same text and
  // are fetched once.
  const auto parsed = url::parse(text::trim(text));
  if (!parsed || parsed->scheme != "https" || !parsed->host || parsed->host->empty()) return std::nullopt;
  return url::serialize(*parsed);
}

// Each built-in address ends up in exactly one of the two lists.
struct Probed {
  std::vector<std::string> answered;    // fastest first
  std::vector<std::string> unanswered;  // in built-in order
};

runtime::Task<Probed> probe_builtin_urls(const UpdaterEnv& env, const Route& route, bool quiet) {
  // Lambdas take locals only: g++ 12 lets a lambda in a coroutine reach the caller's copy of a
  // parameter instead of the frame's.
  const std::shared_ptr<UpdaterServices> services = env.services;
  const Route way = route;
  // A reference into the services, valid across the await below because the local `services` keeps
  // them alive.
  const auto& urls = services->builtin_urls;
  std::vector<std::function<net::ProbeResult()>> jobs;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // Each job owns copies of all it uses, as it runs outside this coroutine.
    jobs.emplace_back([net = services->net, url = urls[i], route = way, i] { return net->probe(url, route, i); });
  }
  auto collecting = runtime::run_all_blocking(*env.runtime, std::move(jobs));
  const auto results = co_await std::move(collecting);

  std::vector<std::string> values;
  std::vector<std::string> texts;
  std::vector<std::pair<std::uint32_t, std::size_t>> answered;
  Probed probed;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string label = url_label(urls[i]);
    // A job that failed and a probe without a time both count as no answer. results[i] belongs to
    // urls[i].
    const std::optional<std::uint32_t> ms = results[i] ? results[i]->elapsed_ms : std::nullopt;
    // The compared value leaves the milliseconds out, so a quiet pass logs again when an address
    // starts or stops answering, not when its timing shifts.
    values.push_back(label + ":" + (ms ? "true" : "false"));
    if (ms) {
      texts.push_back(fmt::format("{} {} мс", label, *ms));
      answered.emplace_back(*ms, i);
    } else {
      texts.push_back(fmt::format("{} нет ответа", label));
      probed.unanswered.push_back(urls[i]);
    }
  }
  // By time, then by built-in order.
  std::ranges::sort(answered);
  // With 40 ms for address 2, 25 ms for address 0 and 40 ms for address 1, the order is 0, 1, 2.
  for (const auto& [ms, i] : answered) probed.answered.push_back(urls[i]);

  const std::string_view label = route_label(route);
  set_notice(*env.updater, *env.state->runtime, quiet, fmt::format("cdn {}", label), join(values, ","),
             fmt::format("CDN обновлений {}: {}", label, join(texts, ", ")));
  co_return probed;
}

// Puts the addresses in order of preference: answering ones by speed, then the provider's, then
// the silent ones, which may still deliver a manifest. The order matters later, as the earlier of
// two equal versions wins.
std::vector<std::string> candidate_list(const Probed& probed, const std::optional<std::string>& provider,
                                        bool cdn_only) {
  std::vector<std::string> list;
  if (cdn_only) {
    // Built-in addresses alone are taken as they stand, without normalising, removal of duplicates
    // or a limit.
    list = probed.answered;
    list.insert(list.end(), probed.unanswered.begin(), probed.unanswered.end());
  } else {
    const auto add = [&list](std::string_view text) {
      auto normalised = candidate_text(text);
      if (normalised && std::ranges::find(list, *normalised) == list.end()) list.push_back(std::move(*normalised));
    };
    for (const auto& u : probed.answered) add(u);
    if (provider) add(*provider);
    for (const auto& u : probed.unanswered) add(u);

    std::optional<std::string> pinned;
    if (provider) {
      auto text = candidate_text(*provider);
      // Looked up in its normalised form, the form the list holds.
      if (text && std::ranges::find(list, *text) != list.end()) pinned = std::move(text);
    }
    if (list.size() > kMaxCandidates) {
      // One of the six places is reserved for the provider's address. With seven answering
      // addresses and a provider, the first five and the provider stay; without a provider the
      // first six stay.
      const std::size_t others_kept = pinned ? kMaxCandidates - 1 : kMaxCandidates;
      std::vector<std::string> cut;
      std::size_t others = 0;
      for (auto& entry : list) {
        if (pinned && entry == *pinned) {
          cut.push_back(std::move(entry));
        } else if (others < others_kept) {
          ++others;
          cut.push_back(std::move(entry));
        }
      }
      list = std::move(cut);
    }
  }
  std::erase_if(list, [](const std::string& entry) { return !url::parse(entry).has_value(); });
  return list;
}

// `version` has no leading "v"; `manifest` is the whole verified document, kept for comparison
// with what the plugin fetches later.
struct Accepted {
  std::string version;
  json::Value manifest;
};

// The first failing test's reason, or the accepted manifest.
std::expected<Accepted, UpdateError> test_manifest(const UpdaterEnv& env, const net::SignedManifest& fetched,
                                                   const std::optional<std::string>& floor) {
  // The signature is checked first, over the fetched text itself, so nothing in an unverified
  // manifest is parsed or acted on.
  const auto verified =
      verify_signed(minisign_of(*env.services->net), env.services->public_key, fetched.signature, fetched.manifest);
  if (!verified) {
    switch (verified.error()) {
      case MinisignFailure::bad_key: return std::unexpected(UpdateError{"bad_pubkey"});
      case MinisignFailure::bad_signature: return std::unexpected(UpdateError{"bad_signature"});
      case MinisignFailure::mismatch: break;
    }
    return std::unexpected(UpdateError{"signature_mismatch"});
  }
  auto value = json::parse_value(fetched.manifest);
  if (!value) return std::unexpected(UpdateError{"not_json"});
  if (!value->is_object() || !value->contains("app")) return std::unexpected(UpdateError{"no_app"});
  const auto& app = (*value)["app"];
  if (!app.is_string() || app.get_ref<const std::string&>() != kAppId) return std::unexpected(UpdateError{"other_app"});
  const auto version = value->find("version");
  if (version == value->end() || !version->is_string()) return std::unexpected(UpdateError{"no_version"});
  // "v1.2.3" and "1.2.3" are stored alike, so later comparisons and marker files see one form.
  std::string version_text(manifest::without_leading_v(version->get_ref<const std::string&>()));
  if (!manifest::parse_version(version_text)) return std::unexpected(UpdateError{"bad_version"});
  const auto expires = value->find("expires");
  if (expires == value->end() || !expires->is_string()) return std::unexpected(UpdateError{"no_expires"});
  const auto expires_ms = status_feed::parse_iso_utc(expires->get_ref<const std::string&>());
  if (!expires_ms) return std::unexpected(UpdateError{"bad_expires"});
  const auto now = static_cast<std::int64_t>(state::now_ms(*env.state->runtime->clock));
  // A manifest expiring at this very millisecond still passes.
  if (*expires_ms < now) return std::unexpected(UpdateError{"expired"});
  // Refuses a correctly signed but older manifest once a newer version has been accepted. A
  // version equal to the floor passes, or the current release would be refused on the next check.
  if (floor && manifest::compare_versions(version_text, *floor) < 0) return std::unexpected(UpdateError{"rollback"});
  return Accepted{std::move(version_text), std::move(*value)};
}

// Takes the services by value, so the sleeper stays alive until the wait ends.
runtime::Task<void> wait_for(std::shared_ptr<UpdaterServices> services, std::chrono::milliseconds delay) {
  auto waiting = services->sleeper->sleep(delay);
  co_await std::move(waiting);
}

}  // namespace

// An empty route means a direct connection; a set one goes through the tunnel.
std::string_view route_label(const Route& route) { return route ? kRouteTunnel : kRouteDirect; }

// Gives an environment only when the app, state, runtime, updater state and services are all
// there, so check_for_update can use them untested. The engine may be absent.
std::optional<UpdaterEnv> updater_env(const state::Context& ctx) {
  auto app = ctx.handles ? ctx.handles->get() : nullptr;
  if (!app || !ctx.state || !ctx.runtime) return std::nullopt;
  UpdaterEnv env{.app = app,
                 .state = ctx.state,
                 .runtime = ctx.runtime,
                 .updater = app->managed<UpdaterState>(),
                 .services = app->managed<UpdaterServices>(),
                 .engine = ctx.engine};
  if (!env.updater || !env.services) return std::nullopt;
  return env;
}

// A blank public key switches updating off, since no manifest could be verified.
bool updater_enabled(const UpdaterServices& services) { return !text::trim(services.public_key).empty(); }

// Remembers the last value under each key. A quiet caller logs only when that value is new or
// changed, while a direct request logs every time. With poisoned notices nothing is stored and the
// line is logged. The inner block releases the lock before the log is written.
void set_notice(UpdaterState& updater, state::RuntimeState& runtime, bool quiet, const std::string& key,
                std::string value, std::string text) {
  bool log = true;
  {
    auto notices = updater.notices.lock();
    if (!notices.poisoned()) {
      const auto held = notices->find(key);
      log = !quiet || held == notices->end() || held->second != value;
      (*notices)[key] = std::move(value);
    }
  }
  if (log) state::append_log_line(runtime, "app", std::move(text));
}

// Forgetting the value makes the same problem count as new, so it is logged again if it returns
// after a good pass.
void clear_notice(UpdaterState& updater, const std::string& key) {
  auto notices = updater.notices.lock();
  notices->erase(key);
}

std::filesystem::path update_floor_path(const std::filesystem::path& data_dir) { return data_dir / "update-floor"; }

std::optional<std::string> read_update_floor(const std::filesystem::path& data_dir) {
  return read_trimmed(update_floor_path(data_dir));
}

// Publishes the result of a check, including "no update": the event then carries null and any
// earlier pending update is replaced by none. The notification and the sound each have a marker
// file holding the last version announced, so repeated passes, even after a restart, do not
// announce it again.
std::optional<UpdateInfo> notify_update_available(const UpdaterEnv& env, std::optional<PendingUpdate> update,
                                                  bool quiet) {
  std::optional<UpdateInfo> info;
  if (update) {
    // Taken before `update` is moved into the shared state at the end.
    info = update_info(*update);
    set_notice(*env.updater, *env.state->runtime, quiet, "available", info->version,
               fmt::format("Доступно обновление {} ({})", info->version, route_label(update->route)));
    const auto settings = state::settings_snapshot(*env.state);
    const auto& data_dir = env.state->data_dir;
    // The marker is written only inside this branch, so a version found while the window is
    // visible can still be announced by a later pass with the window hidden.
    if (settings.notifications.update && !env.state->runtime->window_visible.load()) {
      const auto notified = data_dir / "update-notified";
      if (read_trimmed(notified) != info->version) {
        write_quietly(notified, info->version);
        std::string body =
            settings.language == "en"
                ? fmt::format("Version {} is available. Open {} to update.", info->version, app_info::kProductName)
                : fmt::format("Вышла версия {}. Откройте {}, чтобы обновиться.", info->version, app_info::kProductName);
        env.services->system->show_notification(std::move(body));
      }
    }
    const auto sounded = data_dir / "update-sounded";
    // Independent of the window and of the notification setting. A missing marker reads as none,
    // which differs from any version, so the sound plays.
    if (read_trimmed(sounded) != info->version) {
      write_quietly(sounded, info->version);
      env.services->system->play_event_sound(kUpdateSound);
    }
  }
  (void)env.app->emit(events::kUpdateAvailable, info ? serialize_update_info(*info) : "null");
  {
    auto pending = env.updater->pending.lock();
    if (!pending.poisoned()) *pending = std::move(update);
  }
  return info;
}

// Runs through the plugin's before_exit hook. Each step is skipped when its object no longer
// exists.
void before_exit_hook(lib::AppHandle& app) {
  if (const auto window = state::try_window_control(app)) window->hide_main_window_async(app);
  if (const auto state = state::try_app_state(app)) remove_boot_pending(state->data_dir / "run");
}

// Tries the routes in turn and stops at the first with a definite answer: an update, or a verified
// manifest that is not newer. Missing manifests, a failed plugin check or a changed manifest move
// on to the next route. With `cdn_only` the provider's address is left out; `quiet` limits
// repeated log lines.
runtime::Task<CheckResult> check_for_update(UpdaterEnv env, bool cdn_only, bool quiet) {
  if (!updater_enabled(*env.services))
    co_return std::unexpected(command_error::error_from_texts(command_error::Code::updater_disabled, ""));
  auto locking = env.updater->check_lock.lock();
  // Held until the coroutine returns, so a requested check waits for a background one instead of
  // mixing its floor, notices and pending update with it.
  const auto held = co_await std::move(locking);

  // Lambdas below take these locals, never the parameter (see probe_builtin_urls).
  const std::shared_ptr<lib::AppHandle> app = env.app;
  UpdaterServices& services = *env.services;
  state::AppState& app_state = *env.state;
  std::string last_failure;
  const auto routes = update_routes(services.net->engine_proxy_url());
  for (const Route& route : routes) {
    const std::string_view label = route_label(route);
    const auto provider = provider_manifest_url(app_state);
    auto probing = probe_builtin_urls(env, route, quiet);
    const Probed probed = co_await std::move(probing);
    const auto candidates = candidate_list(probed, provider, cdn_only);

    const auto floor = read_update_floor(app_state.data_dir);
    std::vector<std::function<net::SignedFetchResult()>> jobs;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // Only the fetched address has its placeholders filled in; candidates[i] keeps them and is
      // what the plugin later receives.
      jobs.emplace_back([net = services.net, url = replace_placeholders(candidates[i], services.running_version), route,
                         i] { return net->signed_fetch(url, route, i); });
    }
    auto fetching = runtime::run_all_blocking(*env.runtime, std::move(jobs));
    const auto fetched = co_await std::move(fetching);

    std::vector<std::string> rejections;
    std::optional<std::size_t> chosen;
    std::vector<std::optional<Accepted>> accepted(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      // Stays as the reason when the job itself gave no result.
      std::string reason = "no_answer";
      if (fetched[i]) {
        if (!fetched[i]->body) {
          reason = fetched[i]->body.error().text();
        } else if (auto tested = test_manifest(env, *fetched[i]->body, floor)) {
          accepted[i] = std::move(*tested);
          // Strictly greater, so a tie keeps the earlier candidate: for 1.4.0, 1.5.0, 1.5.0 the
          // second is chosen.
          if (!chosen || manifest::compare_versions(accepted[i]->version, accepted[*chosen]->version) > 0) chosen = i;
          continue;
        } else {
          reason = std::move(tested).error().text;
        }
      }
      rejections.push_back(fmt::format("{} — {}", host_or_question_mark(candidates[i]), reason));
    }

    const std::string rejected = join(rejections, ", ");
    if (!chosen) {
      set_notice(*env.updater, *app_state.runtime, quiet, fmt::format("none {}", label), rejected,
                 fmt::format("Нет проверенного манифеста обновления {}: {}", label, rejected));
      last_failure = "no_signed_manifest";
      continue;
    }
    // This route has a verified manifest again, so a later failure is worth a new log line.
    clear_notice(*env.updater, fmt::format("none {}", label));
    if (rejections.empty()) {
      clear_notice(*env.updater, fmt::format("rejected {}", label));
    } else {
      set_notice(*env.updater, *app_state.runtime, quiet, fmt::format("rejected {}", label), rejected,
                 fmt::format("Манифесты обновления отвергнуты {}: {}", label, rejected));
    }
    const Accepted& choice = *accepted[*chosen];
    const auto floor_now = read_update_floor(app_state.data_dir);
    // The floor only ever rises here: with 1.5.0 stored, accepting 1.5.0 writes nothing and 1.6.0
    // replaces it. It is raised even if the update is never installed.
    if (!floor_now || manifest::compare_versions(choice.version, *floor_now) > 0)
      write_quietly(update_floor_path(app_state.data_dir), choice.version);

    // A verified manifest that is not newer settles the check, so the other routes are not asked.
    // Passing none also clears an update left pending by an earlier pass.
    if (manifest::compare_versions(choice.version, services.running_version) <= 0) {
      clear_notice(*env.updater, "check failed");
      notify_update_available(env, std::nullopt, quiet);
      co_return std::optional<UpdateInfo>{};
    }

    auto configured = configure(PluginConfig{.endpoint = candidates[*chosen],
                                             .proxy = route,
                                             .timeout = 15s,
                                             .client_hook = client_config_hook,
                                             .before_exit = [app] { before_exit_hook(*app); },
                                             .comparator = verified_version_comparator(choice.version)},
                                services.running_version, services.public_key);
    // Ends the whole check instead of trying the next route.
    if (!configured)
      co_return std::unexpected(command_error::error_with_message(command_error::Code::update_check_failed,
                                                                  std::move(configured).error().text));
    auto checking = runtime::run_blocking(
        *env.runtime, [net = services.net, updater = std::move(*configured)] { return check(*net, updater); });
    auto outcome = co_await std::move(checking);
    // Folds a job that could not run and a check that failed into one error, so both take the path
    // below.
    std::expected<std::optional<FoundUpdate>, UpdateError> found =
        outcome ? std::move(*outcome) : std::unexpected(UpdateError{std::move(outcome).error()});
    if (!found) {
      set_notice(*env.updater, *app_state.runtime, quiet, "check failed", found.error().text,
                 fmt::format("Проверка обновлений {}: {}", label, found.error().text));
      last_failure = std::move(found).error().text;
      continue;
    }
    // The plugin fetched the manifest itself, so its copy may differ from the verified one.
    // Anything but an equal document is refused, which ties the installer address and signature to
    // what was checked.
    if (*found && !subscription::json_values_equal((*found)->raw_manifest, choice.manifest)) {
      set_notice(*env.updater, *app_state.runtime, quiet, "check failed", "manifest_changed",
                 fmt::format("Проверка обновлений {}: манифест изменился после проверки", label));
      last_failure = "manifest_changed";
      continue;
    }
    clear_notice(*env.updater, "check failed");
    // Stays empty when the plugin finds nothing, and is then published as "no update".
    std::optional<PendingUpdate> pending;
    if (*found) {
      FoundUpdate& update = **found;
      pending = PendingUpdate{.version = std::move(update.version),
                              .notes = std::move(update.notes),
                              .raw_manifest = std::move(update.raw_manifest),
                              .installer_url = std::move(update.installer_url),
                              .installer_signature = std::move(update.installer_signature),
                              .route = route};
    }
    co_return notify_update_available(env, std::move(pending), quiet);
  }
  // Reached when no route settled the check; the text is the failure of the last route tried.
  co_return std::unexpected(
      command_error::error_with_message(command_error::Code::update_check_failed, std::move(last_failure)));
}

// Background loop, ended by the exiting flag, which is read only between waits. Results are
// dropped here, as check_for_update has already published and logged them.
runtime::Task<void> periodic_update_check(UpdaterEnv env) {
  if (!env.app || !env.state || !env.updater || !env.services) co_return;
  auto first = wait_for(env.services, kFirstPassDelay);
  co_await std::move(first);
  const platform::Clock& clock = *env.state->runtime->clock;
  std::optional<std::int64_t> last_due_end;
  while (!env.state->exiting.load()) {
    // A pass held back leaves last_due_end alone, so a full check that was due stays due.
    if (!state::notifications_held_back(*env.app)) {
      // The first pass is a full one; after it, passes five minutes apart use only built-in
      // addresses until 21,600,000 ms have gone by.
      const bool due = !last_due_end || clock.monotonic_ms() - *last_due_end >= kProviderIntervalMs;
      auto checking = check_for_update(env, !due, true);
      (void)co_await std::move(checking);
      // Measured from the end of the check and set even if it failed, so a failing provider is not
      // asked again every five minutes.
      if (due) last_due_end = clock.monotonic_ms();
    }
    auto next = wait_for(env.services, kPassInterval);
    co_await std::move(next);
  }
}

}  // namespace updater

namespace updater {

// Answers a direct request with a full, non-quiet check: the update as JSON, "null" when there is
// none, or a serialised error.
runtime::Task<invoke::Answer> check_update(state::Context ctx) {
  const auto env = updater::updater_env(ctx);
  if (!env || !updater::updater_enabled(*env->services))
    co_return std::unexpected(
        serialize_command_error(command_error::error_from_texts(command_error::Code::updater_disabled, "")));
  auto checking = updater::check_for_update(*env, false, false);
  auto result = co_await std::move(checking);
  if (!result) co_return std::unexpected(serialize_command_error(result.error()));
  if (!*result) co_return "null";
  co_return updater::serialize_update_info(**result);
}

}  // namespace updater

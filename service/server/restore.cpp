/*
 * Gives the user the internet back by hand: it takes the desktop program's system proxy down,
 * removes the kill switch's leftovers and tells the outcome in one message box. A plain run
 * restores the proxy itself, since the marker lies in that user's folder, and starts an elevated
 * run for the rest unless it has administrator rights already. The elevated run goes straight to
 * remove_service_leftovers, shows no box and is judged by its exit code. Both outcomes travel as
 * values to restore_message, so a failed proxy step does not keep the kill switch step from
 * running.
 */
#include "service/server/restore.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/base/json/reader.hpp"
#include "core/model/proxy_marker.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/ui_language.hpp"
#include "service/base/service_info.hpp"
#include "service/control/kill_switch_file.hpp"
#include "service/state/dns_trace_session.hpp"

namespace svc_server {
namespace {

// The marker lies in the user's folder: a record written as an array is refused, as the desktop
// program's own reader refuses it.
json::Status expect_object(json::Reader in, std::string_view name) {
  if (in.kind() == json::Kind::object) return {};
  return std::unexpected(in.invalid_type("struct " + std::string(name)));
}

json::Result<Snapshot> read_snapshot(json::Reader in) {
  if (auto ok = expect_object(in, "Snapshot"); !ok) return std::unexpected(ok.error());
  Snapshot s;
  // Only the flags must be there; a snapshot without them makes the whole marker unreadable.
  auto done = in.read_struct("Snapshot", {
                                             json::required("flags", s.flags),
                                             json::optional("server", s.server),
                                             json::optional("bypass", s.bypass),
                                             json::optional("autoconfigUrl", s.autoconfigUrl),
                                         });
  if (!done) return std::unexpected(std::move(done).error());
  return s;
}

json::Result<Marker> read_marker_value(json::Reader in) {
  if (auto ok = expect_object(in, "Marker"); !ok) return std::unexpected(ok.error());
  Marker m;
  // A marker without `previous` is still valid, and restore_options has its own answer for it. A
  // `previous` that is present but malformed fails the marker.
  auto done = in.read_struct(
      "Marker", {
                    json::required("server", m.server),
                    json::optional("previous", m.previous,
                                   [](json::Reader v) { return v.read_optional(read_snapshot); }),
                });
  if (!done) return std::unexpected(std::move(done).error());
  return m;
}

// The text after the step is the same for every failure; the system's own error code is not passed
// on.
std::string scm_failure(std::string_view step) { return fmt::format("{}: {}", step, kWinapiError); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` cannot loop for
  // ever: a match at 10 replaced by 3 characters continues at 13. `from` must not be empty, as
  // that matches everywhere.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::optional<Marker> read_marker(std::string_view text) {
  auto marker = json::read(text, read_marker_value);
  // Every reading error counts as no marker, and restore_system_proxy then leaves the proxy as it
  // is.
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::vector<platform::PerConnOption> restore_options(const Marker& marker) {
  // With no earlier state known, only the flags are set; the server, bypass and autoconfig values
  // are not written.
  if (!marker.previous) return {{platform::kPerConnFlags, platform::kProxyTypeDirect}};
  // All four options go out, also the strings the snapshot lacks. Saved flags of 2, a proxy
  // without direct, are written as 2 | 1 = 3.
  const Snapshot& p = *marker.previous;
  // Direct stays allowed whatever the user had, as Windows keeps it for a proxy set in its dialog.
  return {
      {platform::kPerConnFlags, p.flags | platform::kProxyTypeDirect},
      {platform::kPerConnProxyServer, p.server},
      {platform::kPerConnProxyBypass, p.bypass},
      {platform::kPerConnAutoconfigUrl, p.autoconfigUrl},
  };
}

std::filesystem::path marker_path(const std::filesystem::path& app_data) {
  return app_data / std::string(kDesktopIdentifier) / "run" / std::string(model::kProxyMarkerFile);
}

ProxyResult restore_system_proxy(const RestoreEnv& env) {
  // Without the folder, the file or a readable marker there is no proof that the proxy is the
  // desktop program's, so each of these ends as not_on with nothing changed.
  const auto app_data = env.session->app_data();
  if (!app_data) return ProxyOutcome::not_on;
  const auto path = marker_path(*app_data);
  const auto text = env.files->read_file(path);
  if (!text) return ProxyOutcome::not_on;
  const auto marker = read_marker(*text);
  if (!marker) return ProxyOutcome::not_on;
  // Only a proxy that is on and is exactly the desktop program's is taken down: the user's own
  // proxy, or one another program set since, stays.
  const auto server = platform::read_system_proxy_server(env.wininet->registry());
  // The whole text must match; a server that differs in its port alone is left in place.
  if (!server || *server != marker->server) return ProxyOutcome::not_on;

  const auto options = restore_options(*marker);
  // The marker is removed only after the options are applied, so a failure keeps it for another
  // try. A file that cannot be removed does not change the outcome.
  if (auto applied = platform::apply_wininet_proxy_options(*env.wininet, options); !applied)
    return std::unexpected(svc_base::ServiceError{platform::apply_failure_text(applied.error())});
  (void)env.files->remove_file(path);
  return ProxyOutcome::restored;
}

KillSwitchResult remove_kill_switch(const RestoreEnv& env) {
  // With administrator rights the work is done in this process, and its own error text reaches the
  // message.
  if (env.session->is_user_an_admin()) {
    if (auto removed = remove_service_leftovers(env); !removed) return std::unexpected(std::move(removed).error());
    return KillSwitchOutcome::done;
  }
  auto exe = env.verbs.tools->exe_path();
  if (!exe) return std::unexpected(std::move(exe).error());
  // The flag makes the second run call remove_service_leftovers directly. Its window is hidden, so
  // the user sees just this run's message box.
  auto started = env.shell->shell_execute_ex({.verb = "runas",
                                              .file = std::move(*exe),
                                              .parameters = fmt::format("restore {}", kElevatedFlag),
                                              .directory = "",
                                              .show = platform::kSwHide});
  // A failed call and one that yields no process both count as declined; the message then speaks
  // of missing rights.
  if (!started || !*started) return KillSwitchOutcome::declined;
  // Preset as GetExitCodeProcess's caller presets it, for a wait that cannot read the code.
  std::uint32_t code = 1;
  // Blocks until the elevated run ends. A wait that fails leaves the code at 1, so it is reported
  // like a run that exited with 1.
  const auto ended = (*started)->wait();
  if (ended) code = *ended;
  if (!ended || code != 0)
    return std::unexpected(svc_base::ServiceError{fmt::format("elevated restore exited with {}", code)});
  return KillSwitchOutcome::done;
}

// The order matters: the saved file must be gone before the service is started again. The first
// error that is reported ends the work with the earlier steps done, and a new run can repeat them.
std::expected<void, svc_base::ServiceError> remove_service_leftovers(const RestoreEnv& env) {
  auto paths = env.session->service_paths();
  if (!paths) return std::unexpected(std::move(paths).error());
  // The run folder is secured before anything in it is touched.
  if (auto trusted = svc_state::ensure_run_dir(paths->machine.drive_root, paths->run_dir, *env.verbs.clock); !trusted)
    return trusted;
  const std::string file = fmt::format("{}\\{}", paths->run_dir, svc_control::kKillSwitchFile);
  const auto native = platform::native_path(paths->machine.drive_root, file);
  // A path that cannot be turned into a native one is an error, unlike a missing file: nothing
  // would have been deleted.
  if (!native)
    return std::unexpected(svc_base::ServiceError{
        fmt::format("{}: {}", svc_control::kKillSwitchFile, platform::error_text(platform::windows_error(3)))});
  // A file that is already gone counts as deleted.
  if (auto removed = env.files->remove_file(*native); !removed)
    return std::unexpected(svc_base::ServiceError{fmt::format(
        "{}: {}", svc_control::kKillSwitchFile, platform::error_text(platform::errno_error(removed.error().value())))});

  svc_state::stop_stale_trace(*env.verbs.tracing, svc_state::kTraceSessionName);

  platform::ServiceControl& services = *env.verbs.services;
  auto manager = services.open_manager(platform::kScManagerConnect);
  if (!manager) return std::unexpected(svc_base::ServiceError{scm_failure("OpenSCManager (run elevated)")});
  // One handle carries all three rights, since the service is queried, stopped and started through
  // it.
  auto service = services.open_service(*manager, service_info::kServiceName,
                                       platform::kServiceStop | platform::kServiceStart | platform::kServiceQueryStatus);
  if (service) {
    // The stopping service closes its filter session, and the new one finds no killswitch.json.
    const auto status = services.query_status_ex(*service);
    // A service that is already stopped is not started, and one whose state cannot be read is left
    // as it is; both go on to the Hyper-V rules.
    if (status && status->state != platform::kServiceStopped) {
      // Windows refuses to start a service that is still stopping, so the start must come after
      // the wait.
      stop_service_and_wait(env.verbs, *service);
      if (!services.start_service(*service))
        return std::unexpected(svc_base::ServiceError{scm_failure("StartService")});
    }
  } else if (service.error().code != platform::kErrorServiceDoesNotExist) {
    return std::unexpected(svc_base::ServiceError{scm_failure("OpenService")});
  }

  // Also reached when the service is not installed, since the rules can outlast it.
  if (auto removed = env.verbs.tools->hyperv_rules(false); !removed)
    return std::unexpected(svc_base::ServiceError{fmt::format("Hyper-V: {}", removed.error().message)});
  return {};
}

std::string localized_text(bool russian, std::string_view ru, std::string_view en) {
  std::string text(russian ? ru : en);
  replace_all(text, "{app}", kProductName);
  return text;
}

bool is_russian(std::uint16_t language_id) {
  // The region is masked off, so any Russian variant counts: 0x0419 & 0x3ff gives 0x019, while
  // English 0x0409 gives 0x009.
  return (language_id & platform::kPrimaryLanguageMask) == platform::kLangRussian;
}

// Builds everything from its arguments and shows nothing itself. The first line is about the
// proxy, the second about the kill switch, and the result becomes the verb's own.
RestoreMessage restore_message(bool russian, const ProxyResult& proxy, const KillSwitchResult& kill_switch) {
  auto text = [russian](std::string_view ru, std::string_view en) { return localized_text(russian, ru, en); };
  RestoreMessage m;
  if (!proxy) {
    m.text = text("Системный прокси снять не удалось.", "Could not remove the system proxy.");
  } else if (*proxy == ProxyOutcome::restored) {
    m.text = text("Системный прокси {app} снят.", "The {app} system proxy has been removed.");
  } else {
    m.text = text("Системный прокси {app} не был включён.", "The {app} system proxy was not on.");
  }
  m.text += '\n';
  if (!kill_switch) {
    m.text += text("Блокировку kill switch снять не удалось. Удалите {app} и установите заново.",
                   "Could not remove the kill switch block. Uninstall {app} and install it again.");
  } else if (*kill_switch == KillSwitchOutcome::done) {
    m.text += text(
        "Блокировка kill switch снята.\n\nЕсли в клиенте включён строгий режим kill switch, при следующем запуске "
        "клиент снова закроет интернет без VPN — выключите режим в настройках.",
        "The kill switch block has been removed.\n\nIf strict kill switch mode is on in the client, it will block "
        "the internet without VPN again on its next start — turn the mode off in settings.");
  } else {
    m.text += text("Блокировку kill switch снять не удалось: нужны права администратора.",
                   "Could not remove the kill switch block: administrator rights are needed.");
  }

  // Only one error text is shown. When both steps failed it is the proxy's, and the kill switch
  // has just its general line above.
  std::optional<std::string> detail;
  if (!proxy) {
    detail = proxy.error().message;
  } else if (!kill_switch) {
    detail = kill_switch.error().message;
  }
  if (detail) m.text += "\n\n" + *detail;

  m.caption = text("{app} — восстановить интернет", "{app} — restore internet");
  // A proxy that was not on still counts as well; a declined elevation does not, and gets the
  // warning icon.
  const bool all_well = proxy && kill_switch && *kill_switch == KillSwitchOutcome::done;
  m.flags = platform::kMbOk | (all_well ? platform::kMbIconInformation : platform::kMbIconWarning);

  // Without a detail both steps hold a value, which is what allows `*kill_switch` to be read in
  // the next branch.
  if (detail) {
    m.result = std::unexpected(svc_base::ServiceError{*detail});
  } else if (*kill_switch == KillSwitchOutcome::declined) {
    // Declining is no error inside remove_kill_switch, but the verb must still end as failed.
    m.result = std::unexpected(svc_base::ServiceError{"elevation cancelled"});
  }
  return m;
}

std::expected<void, svc_base::ServiceError> restore(const RestoreEnv& env, bool elevated) {
  // Returns before the message box: the run that started this one waits for its end, and a box in
  // a hidden run would hold both up.
  if (elevated) return remove_service_leftovers(env);
  const ProxyResult proxy = restore_system_proxy(env);
  const KillSwitchResult kill_switch = remove_kill_switch(env);
  RestoreMessage message = restore_message(is_russian(env.session->ui_language()), proxy, kill_switch);
  // Shown whatever the outcomes; the verb ends once it is closed.
  (void)env.shell->message_box(message.text, message.caption, message.flags);
  // The box does not replace the result: a failed step still reaches the caller as an error after
  // it is closed.
  return std::move(message.result);
}

}  // namespace svc_server

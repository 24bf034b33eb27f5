/*
 * Carries out the program's command-line verbs. The first argument selects the verb: install and
 * uninstall do their work here on the service table, the registry and the folders, repair goes to
 * the tools, and run, console and restore are handed over. Everything is reached through the
 * environment passed in. A failure comes back as one line of text and ends the verb at that step;
 * what was done before it is not undone. Leftovers that need not stop the work are reported as
 * warnings instead.
 */
#include "service/server/verbs.hpp"

#include <fmt/format.h>

#include "core/base/command_line.hpp"
#include "core/base/exe_names.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/base/windows_paths.hpp"
#include "service/base/service_info.hpp"
#include "service/state/dns_trace_session.hpp"

namespace svc_server {
namespace {

// The service-control layer reports every failed call by the same text.
std::string scm_failure(std::string_view step) { return fmt::format("{}: {}", step, kWinapiError); }

// Unlike scm_failure this keeps the system's own error text, after the key or value it concerns.
std::string registry_failure(std::string_view what, const platform::SysError& error) {
  return fmt::format("{}: {}", what, platform::error_text(error));
}

// The codes uninstall takes to mean that the key is already gone, so a repeated uninstall still
// succeeds. Any other code, such as 5 for access denied, ends it with an error.
bool registry_not_found(std::uint32_t code) {
  return code == 2 || code == 3 || code == 15 || code == 53 || code == 67;
}

}  // namespace

std::string usage_text() {
  return fmt::format("usage: {} install --sid <SID> | uninstall | run | console [--sid <SID>] | restore | repair <code>",
                     kProgramName);
}

std::string repair_usage_text() { return fmt::format("usage: {} repair <code>", kProgramName); }

// The first "--sid" decides and the word after it is returned unchecked. {"install", "--sid",
// "S-1-5-18"} gives "S-1-5-18"; {"console", "--sid"} gives none, just as if the option were
// missing. install answers none with the usage text, while console passes it on.
std::optional<std::string> sid_option(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--sid") return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

// Makes one stop request and then polls, and reports nothing to the caller. It returns when the
// service is stopped, when its status cannot be read, or when kStopWait has passed, so a caller
// must not take the return as proof that the service has stopped.
void stop_service_and_wait(const VerbEnv& env, const platform::ServiceHandle& service) {
  auto status = env.services->query_status_ex(service);
  if (!status || status->state == platform::kServiceStopped) return;
  (void)env.services->control_service(service, platform::kControlStop, 0, 0);
  // Taken from the monotonic clock, so setting the system time during the wait neither shortens
  // nor stretches it.
  const std::int64_t deadline = env.clock->monotonic_ms() + kStopWait.count();
  while (env.clock->monotonic_ms() < deadline) {
    status = env.services->query_status_ex(service);
    if (!status || status->state == platform::kServiceStopped) return;
    env.sleep->sleep(kStopPoll);
  }
}

// Used both for a new service and for changing an existing one, so installing again brings every
// field listed here up to date.
platform::ServiceRegistration service_registration(std::string_view exe_path, const platform::MachineOptions& machine) {
  platform::ServiceRegistration r;
  r.display_name = std::string(service_info::kDisplayName);
  r.service_type = platform::kServiceWin32OwnProcess;
  r.start_type = platform::kServiceAutoStart;
  r.error_control = platform::kServiceErrorNormal;
  // The path is quoted, so a folder with blanks starts the same executable.
  r.binary_path_name = fmt::format("\"{}\"", exe_path);
  // The options of this installation are stored in the service's command line, so the service
  // starts with the same machine options. The verb comes last: for C:\Apps\My App\svc.exe with no
  // options the result is "C:\Apps\My App\svc.exe" run, with the quotes around the path.
  for (const std::string& option : platform::machine_arguments(machine))
    r.binary_path_name += " " + command_line::quote(option);
  r.binary_path_name += " run";
  r.dependencies = {std::string(kServiceDependency)};
  return r;
}

// Delays are in milliseconds: a restart after 1 s, then 5 s, then 30 s. The service manager
// repeats the last entry for further failures, so the fourth also waits 30 s, until a period of
// kResetPeriodSeconds without a failure sets the count back to zero.
platform::FailureActions service_failure_actions() {
  platform::FailureActions a;
  a.reset_period_s = kResetPeriodSeconds;
  a.actions = {{platform::kActionRestart, 1'000}, {platform::kActionRestart, 5'000}, {platform::kActionRestart, 30'000}};
  return a;
}

// The SID, the executable's path and its folder are checked before anything is written, so a
// refused install leaves the machine as it was. Running it over an existing service is allowed and
// updates that service.
std::expected<void, svc_base::ServiceError> install(const VerbEnv& env, std::span<const std::string> args) {
  const auto sid = sid_option(args);
  if (!sid) return std::unexpected(svc_base::ServiceError{usage_text()});
  if (!validate::check_user_sid(*sid))
    return std::unexpected(svc_base::ServiceError{fmt::format("not a user SID: {}", *sid)});
  auto exe = env.tools->exe_path();
  if (!exe) return std::unexpected(std::move(exe).error());
  auto paths = svc_state::service_paths_for(env.machine, *exe);
  if (!paths) return std::unexpected(std::move(paths).error());
  if (auto inside = svc_state::require_program_files(env.machine.drive_root, paths->install_dir); !inside)
    return std::unexpected(inside.error());
  // The stand-in machine's ProgramData folder: the run folder goes into it. Without it only the
  // tunnel and the kill switch fail, so the install goes on.
  if constexpr (!exe_names::kWindows)
    if (auto made = svc_state::make_program_data(env.machine.drive_root, paths->run_dir); !made)
      env.output->err(fmt::format("warning: {}", made.error().message));

  {
    // The SID must be stored before the service is started at the end: service_main reads it among
    // its start checks and stops with code 2 when it cannot. The 64-bit view is named explicitly,
    // so the key does not depend on the bitness of the writing process.
    auto key = platform::create_registry_key(*env.registry, platform::RootKey::LocalMachine, kAllowedSidKey,
                                             platform::kKeyWrite | platform::kKeyWow64_64Key);
    if (!key)
      return std::unexpected(
          svc_base::ServiceError{registry_failure(fmt::format("HKLM\\{}", kAllowedSidKey), key.error())});
    if (auto set = platform::set_registry_string(*key, kAllowedSidValue, *sid); !set)
      return std::unexpected(svc_base::ServiceError{registry_failure(kAllowedSidValue, set.error())});
  }

  auto manager = env.services->open_manager(platform::kScManagerConnect | platform::kScManagerCreateService);
  if (!manager) return std::unexpected(svc_base::ServiceError{scm_failure("OpenSCManager (run elevated)")});
  const auto registration = service_registration(*exe, env.machine);
  auto service = env.services->open_service(*manager, service_info::kServiceName, kInstallAccess);
  // Three cases: a missing service is created, any other open error ends the install, and an
  // existing service is stopped and reconfigured. The stop comes first because a running process
  // keeps its old command line; the start at the end then uses the new one.
  if (!service && service.error().code == platform::kErrorServiceDoesNotExist) {
    service = env.services->create_service(*manager, service_info::kServiceName, kInstallAccess, registration);
    if (!service) return std::unexpected(svc_base::ServiceError{scm_failure("CreateService")});
  } else if (!service) {
    return std::unexpected(svc_base::ServiceError{scm_failure("OpenService")});
  } else {
    stop_service_and_wait(env, *service);
    if (!env.services->change_config(*service, registration))
      return std::unexpected(svc_base::ServiceError{scm_failure("ChangeServiceConfig")});
  }
  if (!env.services->set_description(*service, kServiceDescription))
    return std::unexpected(svc_base::ServiceError{scm_failure("description")});
  if (!env.services->set_failure_actions(*service, service_failure_actions()))
    return std::unexpected(svc_base::ServiceError{scm_failure("failure actions")});
  // Without this flag the restarts apply only when the process dies without reporting stopped.
  // With it they also follow a stopped report with an error code, such as the one stop_service
  // sends for kPipeServerFailed.
  if (!env.services->set_failure_actions_flag(*service, true))
    return std::unexpected(svc_base::ServiceError{scm_failure("failure flag")});
  if (!env.services->start_service(*service))
    return std::unexpected(svc_base::ServiceError{scm_failure("StartService")});
  env.output->out(fmt::format("{} installed and started", service_info::kServiceName));
  return {};
}

// Can be run again after a partial removal: a missing service or registry key counts as done, and
// the remaining steps still run.
std::expected<void, svc_base::ServiceError> uninstall(const VerbEnv& env) {
  auto manager = env.services->open_manager(platform::kScManagerConnect);
  if (!manager) return std::unexpected(svc_base::ServiceError{scm_failure("OpenSCManager (run elevated)")});
  auto service = env.services->open_service(
      *manager, service_info::kServiceName,
      platform::kServiceDelete | platform::kServiceStop | platform::kServiceQueryStatus);
  if (service) {
    // Stopped before the delete because the service manager only marks a running service for
    // deletion, and its entry stays until the service ends.
    stop_service_and_wait(env, *service);
    if (!env.services->delete_service(*service))
      return std::unexpected(svc_base::ServiceError{scm_failure("DeleteService")});
  } else if (service.error().code != platform::kErrorServiceDoesNotExist) {
    return std::unexpected(svc_base::ServiceError{scm_failure("OpenService")});
  }

  // stop_service clears the trace on a normal stop; this covers a session left by a service that
  // ended without one.
  svc_state::stop_stale_trace(*env.tracing, svc_state::kTraceSessionName);
  if (auto removed = env.tools->hyperv_rules(false); !removed)
    env.output->err(fmt::format("warning: Hyper-V firewall rules were not removed: {}", removed.error().message));

  if (auto deleted = platform::delete_registry_key(*env.registry, platform::RootKey::LocalMachine, kAllowedSidKey);
      !deleted && !registry_not_found(deleted.error().code))
    return std::unexpected(
        svc_base::ServiceError{registry_failure(fmt::format("HKLM\\{}", kAllowedSidKey), deleted.error())});

  // Stays empty when the executable's path or the service paths cannot be found. The run folder is
  // then left in place and the uninstall still succeeds.
  std::optional<svc_state::ServicePaths> paths;
  if (auto exe = env.tools->exe_path())
    if (auto found = svc_state::service_paths_for(env.machine, *exe)) paths = std::move(*found);
  if (paths) {
    // The recursive delete below depends on this check: a run folder that ensure_run_dir refuses
    // is left untouched and named in a warning.
    if (auto trusted = svc_state::ensure_run_dir(paths->machine.drive_root, paths->run_dir, *env.clock); !trusted) {
      env.output->err(fmt::format("warning: {} was not removed: {}", paths->run_dir, trusted.error().message));
    } else if (auto run_dir = platform::native_path(paths->machine.drive_root, paths->run_dir)) {
      // The error_code overloads do not throw, so a file that cannot be deleted does not turn a
      // finished uninstall into a failure.
      std::error_code ignored;
      std::filesystem::remove_all(*run_dir, ignored);
      // The product folder goes only when nothing else is left in it.
      std::filesystem::remove(run_dir->parent_path(), ignored);
    }
  }
  env.output->out(fmt::format("{} removed", service_info::kServiceName));
  return {};
}

// args[0] is the verb itself, so the code is args[1] and at least two words are needed; further
// words are ignored. Only a code that parses reaches the tools.
std::expected<void, svc_base::ServiceError> repair(const VerbEnv& env, std::span<const std::string> args) {
  if (args.size() < 2) return std::unexpected(svc_base::ServiceError{repair_usage_text()});
  auto code = validate::parse_repair_code(args[1]);
  if (!code) return std::unexpected(svc_base::ServiceError{code.error().message});
  return env.tools->run_repair(*code);
}

// Expects the words after the program name, with the verb first. install, console and repair get
// the whole list, verb included, and index it that way. An empty list or an unknown verb gives the
// usage text as an error.
std::expected<void, svc_base::ServiceError> run_command_line(const VerbEnv& env, std::span<const std::string> args) {
  if (args.empty()) return std::unexpected(svc_base::ServiceError{usage_text()});
  const std::string& verb = args[0];
  if (verb == "install") return install(env, args);
  if (verb == "uninstall") return uninstall(env);
  if (verb == "run") {
    if (auto ran = env.handovers->run_dispatcher(); !ran)
      return std::unexpected(svc_base::ServiceError{fmt::format("service dispatcher: {}", ran.error().message)});
    return {};
  }
  if (verb == "console") return env.handovers->console_listen(sid_option(args));
  if (verb == "restore") {
    bool elevated = false;
    // Starts at 1 to skip the verb and accepts the flag at any later place, ignoring other words.
    // This is where the elevated start made by remove_kill_switch arrives: {"restore",
    // "--elevated"} sets the flag, {"restore"} alone does not.
    for (std::size_t i = 1; i < args.size(); ++i) elevated = elevated || args[i] == "--elevated";
    return env.handovers->restore(env, elevated);
  }
  if (verb == "repair") return repair(env, args);
  return std::unexpected(svc_base::ServiceError{usage_text()});
}

}  // namespace svc_server

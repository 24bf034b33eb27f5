/*
 * Supplies the platform-backed implementations of the interfaces that the verbs, the restore verb
 * and the service host work through. The verb environment is built first, and its handovers lead
 * to the rest: the dispatcher runs the service's main function with the host parts, the console
 * server gets the maker of the shared record, and restore gets an environment built around the
 * same verb facilities. The machine options from the command line are passed along each of these
 * paths. The service's threads are detached and hold the shared record by shared pointer, so it
 * outlives the function that started them.
 */
#include "service/server/service_wiring.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/base/known_folders.hpp"
#include "platform/ipc/service_dispatcher.hpp"
#include "platform/system/devices.hpp"
#include "platform/system/interface_table.hpp"
#include "platform/system/process.hpp"
#include "platform/system/sealer.hpp"
#include "platform/system/spawn.hpp"
#include "platform/system/ui_language.hpp"
#include "service/base/service_info.hpp"
#include "service/control/engine.hpp"
#include "service/control/hyperv.hpp"
#include "service/control/kill_switch.hpp"
#include "service/control/kill_switch_restore.hpp"
#include "service/server/pipe_service.hpp"

namespace svc_server {
namespace {

// The user this process runs for, on the machine of its command line.
class ProgramRestoreSession final : public RestoreSession {
 public:
  explicit ProgramRestoreSession(platform::MachineOptions machine) : machine_(std::move(machine)) {}
  std::optional<std::filesystem::path> app_data() override { return platform::roaming_app_data(); }
  bool is_user_an_admin() override { return platform::running_elevated(machine_.elevated_start); }
  std::uint16_t ui_language() override { return platform::user_default_ui_language(); }
  std::expected<svc_state::ServicePaths, svc_base::ServiceError> service_paths() override {
    return svc_state::service_paths(machine_);
  }

 private:
  platform::MachineOptions machine_;
};

// Each call adds the line end itself, so callers pass text without one. Results go to standard
// output and warnings to standard error, which keeps them apart when output is redirected.
class ProgramOutput final : public VerbOutput {
 public:
  void out(std::string_view line) override { fmt::print(stdout, "{}\n", line); }
  void err(std::string_view line) override { fmt::print(stderr, "{}\n", line); }
};

// The program's tools share one launcher.
class ProgramTools final : public VerbTools {
 public:
  ProgramTools(platform::MachineOptions machine, std::shared_ptr<const platform::Clock> clock)
      : machine_(std::move(machine)), clock_(std::move(clock)) {}
  std::expected<std::string, svc_base::ServiceError> exe_path() override {
    return svc_state::current_exe_path(machine_.drive_root);
  }
  svc_control::HyperVResult hyperv_rules(bool block) override { return svc_control::hyperv_rules(runner(), block); }
  svc_control::ToolResult run_repair(repair_fix::RepairFix code) override {
    return svc_control::run_repair(runner(), code);
  }

 private:
  // A new runner for each call, but with the same launcher and clock inside. The sleeper is built
  // on that clock too, so a tool's waits and its time limits are measured on one clock.
  svc_control::ToolRunner runner() const {
    return svc_control::ToolRunner{launcher_, clock_, std::make_shared<svc_base::ClockSleeper>(clock_), machine_};
  }

  platform::MachineOptions machine_;
  std::shared_ptr<const platform::Clock> clock_;
  std::shared_ptr<platform::Launcher> launcher_ = std::make_shared<platform::Launcher>();
};

// The service's start checks on the machine of its command line.
class ProgramHostChecks final : public HostChecks {
 public:
  // The registry is opened once here and kept for the later SID check; the machine options serve
  // the two folder checks.
  explicit ProgramHostChecks(platform::MachineOptions machine)
      : machine_(std::move(machine)), registry_(platform::Registry::for_platform_root()) {}
  std::expected<svc_state::ServicePaths, svc_base::ServiceError> service_paths() override {
    return svc_state::service_paths(machine_);
  }
  std::expected<void, svc_base::ServiceError> require_program_files(std::string_view install_dir) override {
    return svc_state::require_program_files(machine_.drive_root, install_dir);
  }
  std::expected<std::string, svc_base::ServiceError> read_allowed_sid() override {
    // The namespace has to be written out: inside the class the plain name finds this method,
    // which takes no argument. The same holds for service_paths, require_program_files,
    // console_listen and restore in these classes.
    return svc_server::read_allowed_sid(registry_);
  }

 private:
  platform::MachineOptions machine_;
  platform::Registry registry_;
};

// The service's record and its threads, which are never joined: the end of the process ends them.
class ProgramHostStarts final : public HostStarts {
 public:
  std::shared_ptr<svc_state::ServiceState> make_state(const svc_state::ServicePaths& paths) override {
    return program_service_state(paths);
  }
  void restore_kill_switch(const std::shared_ptr<svc_state::ServiceState>& state) override {
    // The first attempt runs on the caller's thread, so service_main goes on to the watchers only
    // after it. A returned value means the attempt is still pending and gets a thread of its own;
    // an empty result starts none. The value is copied into the lambda because `pending` ends with
    // this statement.
    if (auto pending = svc_control::restore_saved_kill_switch(*state))
      std::thread([state, p = *pending] { svc_control::restore_give_up(*state, p); }).detach();
  }
  void start_watchers(const std::shared_ptr<svc_state::ServiceState>& state) override {
    std::thread([state] { svc_control::lan_vpn_watch(*state); }).detach();
    std::thread([state] { svc_control::filters_gone_watch(*state); }).detach();
  }
  void start_session_logoff(const std::shared_ptr<svc_state::ServiceState>& state, ValueChannel logoff) override {
    // The receiving end of the logoff channel: control_handler sends the session ids that this
    // thread works through.
    std::thread([state, logoff] { session_logoff(state, logoff); }).detach();
  }
  void start_pipe_server(const std::shared_ptr<svc_state::ServiceState>& state, std::string sid,
                         ValueChannel control) override {
    // The lambda owns the SID, since the caller's string is gone before the thread ends. The
    // control channel is the one service_main waits on, so a value sent from the thread ends the
    // service: a 3 comes out as service-specific exit code 3.
    std::thread([state, sid = std::move(sid), control = std::move(control)] {
      pipe_server_thread(state, sid, control);
    }).detach();
  }
};

// Keeps the machine options and the registry, not the VerbEnv it is stored in: a copy of that
// would hold a shared pointer back to this object, and neither would ever be freed. restore
// therefore gets the environment as an argument.
class ProgramHandovers final : public VerbHandovers {
 public:
  ProgramHandovers(platform::MachineOptions machine, std::shared_ptr<const platform::Registry> registry)
      : machine_(std::move(machine)), registry_(std::move(registry)) {}
  std::expected<void, svc_base::ServiceError> run_dispatcher() override {
    // The lambda below refers to `parts` instead of copying it, so it must stay alive until the
    // dispatcher call returns, which is after the service's main function is done with it.
    const HostParts parts = program_host_parts(machine_);
    auto ran = platform::run_service_dispatcher(service_info::kServiceName,
                                                [&](platform::ServiceHost& host) { service_main(host, parts); });
    // The platform's own error is replaced by the fixed text; run_command_line puts "service
    // dispatcher: " in front of it.
    if (!ran) return std::unexpected(svc_base::ServiceError{std::string(kWinapiError)});
    return {};
  }
  // The console server returns only when it failed.
  std::expected<void, svc_base::ServiceError> console_listen(std::optional<std::string> sid) override {
    // The record maker is passed as a function because the record needs resolved service paths,
    // which this class does not have.
    return std::unexpected(
        svc_base::ServiceError{svc_server::console_listen(sid, machine_, *registry_, program_service_state)});
  }
  std::expected<void, svc_base::ServiceError> restore(const VerbEnv& verbs, bool elevated) override {
    // The environment is copied, but its members are shared pointers, so restore works on the same
    // registry, service table and clock as the other verbs.
    return svc_server::restore(program_restore_env(verbs), elevated);
  }

 private:
  platform::MachineOptions machine_;
  std::shared_ptr<const platform::Registry> registry_;
};

}  // namespace

RestoreEnv program_restore_env(VerbEnv verbs) {
  RestoreEnv env;
  // Must come first: `verbs` is empty after the move, and the lines below read the machine and the
  // registry from env.verbs.
  env.verbs = std::move(verbs);
  env.session = std::make_shared<ProgramRestoreSession>(env.verbs.machine);
  env.files = std::make_shared<platform::PosixFileOps>();
  env.wininet = std::make_shared<platform::Wininet>(env.verbs.registry);
  // There is no desktop shell behind the box: its text goes to standard error too.
  env.shell = std::make_shared<platform::Shell>(stderr, env.verbs.machine);
  return env;
}

// The order of the assignments counts. The sleeper and the tools copy the clock pointer and the
// handovers copy the registry pointer, so both must be set before those are made; a pointer copied
// earlier would stay null in them.
VerbEnv program_verb_env(const platform::MachineOptions& machine) {
  VerbEnv env;
  env.machine = machine;
  env.services = std::make_shared<platform::FileServiceManager>(platform::FileServiceManager::for_platform_root());
  env.registry = std::make_shared<platform::Registry>(platform::Registry::for_platform_root());
  env.clock = std::make_shared<platform::SystemClock>();
  env.sleep = std::make_shared<svc_base::ClockSleeper>(env.clock);
  env.output = std::make_shared<ProgramOutput>();
  env.tracing = std::make_shared<platform::EventTraceStandIn>(platform::platform_root());
  env.tools = std::make_shared<ProgramTools>(machine, env.clock);
  env.handovers = std::make_shared<ProgramHandovers>(machine, env.registry);
  return env;
}

// Both the service and the console server get their record here, so a facility added to
// ServiceState has to be set in this one place. The clock must be set before the sleeper that
// copies its pointer.
std::shared_ptr<svc_state::ServiceState> program_service_state(const svc_state::ServicePaths& paths) {
  auto state = std::make_shared<svc_state::ServiceState>();
  state->paths = paths;
  state->clock = std::make_shared<platform::SystemClock>();
  state->sleep = std::make_shared<svc_base::ClockSleeper>(state->clock);
  state->files = std::make_shared<platform::PosixFileOps>();
  state->jobs = std::make_shared<platform::JobHost>();
  state->tools = std::make_shared<platform::Launcher>();
  state->tracing = std::make_shared<platform::EventTraceStandIn>(platform::platform_root());
  state->registry = std::make_shared<platform::Registry>(platform::Registry::for_platform_root());
  state->process_images = std::make_shared<svc_state::SystemProcessImages>();
  state->pipe = {platform::platform_root(), std::make_shared<platform::SystemPipeServer>()};
  state->engine_digest = svc_control::pinned_engine_digest();
  state->interfaces =
      std::make_shared<platform::SystemInterfaceTable>(platform::SystemInterfaceTable::for_platform_root());
  state->services = std::make_shared<platform::FileServiceManager>(platform::FileServiceManager::for_platform_root());
  state->devices = std::make_shared<platform::FileDeviceManager>(platform::FileDeviceManager::for_platform_root());
  state->firewall = std::make_shared<platform::InProcessFirewall>(paths.machine.drive_root);
  // Comes last, when the other facilities of the record are in place, since it is given the whole
  // record. The worker has its own launcher, separate from the one in state->tools.
  svc_control::install_hyperv_worker(*state, std::make_shared<platform::Launcher>(), paths.machine);
  return state;
}

// Only the checks need the machine options. The starts get them inside the service paths that the
// checks return and service_main passes to make_state.
HostParts program_host_parts(const platform::MachineOptions& machine) {
  return {std::make_shared<ProgramHostChecks>(machine), std::make_shared<ProgramHostStarts>()};
}

}  // namespace svc_server

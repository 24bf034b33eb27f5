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

namespace svc {

RestoreEnv program_restore_env(VerbEnv verbs) {
  RestoreEnv env;
  env.verbs = std::move(verbs);
  env.app_data = platform::roaming_app_data;
  env.files = std::make_shared<platform::PosixFileOps>();
  env.wininet = std::make_shared<platform::Wininet>(env.verbs.registry);
  env.is_user_an_admin = [elevated_start = env.verbs.machine.elevated_start] {
    return platform::running_elevated(elevated_start);
  };
  // There is no desktop shell behind the box: its text goes to standard error too.
  env.shell = std::make_shared<platform::Shell>(stderr, env.verbs.machine);
  env.service_paths = [machine = env.verbs.machine] { return service_paths(machine); };
  env.ui_language = platform::user_default_ui_language;
  return env;
}

VerbEnv program_verb_env(const platform::MachineOptions& machine) {
  VerbEnv env;
  env.machine = machine;
  env.services = std::make_shared<platform::FileServiceManager>(platform::FileServiceManager::for_platform_root());
  env.registry = std::make_shared<platform::Registry>(platform::Registry::for_platform_root());
  env.exe_path = [drive_root = machine.drive_root] { return current_exe_path(drive_root); };
  env.out = [](std::string_view line) { fmt::print(stdout, "{}\n", line); };
  env.err = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };
  env.tracing = std::make_shared<platform::EventTraceStandIn>(platform::platform_root());
  auto launcher = std::make_shared<platform::Launcher>();
  env.hyperv_rules = [launcher, machine](bool block) { return server::hyperv_rules(*launcher, machine, block); };
  env.run_repair = [launcher, machine](validate::RepairCode code) {
    repair::ToolRunner runner;
    runner.launcher = launcher;
    runner.machine = machine;
    return repair::run_repair(runner, code);
  };
  env.run_dispatcher = [machine]() -> std::expected<void, std::string> {
    const HostParts parts = program_host_parts(machine);
    auto ran = platform::run_service_dispatcher(service_info::kServiceName,
                                                [&](platform::ServiceHost& host) { service_main(host, parts); });
    if (!ran) return std::unexpected(std::string(kWinapiError));
    return {};
  };
  // The console server returns only when it failed.
  env.console_listen = [machine](std::optional<std::string> sid) -> std::expected<void, std::string> {
    return std::unexpected(server::console_listen(sid, machine, program_service_state));
  };
  env.restore = [verbs = env](bool elevated) { return restore(program_restore_env(verbs), elevated); };
  return env;
}

std::shared_ptr<ServiceState> program_service_state(const ServicePaths& paths) {
  auto state = std::make_shared<ServiceState>();
  state->paths = paths;
  state->engine_digest = process::pinned_engine_digest();
  state->interfaces = std::make_shared<platform::SystemInterfaceTable>(platform::SystemInterfaceTable::for_platform_root());
  state->services = std::make_shared<platform::FileServiceManager>(platform::FileServiceManager::for_platform_root());
  state->devices = std::make_shared<platform::FileDeviceManager>(platform::FileDeviceManager::for_platform_root());
  state->firewall = std::make_shared<platform::InProcessFirewall>(paths.machine.drive_root);
  server::install_hyperv_worker(*state, std::make_shared<platform::Launcher>(), paths.machine);
  return state;
}

HostParts program_host_parts(const platform::MachineOptions& machine) {
  HostParts parts;
  parts.service_paths = [machine] { return service_paths(machine); };
  parts.require_program_files = [drive_root = machine.drive_root](std::string_view install_dir) {
    return require_program_files(drive_root, install_dir);
  };
  parts.read_allowed_sid = [] { return server::read_allowed_sid(); };
  parts.make_state = program_service_state;
  parts.restore_kill_switch = [](const std::shared_ptr<ServiceState>& state) {
    if (auto pending = server::restore_saved_kill_switch(*state))
      std::thread([state, p = *pending] { server::restore_give_up(*state, p); }).detach();
  };
  parts.start_watchers = [](const std::shared_ptr<ServiceState>& state) {
    std::thread([state] { server::lan_vpn_watch(*state); }).detach();
    std::thread([state] { server::filters_gone_watch(*state); }).detach();
  };
  parts.start_session_logoff = [](const std::shared_ptr<ServiceState>& state, ValueChannel logoff) {
    std::thread([state, logoff] { server::session_logoff(state, logoff); }).detach();
  };
  parts.start_pipe_server = [](const std::shared_ptr<ServiceState>& state, std::string sid, ValueChannel control) {
    std::thread([state, sid = std::move(sid), control = std::move(control)] {
      server::pipe_server_thread(state, sid, control);
    }).detach();
  };
  return parts;
}

}  // namespace svc

#include "desktop/program.hpp"

#include <iostream>

#include "core/checks/status_feed.hpp"
#include "desktop/setup.hpp"
#include "desktop/sysevents.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace lib {

Program::Program() : store(*files, sealer, std::cerr) {}

EntryHooks program_hooks(Program& program, platform::Shell& shell, std::span<const std::string> args) {
  EntryHooks hooks = default_entry_hooks(shell);
  SetupHooks setup;
  setup.store = &program.store;
  setup.files = program.files;
  setup.clock = std::make_shared<platform::SystemClock>();
  setup.args.assign(args.begin(), args.end());
  setup.spawn = [&runtime = program.runtime](runtime::Task<void> task) { runtime.spawn(std::move(task)); };
  setup.reclaim = hooks.reclaim;
  setup.updater_key = hooks.updater_pubkey;
  setup.status_feed_urls = status_feed::status_feed_urls();
  if (auto exe = platform::own_executable_path()) setup.resource_dir = std::filesystem::path(*exe).parent_path();
  setup.register_system_notifications = sysevents::register_system_notifications;
  hooks.setup = [setup = std::move(setup)](AppHandle& app) { return app_setup(app, setup); };
  return hooks;
}

}  // namespace lib

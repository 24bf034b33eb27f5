/*
 * Assembles the services the updater runs on: network access, public key, running version,
 * built-in manifest addresses, installer, and small callbacks into the rest of the program.
 */
#include "desktop/update_net.hpp"

#include <unistd.h>

#include <system_error>
#include <utility>

#include "core/checks/manifest.hpp"
#include "desktop/app_info.hpp"
#include "desktop/engine_sound.hpp"
#include "desktop/lib.hpp"
#include "desktop/notify.hpp"
#include "desktop/updater_key.hpp"

namespace updater {

std::shared_ptr<UpdaterServices> program_updater_services(UpdaterNet net, platform::Shell& shell) {
  auto services = std::make_shared<UpdaterServices>();
  services->net = std::move(net);
  services->public_key = std::string(embedded_public_key());
  services->running_version = std::string(app_info::kVersion);
  services->builtin_urls = manifest::update_manifest_urls();
  services->show_notification = [](std::string body) { lib::show_notification(std::move(body)); };
  services->play_event_sound = [](int sound) {
    // The handle and state are looked up at each call, so a sound requested while either is absent
    // is simply dropped.
    if (const auto app = lib::app_handle().get())
      if (const auto state = lib::try_app_state(*app)) engine::play_event_sound(*app, *state, sound);
  };
  services->installer = std::make_shared<PassiveInstaller>();
  // Stored as a plain pointer: the shell must outlive the services.
  services->shell = &shell;
  services->executable_path = []() -> std::expected<std::filesystem::path, std::string> {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(error.message());
    return path;
  };
  services->process_id = [] { return static_cast<std::uint32_t>(::getpid()); };
  return services;
}

}  // namespace updater

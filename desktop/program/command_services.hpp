#pragma once
// The services the commands reach through the application handle, registered in one place for
// the program and for the test bridge so the two cannot drift apart. What differs between them
// (the desktop's facilities or recorded stand-ins, the network's loopback names) comes in as parts.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/net/destinations.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/waits.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/lib.hpp"
#include "platform/base/machine_options.hpp"
#include "platform/shell/url_scheme.hpp"

namespace engine_control {
class Control;
}  // namespace engine_control
namespace platform {
class Clipboard;
class Mci;
class Notifier;
class Registry;
class Shell;
}  // namespace platform
namespace storage {
class Store;
}
namespace commands {
struct SiteCheckWorld;
}

namespace program {

struct CommandServiceParts {
  // What the command line says of the machine.
  platform::MachineOptions machine{};
  // When the process started (Unix ms); none: the engine's figures count from their first sample.
  std::optional<std::int64_t> started_at{};
  // Both live as long as the handle.
  runtime::Runtime* runtime = nullptr;
  storage::Store* store = nullptr;
  // The cell commands and their tasks reach the handle through.
  const lib::AppHandleCell* handles = nullptr;
  // Asked at every use: the connection lifecycle may put another control in place.
  std::function<std::shared_ptr<engine_control::Control>()> engine{};
  platform::Shell* shell = nullptr;  // lives as long as the program
  std::shared_ptr<platform::Notifier> notifier{};
  // What clipboard_subscription and clipboard_text read.
  std::shared_ptr<platform::Clipboard> clipboard{};
  // The sounds' media control, and the user's own temporary folder for their clips (none: silent).
  std::shared_ptr<platform::Mci> mci{};
  std::optional<std::filesystem::path> sound_dir{};
  // The machine facts every subscription download names.
  std::shared_ptr<platform::Registry> registry{};
  // The start-at-logon entry runs it from `autostart_dirs`; none: no start at logon.
  std::optional<std::filesystem::path> executable{};
  platform::XdgDirs autostart_dirs{};
  // The hosts subscription redirects must stay on.
  std::vector<std::string> subscription_hosts = net::RedirectHosts::builtin_subscription_hosts();
  // The subscription downloads' and the updater's names and authority; empty in the program.
  net::ClientEnv client_env{};
  // Where the latency probes dial; tests keep them on loopback.
  net::Destinations probe_destinations{};
  // Where the program's own checks dial (the health checks' clock, DNS, traffic and leak lookups,
  // the direct DNS pick's race over the presets): as they are, unless a test steers them to its
  // loopback servers. Its blocking executor is the runtime's.
  net::DnsEnv checks_net{};
  // The program's clock, the servers' offset from it its requests note, and the network's waits;
  // none is null.
  std::shared_ptr<const platform::Clock> clock{};
  std::shared_ptr<net::ClockOffsets> clock_offsets{};
  std::shared_ptr<const net::Sleeper> sleeper{};
  // Whether the program runs as administrator; none: as the platform records it.
  std::optional<bool> elevated{};
  // Where the machine's shared state lies (service table, WinHTTP and RAS); none: platform_root().
  std::optional<std::filesystem::path> platform_root{};
  // Where the rules check finds the engines' geodata codes; never null.
  std::shared_ptr<const state::GeodataSource> geodata{};
  // What the site check resolves, dials and explains with (the program's: commands::program_site_world);
  // none: check_site answers "not available".
  std::shared_ptr<commands::SiteCheckWorld> site_check{};
};

// The dispatcher's context with the state `app` manages (none before set-up registered it).
state::Context command_context(const CommandServiceParts& parts, const lib::AppHandle* app);

// Registers with `app`: the notifier, the sound player, the clipboard, the machine's probes, the
// health checks' sources, the catalogue's rounds (their refresh runs under `parts`), the subscription
// downloads, the feed cache, the tray's location choice, the updater's network and shell, the
// built-in commands' system services, the relaunch's services, the service commands' installer
// and the program's restart.
void manage_command_services(lib::AppHandle& app, CommandServiceParts parts);

}  // namespace program

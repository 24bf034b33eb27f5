#pragma once
// The program behind the test bridge: the state loaded from a data folder the way set-up loads
// it, the headless framework with its main loop on a thread of its own, the real command
// dispatcher with the program's command services over recorded stand-ins (shell, clipboard,
// notices, silent sounds), optionally a loopback subscription provider, and the HTTP server in
// front of them. Nothing reaches the desktop: no browser opens, no sound plays, and the program's
// own exit requests are recorded instead of ending the bridge. Connecting is the program's own:
// its engine control starts the engines of the cores folder and sets the system proxy of the
// platform root's WinINet stand-in; the program's own connections never leave the machine.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/net/dns_exchange.hpp"
#include "desktop/program/app.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/machine_options.hpp"

namespace bridge {

// The test-only door of the program's own connections (the DNS checks, the certificate capture,
// the probe's client, the race around the tunnel, the health checks and the direct DNS pick): the
// public endpoints a test stands in for go to its loopback ports, its authority is trusted, and
// every other address off the machine is refused. The engines' outbound dials are steered by the fake engine's own knobs.
struct Door {
  // "host:port" ("[v6]:port") as the program dials it -> the 127.0.0.1 port standing in for it.
  std::map<std::string, std::uint16_t> endpoints;
  // The authority of the test's HTTPS servers; none: the system's.
  std::optional<std::filesystem::path> ca_file;
};

// The door as the program's network seams take it: literal addresses in the destinations (off
// loopback refused), names among the destinations' names, every endpoint as curl's connect-to,
// the authority as curl's.
net::DnsEnv door_env(const Door& door);

// "host:port=PORT" as a door's endpoint; none when it does not read.
std::optional<std::pair<std::string, std::uint16_t>> parse_door_endpoint(std::string_view text);

struct Options {
  std::filesystem::path data_dir;
  std::filesystem::path cores_dir;                 // empty: "cores" beside the data folder
  std::filesystem::path platform_root;             // empty: the platform's default
  std::optional<std::filesystem::path> ui_root;    // a folder to serve in place of the embedded files
  std::uint16_t port = 0;                          // 0: a free port
  // Runs the loopback provider; the catalogue's hosts are then its name alone.
  bool provider = false;
  // What the program would be told of the machine on its command line (the token's elevation).
  platform::MachineOptions machine{};
  Door door;
  // The program's own executable, a Windows path on the machine's drive; none: the bridge's file.
  std::optional<std::string> program{};
};

class Bridge {
 public:
  static std::expected<std::unique_ptr<Bridge>, std::string> start(const Options& options);
  // Asks the main loop to end and waits for it.
  ~Bridge();

  std::uint16_t port() const;
  program::App& app();
  state::AppState& state();
  // The loopback provider's subscription link; none without one.
  std::optional<std::string> provider_url() const;
  // Ends the main loop; the program's own exit requests never do.
  void stop();
  // Blocks until the main loop ends (stop); answers its exit code.
  int wait();

  struct Parts;

 private:
  explicit Bridge(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace bridge

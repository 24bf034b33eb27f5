#pragma once
// The program behind the test bridge: the state loaded from a data folder the way set-up loads
// it, the headless framework with its main loop on a thread of its own, the real command
// dispatcher with the program's command services over recorded stand-ins (shell, clipboard,
// notices, silent sounds), optionally a loopback subscription provider, and the HTTP server in
// front of them. Nothing reaches the desktop: no browser opens, no process starts, no sound plays,
// and the program's own exit requests are recorded instead of ending the bridge.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/program/app.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/machine_options.hpp"

namespace bridge {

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

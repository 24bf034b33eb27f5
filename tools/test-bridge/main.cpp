// q58-test-bridge [machine options] --data DIR [--cores DIR] [--ui DIR] [--port N] [--provider]
//                 [--platform-root DIR] [--map HOST:PORT=LOOPBACK_PORT]... [--ca FILE] [--program PATH]
// Serves the real command dispatcher and events on 127.0.0.1 for the browser tests, and the
// interface's files embedded in the program (or those of the --ui folder); with --provider it
// also runs the loopback subscription provider. The program's own connections stay on the
// machine: each --map sends a public endpoint to a loopback port, --ca trusts the test's
// authority, and every other address off the machine is refused. Prints "http://127.0.0.1:PORT/" once it listens
// and runs until a signal; the program's own exit requests are only recorded. --program names the
// program's own executable as a Windows path on the machine's drive (the service executable
// beside it is the one the repairs start); without it the bridge's own file stands for it.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/codec.hpp"
#include "platform/base/machine_options.hpp"
#include "tools/test-bridge/bridge_app.hpp"

int main(int argc, char** argv) {
  constexpr std::string_view usage =
      "usage: q58-test-bridge --data DIR [--cores DIR] [--ui DIR] [--port N] [--provider] [--platform-root DIR]\n"
      "                       [--map HOST:PORT=LOOPBACK_PORT]... [--ca FILE] [--program PATH]\n";
  bridge::Options options;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  options.machine = platform::take_machine_options(args);
  const std::size_t count = args.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view flag = args[i];
    if (flag == "--provider") {
      options.provider = true;
      continue;
    }
    if (i + 1 == count) {
      std::cerr << usage;
      return 2;
    }
    const std::string_view value = args[++i];
    if (flag == "--data") {
      options.data_dir = value;
    } else if (flag == "--cores") {
      options.cores_dir = value;
    } else if (flag == "--platform-root") {
      options.platform_root = value;
    } else if (flag == "--map") {
      const auto endpoint = bridge::parse_door_endpoint(value);
      if (!endpoint) {
        std::cerr << "q58-test-bridge: bad endpoint " << value << "\n";
        return 2;
      }
      options.door.endpoints[endpoint->first] = endpoint->second;
    } else if (flag == "--ca") {
      options.door.ca_file = std::filesystem::path(value);
    } else if (flag == "--program") {
      options.program = std::string(value);
    } else if (flag == "--ui") {
      options.ui_root = std::filesystem::path(value);
    } else if (flag == "--port") {
      const auto port = codec::parse_unsigned(value, 65535);
      if (!port) {
        std::cerr << "q58-test-bridge: bad port " << value << "\n";
        return 2;
      }
      options.port = static_cast<std::uint16_t>(*port);
    } else {
      std::cerr << "q58-test-bridge: unknown option " << flag << "\n";
      return 2;
    }
  }
  if (options.data_dir.empty()) {
    std::cerr << usage;
    return 2;
  }

  // SIGINT and SIGTERM end the main loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto started = bridge::Bridge::start(options);
  if (!started) {
    std::cerr << "q58-test-bridge: " << started.error() << "\n";
    return 1;
  }
  auto& bridge = **started;
  std::cout << "http://127.0.0.1:" << bridge.port() << "/" << std::endl;
  std::thread([&bridge, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    bridge.stop();
  }).detach();
  return bridge.wait();
}

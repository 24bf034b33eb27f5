// The kill switch's rebuild, which runs under the kill-switch lock at every change and at every
// LAN-VPN change the watcher sees: gathering the context (interface table, four LAN-VPN services)
// and replacing the whole filter set in one transaction on the in-process engine.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/exe_names.hpp"
#include "platform/base/windows_paths.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/system/firewall.hpp"
#include "platform/system/interface_table.hpp"
#include "service/state/wfp_filters.hpp"

namespace {

struct Machine {
  Machine() {
    char pattern[] = "/tmp/q58-bench-killswitch-XXXXXX";
    dir = ::mkdtemp(pattern);
    drive_root = dir / "drive";
    for (const std::string& exe :
         {R"(C:\Q58\cores\)" + exe_names::exe_file("xray"), R"(C:\Q58\cores\)" + exe_names::exe_file("sing-box"),
          std::string(R"(C:\ZT\zerotier-one_x64.exe)"), std::string(R"(C:\TS\tailscaled.exe)")}) {
      const auto native = *platform::native_path(drive_root, exe);
      std::filesystem::create_directories(native.parent_path());
      std::ofstream(native) << "MZ";
    }
    const auto root = dir / "platform";
    (void)platform::register_service_entry(root, "ZeroTierOneService", {R"("C:\ZT\zerotier-one_x64.exe" -d)"});
    (void)platform::register_service_entry(root, "Tailscale", {R"(C:\TS\tailscaled.exe --tun)"});
    // A busy machine: 30 adapters, a few of them LAN-VPN ones and filter views.
    for (std::uint32_t i = 1; i <= 30; ++i) {
      const std::string description = i % 10 == 0  ? "ZeroTier Virtual Port"
                                      : i % 7 == 0 ? "Tailscale Tunnel"
                                                   : "Ethernet";
      (void)platform::add_simulated_interface(
          root, {fmt::format("Ethernet {}", i), description, platform::make_luid(6, i), i, 6, i % 5 == 0});
    }
    (void)platform::add_simulated_interface(root, {"Q58", "Q58 Tunnel", platform::make_luid(53, 99), 99, 53, false});
  }
  ~Machine() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path dir;
  // The folder that stands for C:\ , as the service is given it on its command line.
  std::filesystem::path drive_root;
};

void BM_KillSwitchRebuildAllOptions(benchmark::State& state) {
  Machine machine;
  platform::InterfaceTableOptions no_system;
  no_system.include_system = false;
  platform::SystemInterfaceTable interfaces(machine.dir / "platform", no_system);
  platform::FileServiceManager services(machine.dir / "platform");
  platform::InProcessFirewall firewall(machine.drive_root);
  auto session = svc_state::open_wfp_session(firewall);
  svc_state::KillSwitchOptions options;
  options.allow_dns = {"8.8.8.8", "2001:db8::53"};
  options.allow_lan = true;
  options.lan_vpns = {svc_base::LanVpnKind::Radmin, svc_base::LanVpnKind::Hamachi, svc_base::LanVpnKind::Zerotier,
                      svc_base::LanVpnKind::Tailscale};
  const svc_state::ContextProbes probes{interfaces, services, [](std::string_view) {}, machine.drive_root};
  for (auto _ : state) {
    const auto context = svc_state::kill_switch_context(probes, R"(C:\Q58\cores)", options, R"(C:\Q58\tarvel_vpn.exe)",
                                                        platform::make_luid(53, 99));
    auto built = svc_state::build_kill_switch_filters(firewall, *session, context);
    if (!built) state.SkipWithError(built.error().message.c_str());
    benchmark::DoNotOptimize(session->filter_ids.data());
  }
  state.counters["filters"] = static_cast<double>(session->filter_ids.size());
}
BENCHMARK(BM_KillSwitchRebuildAllOptions)->Unit(benchmark::kMicrosecond);

}  // namespace

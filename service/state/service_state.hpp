#pragma once
// The one record the service's threads share. Built once at service start (or by the console
// verb) and handed by reference to every thread; each member carries its own lock or is atomic.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/guarded.hpp"
#include "core/base/ip.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/base/process_handle.hpp"
#include "platform/ipc/pipe_server.hpp"
#include "platform/ipc/service_manager.hpp"
#include "platform/system/devices.hpp"
#include "platform/system/event_trace.hpp"
#include "platform/system/firewall.hpp"
#include "platform/system/interface_table.hpp"
#include "platform/system/job.hpp"
#include "platform/system/process.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/sealer.hpp"
#include "platform/system/spawn.hpp"
#include "service/base/lanvpn.hpp"
#include "service/base/sleeper.hpp"
#include "service/state/dns_trace_session.hpp"
#include "service/state/folders.hpp"
#include "service/state/log_ring.hpp"
#include "service/state/wfp_filters.hpp"

namespace svc_state {

// How long a running engine outlives the client that started it before the service stops it.
inline constexpr std::chrono::milliseconds kClientGrace{15'000};

// The options of one kill_switch request, and the content of killswitch.json.
struct SavedKillSwitch {
  bool allow_lan = false;
  std::vector<ip::Address> allow_dns{};
  bool strict = false;
  std::optional<std::string> client_exe{};  // Windows path
  std::uint64_t tick = 0;                   // milliseconds since boot when the request was handled
  std::vector<std::string> lan_vpns{};      // kind names as the request sent them
  bool operator==(const SavedKillSwitch&) const = default;
};

// The kill switch as the service holds it, behind the kill-switch lock.
struct KillSwitchState {
  bool enabled = false;
  bool allow_lan = false;
  // Changes no filter: it decides whether the saved state survives a reboot and a logoff.
  bool strict = false;
  std::vector<ip::Address> allow_dns;
  std::vector<svc_base::LanVpnKind> lan_vpns;
  // The LAN-VPN adapters of the last build; the LAN-VPN watcher compares against them.
  std::vector<svc_base::AdapterId> lan_vpn_adapters;
  // Opened by the first apply and kept while the service runs; absent after the watchdog failed
  // to reopen it.
  std::optional<WfpSession> session;
};

// The engine that runs; the engine start fills in its process. Members go in reverse order when
// dropped: the job ends the process group, the process is killed and reaped, and then the
// readers, whose pipes have closed, are joined.
struct RunningEngine {
  std::uint32_t pid = 0;
  std::vector<std::jthread> readers{};
  std::optional<platform::Child> process{};
  platform::Job job{};
};

// The engine session, behind the engine lock. Whoever changes the engine places or drops the
// DNS trace and the kill switch's tunnel permit before letting that lock go, so the kill-switch
// lock and the trace slot's lock are taken inside it, never the other way round.
struct EngineState {
  std::optional<RunningEngine> engine;
  std::optional<std::uint64_t> owner;
  bool owner_session_known = false;
  std::uint32_t owner_session = 0;
  std::uint64_t owner_generation = 0;
  std::optional<std::string> client_exe;  // Windows path
  bool exit_recorded = false;
  std::int32_t exit_code = 0;
  bool adapter_refused = false;
  std::uint64_t log_position_at_start = 0;
};

// Where the kill switch asks for virtual machines to be blocked (true) or let through (false).
// The program's is the Hyper-V worker (svc_control::install_hyperv_worker); it never waits.
class HyperVRequests {
 public:
  virtual ~HyperVRequests() = default;
  virtual void want_block(bool block) = 0;
};

struct ServiceState {
  ServicePaths paths;
  // SHA-256 of the sing-box executable this build was made with, lower-case hex; none when the
  // build pins no digest.
  std::optional<std::string> engine_digest;
  std::shared_ptr<const platform::Clock> clock;

  LogRing lines;
  LogRing events;

  std::chrono::milliseconds client_grace = kClientGrace;
  std::atomic<bool> stopping{false};
  // The next pipe connection's id; ids start at 1 and are never reused while the service runs.
  std::atomic<std::uint64_t> next_connection{1};
  // Raised by every valid kill_switch request and by a logoff of the owner's session, so a
  // worker can tell that its view of the kill switch is stale.
  std::atomic<std::uint64_t> kill_switch_epoch{0};
  // Set once the filter watchdog has reported lost rules, so it reports them once.
  std::atomic<bool> rules_lost_reported{false};

  guarded::Guarded<EngineState> engine;
  guarded::Guarded<KillSwitchState> kill_switch;
  // Connection id to the client's Windows session id, for the connections whose session is known.
  guarded::Guarded<std::map<std::uint64_t, std::uint32_t>> sessions;

  // The platform facilities the kill switch works through. The service program (or console
  // verb) sets every facility of the record once, in its wiring; tests set their own.
  std::shared_ptr<platform::Firewall> firewall;
  std::shared_ptr<platform::InterfaceTable> interfaces;
  std::shared_ptr<platform::ServiceManager> services;
  std::shared_ptr<platform::FileOps> files;
  // Jobs, priority and the one launcher thread the engines are started from: it lives as long as
  // the state, so the engines' death signal fires only when the service ends.
  std::shared_ptr<platform::JobHost> jobs;
  // The device nodes of leftover tunnel adapters.
  std::shared_ptr<platform::DeviceManager> devices;
  // How the service's threads wait; the program's waits on `clock`, never cut short.
  std::shared_ptr<svc_base::Sleeper> sleep;
  // The Hyper-V worker's requests; none until the worker is wired in, and then nothing asks.
  std::shared_ptr<HyperVRequests> hyperv;

  // Event tracing for the DNS trace, and how it finds the image path of a process id.
  std::shared_ptr<platform::EventTracing> tracing;
  std::shared_ptr<ProcessImages> process_images;
  // The DNS trace slot: at most one trace, behind its own lock.
  guarded::Guarded<std::optional<DnsTrace>> dns_trace;

  // Connection id to a synchronize-only handle on the client's process, for the connections whose
  // process could be opened; the client watcher waits on it after the owner went away.
  guarded::Guarded<std::map<std::uint64_t, platform::ProcessHandle>> client_handles;
  // Where the pipe server meets the system: the platform root, peer credentials, session ids and
  // thread starts; tests stand in for them.
  platform::PipeServerFacilities pipe;
  // The machine's registry, read for the IPv6 state a start hands to sing-box.
  std::shared_ptr<const platform::Registry> registry;
  // Starts the system tools of tcp_tuning and the repairs, for the service's whole run.
  std::shared_ptr<platform::Launcher> tools;
};

// "[service] " and the text, into the state's `lines` and then into its `events`.
inline void log_line(ServiceState& state, std::string_view text) { log_to_rings(state.lines, state.events, text); }

}  // namespace svc_state

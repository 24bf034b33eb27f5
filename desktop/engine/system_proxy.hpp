#pragma once
// The system proxy in `system_proxy` mode: the LAN connection's WinINet proxy read and given back,
// the owner marker's facilities, the RunOnce clean-up and what the guard copy of the program
// needs. The crash-safe switch itself is desktop/engine/proxy_takeover.hpp.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/guarded.hpp"
#include "core/model/proxy_marker.hpp"
#include "desktop/engine/engine_session.hpp"
#include "platform/base/files.hpp"
#include "platform/base/sys_error.hpp"
#include "platform/system/detached.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/wininet.hpp"

namespace engine {

inline constexpr std::string_view kRunOnceKey = "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view kProxyCleanupValue = "Q58VPNProxyCleanup";
inline constexpr std::string_view kProxyBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";
// The guard: a small executable beside the program that serves only its system-proxy modes.
inline constexpr std::string_view kProxyGuardProgram = "q58-proxy-guard";
// The guard's creation flags: the first start breaks away from the job, the second does not.
inline constexpr std::uint32_t kGuardFlags = 0x09000008;
inline constexpr std::uint32_t kGuardFallbackFlags = 0x08000008;

// The creation time of a process as a FILETIME count, made only of what stays fixed for the
// process's life (its start ticks and the boot time), so two reads agree and a reused id differs;
// none when it cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// This program's process and the marker's owner, as the system-proxy code sees them.
class ProxyProcesses {
 public:
  virtual ~ProxyProcesses() = default;
  // None when it cannot be read.
  virtual std::optional<std::string> own_executable_path() const = 0;
  virtual std::uint32_t own_pid() const = 0;
  virtual bool alive(std::uint32_t pid) const = 0;
  // As process_start_time.
  virtual std::optional<std::uint64_t> start_time(std::uint32_t pid) const = 0;
};

// What the system-proxy code reaches outside the program. One per program; tests build their own
// over a temporary registry and a recording starter.
struct SystemProxyHost {
  std::shared_ptr<const platform::Registry> registry;
  std::shared_ptr<platform::Wininet> wininet;
  std::shared_ptr<platform::DetachedStarter> starter;
  // The marker file's reads and writes.
  std::shared_ptr<platform::FileOps> files;
  std::shared_ptr<const ProxyProcesses> processes;
  // `proxy_guard`: the guard this program started, or none. Its own lock, taken only for the
  // guard's check and start.
  mutable guarded::Guarded<std::optional<platform::DetachedProcess>> proxy_guard;
};

// The real facilities: the platform root's registry and WinINet, this process, /proc.
std::shared_ptr<SystemProxyHost> system_proxy_host();

// The LAN connection's settings, the flags by `flags_option` (10 or 1); the texts absent when
// null or empty. The error is the system's.
std::expected<ProxySnapshot, platform::SysError> read_wininet_proxy(const SystemProxyHost& host,
                                                                    std::uint32_t flags_option);

// Writes the snapshot back (its flags with the direct bit added, the three texts); without one
// only the direct flag. The error's message is the failed apply's text (platform::apply_failure_text).
std::expected<void, platform::SysError> restore_proxy_snapshot(const SystemProxyHost& host,
                                                               const std::optional<ProxySnapshot>& snapshot);

// The guard executable beside the program's `executable`.
std::string proxy_guard_path(std::string_view executable);

// Writes (true) or deletes (false) the RunOnce clean-up value; failures are silent.
void set_proxy_cleanup_runonce(const SystemProxyHost& host, bool set);

}  // namespace engine

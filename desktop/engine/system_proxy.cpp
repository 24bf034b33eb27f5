/*
 * Reads the LAN connection's proxy settings into a snapshot, writes a snapshot back, and keeps a
 * per-user RunOnce value that starts this program with --cleanup-proxy. The functions keep no
 * state of their own and reach the system through the host that system_proxy_host assembles. A
 * process's identity comes from /proc instead: its start ticks and the boot id are hashed, so a
 * reused pid can be told from the earlier process. Failed reads come back as an empty optional or
 * an error, while the RunOnce update drops its failures.
 */
#include "desktop/engine/system_proxy.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/system/process.hpp"

namespace engine {

namespace {

// Reads to the end of the stream without asking for a size, since /proc files report none. An
// existing but empty file gives an empty string, not none, so callers check for that themselves.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// FNV-1a: the boot id and the start ticks folded into one number.
std::uint64_t fold(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// For "42 (a) b) S 1 ..." the cut falls after the second parenthesis, so the first word read is S,
// field 3, and the twentieth is field 22.
std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself: count from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Fields after the name start with the third (state); the start time is the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  // The whole field must be a number; a partly parsed one such as "12x" is refused.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

// Without a snapshot only the flags are listed, so the three texts are not part of the change.
// With one, a text it lacks is still passed on as absent.
std::vector<platform::PerConnOption> restore_options(const std::optional<ProxySnapshot>& snapshot) {
  if (!snapshot) return {{platform::kPerConnFlags, platform::kProxyTypeDirect}};
  return {
      {platform::kPerConnFlags, snapshot->flags | platform::kProxyTypeDirect},
      {platform::kPerConnProxyServer, snapshot->server},
      {platform::kPerConnProxyBypass, snapshot->bypass},
      {platform::kPerConnAutoconfigUrl, snapshot->autoconfigUrl},
  };
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  // The boot's id, not its wall-clock time: /proc/stat's btime moves with clock adjustments,
  // and two reads of one process must agree.
  const auto boot = read_small_file("/proc/sys/kernel/random/boot_id");
  // With an empty boot id the hash would rest on the ticks alone, and equal ticks from two boots
  // would match.
  if (!boot || boot->empty()) return std::nullopt;
  // The result is good only for an equality test; it has no order and cannot be turned back into a
  // time.
  const auto hash = fold(fold(0xcbf29ce484222325ULL, *boot), std::to_string(*ticks));
  return hash;
}

namespace {

class SystemProxyProcesses final : public ProxyProcesses {
 public:
  std::optional<std::string> own_executable_path() const override { return platform::own_executable_path(); }
  std::uint32_t own_pid() const override { return static_cast<std::uint32_t>(::getpid()); }
  bool alive(std::uint32_t pid) const override { return platform::process_alive(pid); }
  std::optional<std::uint64_t> start_time(std::uint32_t pid) const override { return process_start_time(pid); }
};

}  // namespace

std::shared_ptr<SystemProxyHost> system_proxy_host() {
  auto host = std::make_shared<SystemProxyHost>();
  auto registry = std::make_shared<const platform::Registry>(platform::Registry::for_platform_root());
  host->registry = registry;
  host->wininet = std::make_shared<platform::Wininet>(registry);
  host->starter = std::make_shared<platform::DetachedStarter>();
  host->files = std::make_shared<platform::PosixFileOps>();
  host->processes = std::make_shared<SystemProxyProcesses>();
  return host;
}

std::expected<ProxySnapshot, platform::SysError> read_wininet_proxy(const SystemProxyHost& host,
                                                                    std::uint32_t flags_option) {
  // The positions matter: the flags are read back from index 0 and the texts from 1 to 3.
  std::array<platform::PerConnOption, 4> options{{
      {flags_option, std::uint32_t{0}},
      {platform::kPerConnProxyServer, std::nullopt},
      {platform::kPerConnProxyBypass, std::nullopt},
      {platform::kPerConnAutoconfigUrl, std::nullopt},
  }};
  if (auto ok = host.wininet->query_options(options); !ok) return std::unexpected(ok.error());
  auto text = [&](std::size_t i) {
    auto t = std::get<std::optional<std::string>>(options[i].value);
    return (t && t->empty()) ? std::nullopt : t;
  };
  return ProxySnapshot{.flags = std::get<std::uint32_t>(options[0].value),
                       .server = text(1),
                       .bypass = text(2),
                       .autoconfigUrl = text(3),
                       .https = std::nullopt,
                       .kind = std::nullopt};
}

std::expected<void, platform::SysError> restore_proxy_snapshot(const SystemProxyHost& host,
                                                               const std::optional<ProxySnapshot>& snapshot) {
  // The error keeps the system's code but carries the text built from the failed apply.
  auto applied = platform::apply_wininet_proxy_options(*host.wininet, restore_options(snapshot));
  if (!applied)
    return std::unexpected(platform::SysError{applied.error().code, platform::apply_failure_text(applied.error())});
  return {};
}

// "/opt/app/main" gives "/opt/app/q58-proxy-guard"; a bare "main" gives a relative path.
std::string proxy_guard_path(std::string_view executable) {
  return (std::filesystem::path(executable).parent_path() / std::string(kProxyGuardProgram)).string();
}

void set_proxy_cleanup_runonce(const SystemProxyHost& host, bool set) {
  auto key = platform::create_registry_key(*host.registry, platform::RootKey::CurrentUser, kRunOnceKey,
                                           platform::kKeyAllAccess);
  if (!key) return;
  if (!set) {
    (void)platform::delete_registry_value(*key, kProxyCleanupValue);
    return;
  }
  // If the own path is unknown, a value written earlier stays as it was.
  const auto exe = host.processes->own_executable_path();
  if (!exe) return;
  (void)platform::set_registry_string(*key, kProxyCleanupValue, fmt::format("\"{}\" --cleanup-proxy", *exe));
}

}  // namespace engine

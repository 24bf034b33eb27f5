#include "desktop/engine/system_proxy.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "desktop/engine/disconnect.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/system/process.hpp"

namespace engine {

namespace {

constexpr std::string_view kGuardFailed = "Не удалось запустить сторожа системного прокси: {}";
constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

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
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

std::vector<platform::PerConnOption> restore_options(const std::optional<ProxySnapshot>& snapshot) {
  if (!snapshot) return {{platform::kPerConnFlags, platform::kProxyTypeDirect}};
  return {
      {platform::kPerConnFlags, snapshot->flags | platform::kProxyTypeDirect},
      {platform::kPerConnProxyServer, snapshot->server},
      {platform::kPerConnProxyBypass, snapshot->bypass},
      {platform::kPerConnAutoconfigUrl, snapshot->autoconfigUrl},
  };
}

// Writes beside the marker and renames over it, so a reader never meets half a marker.
std::expected<void, std::string> write_marker(platform::FileOps& files, const std::filesystem::path& path,
                                              const ProxyMarker& marker) {
  auto fail = [](std::error_code ec) { return std::unexpected(platform::errno_text(ec.value())); };
  if (auto made = files.create_directories(path.parent_path()); !made) return fail(made.error());
  const auto temp = std::filesystem::path(path).concat(".tmp");
  auto fd = files.open_for_write(temp);
  if (!fd) return fail(fd.error());
  auto written = files.write_all(*fd, model::write_proxy_marker(marker));
  files.close(*fd);
  if (!written) {
    (void)files.remove_file(temp);
    return fail(written.error());
  }
  if (auto moved = files.rename_replace(temp, path); !moved) {
    (void)files.remove_file(temp);
    return fail(moved.error());
  }
  return {};
}

// The marker an earlier session left in place, when it reads.
std::optional<ProxyMarker> earlier_marker(platform::FileOps& files, const std::filesystem::path& path) {
  auto text = files.read_file(path);
  if (!text) return std::nullopt;
  return model::read_proxy_marker(*text);
}

void log_guard_failure(state::AppState& state, const std::string& text) {
  state::append_log_line(*state.runtime, "app", fmt::format(fmt::runtime(kGuardFailed), text));
}

// Keeps a guard that still runs; otherwise starts one, breaking away from the job when allowed.
void start_proxy_guard(const SystemProxyHost& host, state::AppState& state) {
  auto slot = host.proxy_guard.lock();
  if (slot.poisoned()) {
    log_guard_failure(state, std::string(kPoisonedLock));
    return;
  }
  if (*slot && (*slot)->running()) return;
  const auto exe = host.own_executable_path ? host.own_executable_path() : std::nullopt;
  if (!exe) {
    log_guard_failure(state, platform::error_text(platform::windows_error(platform::kErrorFileNotFound)));
    return;
  }
  platform::DetachedStart start{
      .program = *exe, .args = {fmt::format("--proxy-watchdog={}", host.own_pid())}, .creation_flags = kGuardFlags};
  auto guard = host.starter->start(start);
  if (!guard) {
    start.creation_flags = kGuardFallbackFlags;
    guard = host.starter->start(start);
  }
  if (!guard) {
    log_guard_failure(state, platform::error_text(guard.error()));
    return;
  }
  *slot = std::move(*guard);
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  // The boot's id, not its wall-clock time: /proc/stat's btime moves with clock adjustments,
  // and two reads of one process must agree.
  const auto boot = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!boot || boot->empty()) return std::nullopt;
  const auto hash = fold(fold(0xcbf29ce484222325ULL, *boot), std::to_string(*ticks));
  return hash;
}

std::shared_ptr<SystemProxyHost> system_proxy_host() {
  auto host = std::make_shared<SystemProxyHost>();
  auto registry = std::make_shared<const platform::Registry>(platform::Registry::for_platform_root());
  host->registry = registry;
  host->wininet = std::make_shared<platform::Wininet>(registry);
  host->starter = std::make_shared<platform::DetachedStarter>();
  host->files = std::make_shared<platform::PosixFileOps>();
  host->own_executable_path = platform::own_executable_path;
  host->own_pid = [] { return static_cast<std::uint32_t>(::getpid()); };
  host->process_alive = platform::process_alive;
  host->process_start_time = process_start_time;
  return host;
}

std::expected<ProxySnapshot, std::string> read_wininet_proxy(const SystemProxyHost& host, std::uint32_t flags_option) {
  std::array<platform::PerConnOption, 4> options{{
      {flags_option, std::uint32_t{0}},
      {platform::kPerConnProxyServer, std::nullopt},
      {platform::kPerConnProxyBypass, std::nullopt},
      {platform::kPerConnAutoconfigUrl, std::nullopt},
  }};
  if (auto ok = host.wininet->query_options(options); !ok) return std::unexpected(platform::error_text(ok.error()));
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

std::expected<void, std::string> restore_proxy_snapshot(const SystemProxyHost& host,
                                                        const std::optional<ProxySnapshot>& snapshot) {
  return platform::apply_wininet_proxy_options(*host.wininet, restore_options(snapshot));
}

void set_proxy_cleanup_runonce(const SystemProxyHost& host, bool set) {
  auto key = platform::create_registry_key(*host.registry, platform::RootKey::CurrentUser, kRunOnceKey,
                                           platform::kKeyAllAccess);
  if (!key) return;
  if (!set) {
    (void)platform::delete_registry_value(*key, kProxyCleanupValue);
    return;
  }
  const auto exe = host.own_executable_path ? host.own_executable_path() : std::nullopt;
  if (!exe) return;
  (void)platform::set_registry_string(*key, kProxyCleanupValue, fmt::format("\"{}\" --cleanup-proxy", *exe));
}

boost::asio::awaitable<std::expected<std::shared_ptr<EngineSession>, commands::CommandError>> take_over_system_proxy(
    std::shared_ptr<EngineSession> session, std::uint16_t http_port) {
  auto state = session->state;
  const SystemProxyHost& host = *state->system_proxy;
  const std::string server = fmt::format("127.0.0.1:{}", http_port);

  auto read = read_wininet_proxy(host, platform::kPerConnFlagsUi);
  if (!read) read = read_wininet_proxy(host, platform::kPerConnFlags);
  std::optional<ProxySnapshot> previous;
  // Our own server left on by an earlier run is no setting to give back.
  if (read && !((read->flags & platform::kProxyTypeProxy) != 0 && read->server == server)) previous = *read;
  // A marker kept because its restore failed names the proxy still in force: the settings from
  // before it are the user's, and overwriting it must not lose them (nor keep its dead port).
  if (read && (read->flags & platform::kProxyTypeProxy) != 0) {
    if (auto kept = earlier_marker(*host.files, session->marker_path); kept && read->server == kept->server)
      previous = kept->previous;
  }

  const std::uint32_t pid = host.own_pid();
  ProxyMarker marker{.server = server, .pid = pid, .started = host.process_start_time(pid), .previous = previous};
  // Without the marker nothing could give the proxy back after a crash, so the switch waits
  // for it; the session holds no system-proxy record yet and its end leaves the proxy alone.
  if (auto written = write_marker(*host.files, session->marker_path, marker); !written) {
    co_await restore_after_stop(session, *state);
    co_return std::unexpected(commands::error_with_message("sysproxy_failed", std::move(written).error()));
  }
  set_proxy_cleanup_runonce(host, true);
  session->system_proxy = marker;

  const std::array<platform::PerConnOption, 3> options{{
      {platform::kPerConnFlags, platform::kProxyTypeDirect | platform::kProxyTypeProxy},
      {platform::kPerConnProxyServer, server},
      {platform::kPerConnProxyBypass, std::string(kProxyBypassList)},
  }};
  if (auto applied = platform::apply_wininet_proxy_options(*host.wininet, options); !applied) {
    co_await restore_after_stop(session, *state);
    co_return std::unexpected(commands::error_with_message("sysproxy_failed", std::move(applied).error()));
  }
  start_proxy_guard(host, *state);
  co_return session;
}

}  // namespace engine

namespace state {

std::shared_ptr<engine::SystemProxyHost> make_system_proxy_host() { return engine::system_proxy_host(); }

}  // namespace state

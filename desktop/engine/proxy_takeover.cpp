#include "desktop/engine/proxy_takeover.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "desktop/engine/disconnect.hpp"
#include "desktop/engine/system_proxy.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "platform/system/process.hpp"

namespace engine {

namespace {

constexpr std::string_view kGuardFailed = "Не удалось запустить сторожа системного прокси: {}";
constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Writes beside the marker and renames over it, so a reader never meets half a marker.
std::expected<void, platform::SysError> write_marker(platform::FileOps& files, const std::filesystem::path& path,
                                                     const ProxyMarker& marker) {
  auto fail = [](std::error_code ec) { return std::unexpected(platform::errno_error(ec.value())); };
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
// The guard is the small executable beside the program, not a second copy of the program.
void start_proxy_guard(const SystemProxyHost& host, state::AppState& state) {
  auto slot = host.proxy_guard.lock();
  if (slot.poisoned()) {
    log_guard_failure(state, std::string(kPoisonedLock));
    return;
  }
  if (*slot && (*slot)->running()) return;
  const auto exe = host.processes->own_executable_path();
  if (!exe) {
    log_guard_failure(state, platform::error_text(platform::windows_error(platform::kErrorFileNotFound)));
    return;
  }
  platform::DetachedStart start{.program = proxy_guard_path(*exe),
                                .args = {fmt::format("--proxy-watchdog={}", host.processes->own_pid())},
                                .creation_flags = kGuardFlags};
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

boost::asio::awaitable<std::expected<std::shared_ptr<EngineSession>, command_error::CommandError>>
take_over_system_proxy(std::shared_ptr<EngineSession> session, std::uint16_t http_port) {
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

  const std::uint32_t pid = host.processes->own_pid();
  ProxyMarker marker{.server = server, .pid = pid, .started = host.processes->start_time(pid), .previous = previous};
  // Without the marker nothing could give the proxy back after a crash, so the switch waits
  // for it; the session holds no system-proxy record yet and its end leaves the proxy alone.
  if (auto written = write_marker(*host.files, session->marker_path, marker); !written) {
    co_await restore_after_stop(session, *state);
    co_return std::unexpected(
        command_error::error_with_message(command_error::Code::sysproxy_failed, platform::error_text(written.error())));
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
    co_return std::unexpected(command_error::error_with_message(command_error::Code::sysproxy_failed,
                                                                platform::apply_failure_text(applied.error())));
  }
  start_proxy_guard(host, *state);
  co_return session;
}

}  // namespace engine

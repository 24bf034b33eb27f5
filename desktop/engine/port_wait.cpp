/*
 * Decides when an engine's local ports are ready by polling. Each round tries a loopback
 * connection and, for an engine, reads the kernel's listener tables, matches their socket inodes
 * with the engine's open descriptors and judges who holds each port. An undecided verdict means
 * another round after a pause, until the deadline. The clock, the pause and the tables come
 * through the wait environment, and the cancellable forms run the same waits in a race with the
 * stop signal.
 */
#include "desktop/engine/port_wait.hpp"

#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "core/base/ip.hpp"
#include "core/model/outbound.hpp"
#include "desktop/engine/stop_race.hpp"
#include "desktop/net/net_sockets.hpp"

namespace engine {

namespace asio = boost::asio;
using command_error::CommandError;

namespace {

// The table rows carry no process id, so all foreign owners share this one value; it must never
// equal an engine's id or the 0 that stands for no engine.
constexpr std::uint32_t kOtherProcess = UINT32_MAX;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

std::optional<std::uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

// The kernel prints each 32-bit word of the address in host order (little-endian here).
std::optional<ip::Address> parse_proc_address(std::string_view hex, bool v6) {
  const std::size_t bytes = v6 ? 16 : 4;
  // Exactly 8 or 32 digits; this keeps the indexing below within the text.
  if (hex.size() != bytes * 2) return std::nullopt;
  ip::Address a;
  a.v6 = v6;
  for (std::size_t word = 0; word < bytes / 4; ++word) {
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t at = word * 8 + (3 - b) * 2;
      const auto hi = hex_digit(hex[at]);
      const auto lo = hex_digit(hex[at + 1]);
      if (!hi || !lo) return std::nullopt;
      a.bytes[word * 4 + b] = static_cast<std::uint8_t>(*hi << 4 | *lo);
    }
  }
  return a;
}

std::set<std::uint64_t> socket_inodes(std::uint32_t pid) {
  std::set<std::uint64_t> out;
  // Without an engine no inode is its own, so no row can be taken for the engine's.
  if (pid == 0) return out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto target = std::filesystem::read_symlink(it->path(), ec);
    if (ec) {
      // A descriptor may be closed between the listing and this read. The error has to be cleared,
      // or the loop's condition would end the scan early.
      ec.clear();
      continue;
    }
    const std::string t = target.string();
    if (t.rfind("socket:[", 0) == 0 && t.back() == ']') {
      try {
        // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
        // characters, and 14 - 9 leaves the 5 digits. A number that does not parse throws, and the
        // link is passed over.
        out.insert(std::stoull(t.substr(8, t.size() - 9)));
      } catch (...) {}
    }
  }
  return out;
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  // An error of the wait, such as the timer's cancellation, lands in `ec` instead of being thrown,
  // and the sleep simply ends.
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
}

CommandError error_of(command_error::Code code, std::string message = {}) {
  return CommandError{code, std::move(message), std::nullopt};
}

}  // namespace

std::vector<ListenerEntry> parse_listener_rows(std::string_view text, bool v6, std::uint32_t pid,
                                               const std::function<bool(std::uint64_t inode)>& ours) {
  // Read every 100 ms of a wait over tables of thousands of rows: split by hand, no streams.
  std::vector<ListenerEntry> out;
  // Hands out views into `text`, so nothing is copied; a last line without a line feed is still
  // returned.
  const auto next_line = [&text]() -> std::optional<std::string_view> {
    if (text.empty()) return std::nullopt;
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
  };
  next_line();  // the heading
  while (const auto row = next_line()) {
    std::string_view rest = *row;
    // The first ten columns suffice: 1 is the local address and port, 3 the state, 9 the inode. A
    // row with fewer is skipped.
    std::array<std::string_view, 10> fields{};
    std::size_t count = 0;
    while (count < fields.size()) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find(' ');
      fields[count++] = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (count < fields.size() || fields[3] != "0A") continue;  // TCP_LISTEN
    const std::string_view local = fields[1];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    const auto address = parse_proc_address(local.substr(0, colon), v6);
    // Parsed into a wide integer so that a port above 65535 is refused below instead of being cut
    // to 16 bits. The port is hexadecimal, the inode decimal: "0100007F:1F90" is port 8080.
    std::uint64_t port = 0, node = 0;
    const std::string_view port_text = local.substr(colon + 1);
    const std::string_view inode_text = fields[9];
    if (!address ||
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16).ec != std::errc() ||
        std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), node).ec != std::errc() ||
        port > 0xffff)
      continue;
    out.push_back(
        {ours(node) ? pid : kOtherProcess, static_cast<std::uint16_t>(port), outbound::address_kind(*address)});
  }
  return out;
}

std::optional<std::vector<ListenerEntry>> system_listener_table(std::uint32_t pid, bool v6) {
  std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  // A table that cannot be opened is told apart from one without listeners, which gives an empty
  // list.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // Read after the table, so that a listener opened in between is at worst absent from the rows,
  // not listed and taken for another process's.
  const auto inodes = socket_inodes(pid);
  return parse_listener_rows(text.str(), v6, pid, [&](std::uint64_t n) { return inodes.contains(n); });
}

PortOwnership port_held_by_other(std::span<const std::uint16_t> ports, std::uint32_t pid, const ListenerTable& tables) {
  auto v4 = tables(pid, false);
  // The IPv4 table is required, and without it the answer is undecided; the IPv6 one only adds
  // rows when it can be read.
  if (!v4) return {};
  std::vector<ListenerEntry> entries;
  for (const auto& e : *v4)
    if (e.kind != 2) entries.push_back(e);
  if (auto v6 = tables(pid, true))
    for (const auto& e : *v6)
      if (e.kind != 2) entries.push_back(e);
  // With no ports to check the answer is undecided, never ours.
  if (ports.empty()) return {};

  PortOwner result = PortOwner::ours;
  for (const std::uint16_t port : ports) {
    if (entries.empty()) {
      result = PortOwner::undecided;
      continue;
    }
    bool fine = false;
    for (const auto& e : entries)
      if (e.port == port && e.kind == 1 && e.pid != pid) return {PortOwner::busy, port};
    for (const auto& e : entries) fine = fine || (e.port == port && e.kind == 1 && e.pid == pid);
    if (fine) continue;
    bool ours_unspecified = false;
    for (const auto& e : entries)
      ours_unspecified = ours_unspecified || (e.port == port && e.kind == 0 && e.pid == pid);
    if (ours_unspecified) {
      for (const auto& e : entries)
        if (e.port == port && e.kind == 0 && e.pid != pid) return {PortOwner::busy, port};
      continue;
    }
    // Does not return yet: a later port may still be busy, and that outranks undecided. One
    // undecided port is enough to keep the whole answer from being ours.
    result = PortOwner::undecided;
  }
  return {result, 0};
}

namespace {

class SystemWaitEnv final : public WaitEnv {
 public:
  std::int64_t monotonic_ms() const override { return clock_.monotonic_ms(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) const override { return timer_sleep(delay); }
  std::optional<std::vector<ListenerEntry>> listener_table(std::uint32_t pid, bool v6) const override {
    return system_listener_table(pid, v6);
  }

 private:
  platform::SystemClock clock_;
};

}  // namespace

WaitEnvPtr system_wait_env() { return std::make_shared<SystemWaitEnv>(); }

asio::awaitable<WaitResult> wait_core_port(WaitEnvPtr env, std::chrono::milliseconds limit,
                                           std::vector<std::uint16_t> ports, CoreProcess core) {
  // Taken when the wait is first awaited, not when it is created, and on the monotonic clock, so a
  // change of the system time does not move it.
  const std::int64_t deadline = env->monotonic_ms() + limit.count();
  // An empty list can never succeed, because ownership then stays undecided; such a wait ends with
  // the engine's end or the time-out.
  const std::uint16_t probe = ports.empty() ? 0 : ports.front();
  const ListenerTable tables = [&env](std::uint32_t pid, bool v6) { return env->listener_table(pid, v6); };
  for (;;) {
    // Checked first in each round, so an engine that has already ended is reported as failed even
    // if another program accepts on its port.
    if (core.exited && core.exited->get()) co_return std::unexpected(error_of(command_error::Code::core_failed));
    // An accepted connection does not tell who accepted it, so the owner is checked next. The
    // tables are read only once something accepts, which spares that work while the engine is
    // still starting.
    if (net::loopback_accepts(probe)) {
      const auto owner = port_held_by_other(ports, core.pid.value_or(0), tables);
      // Undecided falls through to the next poll, for example when the first port is open and the
      // second is not yet.
      if (owner.owner == PortOwner::ours) co_return WaitResult{};
      if (owner.owner == PortOwner::busy)
        co_return std::unexpected(error_of(command_error::Code::port_busy, std::to_string(owner.port)));
    }
    // Tested after the attempt, so even a limit of zero gets one try. With a limit of 250 ms and
    // polls near 0, 100, 200 and 300 ms, the last one still may succeed before the time-out is
    // reported.
    if (env->monotonic_ms() >= deadline) co_return std::unexpected(error_of(command_error::Code::core_timeout));
    auto pause = env->sleep(kPollInterval);
    co_await std::move(pause);
  }
}

// Does not ask who holds the port: any program accepting on it counts as success. Use the engine
// form where the owner matters.
asio::awaitable<WaitResult> wait_local_port(WaitEnvPtr env, std::uint16_t port, std::chrono::milliseconds limit) {
  const std::int64_t deadline = env->monotonic_ms() + limit.count();
  for (;;) {
    if (net::loopback_accepts(port)) co_return WaitResult{};
    if (env->monotonic_ms() >= deadline) co_return std::unexpected(error_of(command_error::Code::core_timeout));
    auto pause = env->sleep(kPollInterval);
    co_await std::move(pause);
  }
}

asio::awaitable<WaitResult> wait_core_port_cancellable(state::AppState& state, WaitEnvPtr env,
                                                       std::chrono::milliseconds limit,
                                                       std::vector<std::uint16_t> ports, CoreProcess core) {
  // The environment, ports and process handle move into the inner wait, so it does not depend on
  // this coroutine's frame if the stop signal wins.
  auto inner = wait_core_port(std::move(env), limit, std::move(ports), std::move(core));
  auto raced = race_stop_signal<void>(state, std::move(inner));
  co_return co_await std::move(raced);
}

asio::awaitable<WaitResult> wait_local_port_cancellable(state::AppState& state, WaitEnvPtr env, std::uint16_t port,
                                                        std::chrono::milliseconds limit) {
  // Same ownership as above; `state` is only referenced and must outlive the race.
  auto inner = wait_local_port(std::move(env), port, limit);
  auto raced = race_stop_signal<void>(state, std::move(inner));
  co_return co_await std::move(raced);
}

}  // namespace engine

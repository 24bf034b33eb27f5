// Any output of an engine the program runs, read by the program's output reader as each engine's
// output: xray's access lines never reach the log, mihomo's chatter neither, and every other
// non-blank line does, once, under the engine's name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/checks/engine_diagnostics.hpp"
#include "desktop/engine/engine_output.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Every local port is owned, so attribution runs to its end for loopback sources.
const engine::PortOwnerSources kOwners{
    [] { return std::vector<platform::TcpOwner>{{0, 1}, {80, 1}, {50000, 2}}; },
    [](std::uint32_t pid) { return std::optional<std::uint64_t>(pid); },
    [](std::uint32_t pid) { return std::optional<std::string>(pid == 1 ? "C:\\a\\b.exe" : "/"); },
};

// The lines of `bytes` as the reader cleans them, blank ones left out.
std::vector<std::string> clean_lines(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    std::string line = engine::clean_line(bytes.substr(0, feed));
    if (!line.empty()) out.push_back(std::move(line));
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
  }
  return out;
}

void read_as(std::string_view name, std::string_view bytes, const std::vector<std::string>& lines) {
  state::AppParts parts = program::system_app_parts();
  parts.port_owner_sources = std::shared_ptr<const engine::PortOwnerSources>(&kOwners, [](auto*) {});
  auto state = std::make_shared<state::AppState>(std::move(parts));
  state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
  state->proxy_mode_run.store(true);

  const int fd = ::memfd_create("engine", MFD_CLOEXEC);
  require(fd >= 0);
  if (!bytes.empty()) require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, engine::read_core_output(fd, state, std::string(name)), boost::asio::detached);
  io.run();

  std::size_t expected = 0, access = 0;
  for (const std::string& line : lines) {
    const bool is_access = name == "xray" && engine::parse_access_line(line).has_value();
    access += is_access ? 1 : 0;
    if (is_access) continue;
    if (name == "mihomo" && engine_diagnostics::engine_log_is_noise(line)) continue;
    ++expected;
  }
  std::size_t logged = 0;
  for (const state::LogEntry& entry : *state->runtime->log_ring.lock()) {
    require(entry.source == name && !entry.text.empty());
    ++logged;
  }
  require(logged == std::min(expected, state::kLogRingCapacity));
  require(state->connection_table.rows.lock()->size() <= std::min(access, connection_table::kMaxConnectionRows));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = clean_lines(bytes);
  for (const std::string_view name : {"xray", "mihomo", "sing-box"}) read_as(name, bytes, lines);
  return 0;
}

// Feeds arbitrary engine output through the readers' line splitting and the access-line handling,
// and the same bytes through the reader of the system's TCP connection table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/engine/engine_output.hpp"
#include "platform/system/tcp_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)platform::parse_tcp_rows(bytes);

  // Every port is owned, so attribution runs to its end for loopback sources.
  const engine::PortOwnerSources sources{
      [] { return std::vector<platform::TcpOwner>{{0, 1}, {80, 1}, {50000, 2}}; },
      [](std::uint32_t pid) { return std::optional<std::uint64_t>(pid); },
      [](std::uint32_t pid) { return std::optional<std::string>(pid == 1 ? "C:\\a\\b.exe" : "/"); },
  };
  platform::ManualClock clock;
  const engine::AccessContext context{sources, clock};
  connection_table::ConnectionTable table;
  // Split as the reader does, in two chunks so a line may straddle them.
  std::string buffer(bytes.substr(0, size / 2));
  auto lines = engine::take_lines(buffer);
  buffer.append(bytes.substr(size / 2));
  for (auto& line : engine::take_lines(buffer)) lines.push_back(std::move(line));
  lines.push_back(buffer);
  for (const std::string& raw : lines) {
    const std::string line = engine::clean_line(raw);
    (void)engine::handle_access_line(table, line, true, context);
  }
  return 0;
}

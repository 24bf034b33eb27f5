#pragma once
// The machine's IPv4 TCP connections with the processes that own them, as Windows' connection
// table with owning process ids gives them: /proc/net/tcp for the rows, the /proc/<pid>/fd links
// for the owners. Sockets of processes we may not look into stay without an owner.
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// One row of the table: the local port and the socket's inode (0 when the kernel shows none).
struct TcpRow {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
  bool operator==(const TcpRow&) const = default;
};

// The rows of one /proc/net/tcp text, every state; malformed rows are skipped.
std::vector<TcpRow> parse_tcp_rows(std::string_view text);

struct TcpOwner {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  bool operator==(const TcpOwner&) const = default;
};

// Each row whose socket some readable process holds, with that process; one read of the table
// and no retry: empty when it cannot be read.
std::vector<TcpOwner> ipv4_tcp_owners();

}  // namespace platform

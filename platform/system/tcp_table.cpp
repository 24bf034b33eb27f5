/*
 * Finds the process behind each IPv4 TCP socket by joining two parts of /proc on the socket's
 * inode. parse_tcp_rows turns the table's text into ports and inodes, socket_owners maps inodes to
 * pids, and ipv4_tcp_owners puts them together. The table is read first, so a socket closed before
 * the process scan reaches it is left out.
 */
#include "platform/system/tcp_table.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform {

namespace {

// Takes one field off the front of `rest`, treating a run of spaces as one separator: "  a b"
// yields "a" and leaves " b". An empty result means nothing was left.
std::string_view next_field(std::string_view& rest) {
  const auto start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find(' ');
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// Socket inode to the process holding it, over every process whose descriptors we may read.
std::unordered_map<std::uint64_t, std::uint32_t> socket_owners() {
  std::unordered_map<std::uint64_t, std::uint32_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string name = proc->path().filename().string();
    std::uint32_t pid = 0;
    // Entries whose names are not numbers throughout, such as "self", are not processes.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    // Separate from `ec`, so a process whose descriptors may not be listed ends only the inner
    // loop.
    std::error_code fd_ec;
    for (std::filesystem::directory_iterator fd(proc->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end;
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with(']')) continue;
      std::uint64_t inode = 0;
      // Skips the eight characters of "socket:[", and `last` stops at the bracket: "socket:[4021]"
      // gives 4021.
      const char* first = target.data() + 8;
      const char* last = target.data() + target.size() - 1;
      // When processes share a socket, as after a fork, emplace keeps the first one found.
      if (std::from_chars(first, last, inode).ptr == last) out.emplace(inode, pid);
    }
  }
  return out;
}

}  // namespace

std::vector<TcpRow> parse_tcp_rows(std::string_view text) {
  std::vector<TcpRow> out;
  bool heading = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view rest = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (std::exchange(heading, false)) continue;
    // sl, local address, remote address, st, queues, tr, retrnsmt, uid, timeout, inode
    std::string_view fields[10];
    std::size_t count = 0;
    while (count < 10 && !(fields[count] = next_field(rest)).empty()) ++count;
    if (count < 10) continue;
    const std::string_view local = fields[1];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view port_text = local.substr(colon + 1);
    std::uint32_t port = 0;
    std::uint64_t inode = 0;
    // The port is hexadecimal and the inode decimal: "0100007F:1F90" gives port 8080. Both reads
    // must reach the end of their field, so trailing characters reject the row.
    const auto port_read = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port, 16);
    const auto inode_read = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
    if (port_text.empty() || port_read.ptr != port_text.data() + port_text.size() || port > 0xffff ||
        inode_read.ptr != fields[9].data() + fields[9].size())
      continue;
    out.push_back({static_cast<std::uint16_t>(port), inode});
  }
  return out;
}

std::vector<TcpOwner> ipv4_tcp_owners() {
  std::ifstream in("/proc/net/tcp");
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  const auto rows = parse_tcp_rows(text.str());
  if (rows.empty()) return {};
  const auto owners = socket_owners();
  std::vector<TcpOwner> out;
  for (const TcpRow& row : rows) {
    // Sockets that no process holds any more, such as those in TIME_WAIT, show inode 0.
    if (row.inode == 0) continue;
    if (const auto it = owners.find(row.inode); it != owners.end()) out.push_back({row.port, it->second});
  }
  return out;
}

}  // namespace platform

#pragma once
// Loopback listeners bound the way the engines bind their inbounds (SO_REUSEADDR, as Go's
// listeners and the engines' stand-in set it), a port such a listener has served and let go, and
// the ports tests hand to the engines they start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/socket_io.hpp"

namespace test_support {

// A listening socket on 127.0.0.1:`port` (0: the system picks), or -1.
inline int engine_listener(std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

// Ports for the engines tests start. The system never hands a port below its ephemeral range to a
// listener on port 0 or to an outgoing connection, so only another test can take one; each port is
// therefore taken through a lock file of its own in one folder every test process of every tree on
// the machine shares. The lock (flock) stays with the process that took it until it ends, however
// it ends; a port whose lock another process holds is never tried. The lock files stay in the
// folder: removing one could let two processes lock two different files of the same port.
namespace quiet_ports {

inline constexpr const char* kFolder = "/tmp/q58-test-ports";
// From 29000 up older test trees hand ports out without a lock; they stay out of this range.
inline constexpr unsigned kFirst = 15000, kEnd = 29000;

struct Held {
  std::mutex mutex;
  std::map<std::uint16_t, int> locks;  // port -> its open lock file
  unsigned next = std::random_device{}();
};
// Never destroyed: the locks last as long as the process, statics' destructors included.
inline Held& held() {
  static Held* const all = new Held;
  return *all;
}

// The end of the range: the system's first ephemeral port, when lower than kEnd.
inline unsigned range_end() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first_ephemeral = 0;
  if (in >> first_ephemeral) return std::min(kEnd, first_ephemeral);
  return kEnd;
}

// The port's lock file, open and locked; -1 when another process holds the lock, -errno when the
// file cannot be opened. Not inherited by the engines: the port is the test's, and the engine dies
// with the test anyway.
inline int lock_port(std::uint16_t port) {
  const std::string path = std::string(kFolder) + "/" + std::to_string(port) + ".lock";
  // Read-only is enough for flock, and opens a file another user of the machine made.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quiet_ports

// `count` distinct free loopback ports below the system's ephemeral range, each this test
// process's own until it ends. Fails with the reason when the lock folder cannot be used or too
// few ports are left.
inline std::expected<std::vector<std::uint16_t>, std::string> reserve_quiet_ports(std::size_t count) {
  namespace q = quiet_ports;
  q::Held& held = q::held();
  const std::lock_guard lock(held.mutex);
  // Anyone may add lock files: every user's tests share them.
  if (::mkdir(q::kFolder, 01777) == 0) (void)::chmod(q::kFolder, 01777);
  const unsigned end = q::range_end();
  if (end <= q::kFirst) return std::unexpected(std::string("no ports below the system's ephemeral range"));
  const unsigned size = end - q::kFirst;
  std::vector<std::uint16_t> ports;
  std::string trouble;
  for (unsigned tried = 0; tried < size && ports.size() < count; ++tried) {
    const auto port = static_cast<std::uint16_t>(q::kFirst + held.next++ % size);
    if (held.locks.contains(port)) continue;
    const int file = q::lock_port(port);
    if (file < -1) trouble = std::string(q::kFolder) + ": " + std::strerror(-file);
    if (file < 0) continue;
    // A program outside the tests may hold it all the same.
    const int probe = engine_listener(port);
    if (probe < 0) {
      ::close(file);
      continue;
    }
    ::close(probe);
    held.locks.emplace(port, file);
    ports.push_back(port);
  }
  if (ports.size() == count) return ports;
  for (const std::uint16_t port : ports) {
    ::close(held.locks.at(port));
    held.locks.erase(port);
  }
  return std::unexpected(trouble.empty() ? std::string("no free quiet ports left") : trouble);
}

// One such port; throws the reason when there is none, which fails the test that asked.
inline std::uint16_t quiet_port() {
  auto ports = reserve_quiet_ports(1);
  if (!ports) throw std::runtime_error(ports.error());
  return ports->front();
}

// The port of an engine listener that carried one exchange and then closed, the served side first
// (as an engine that stops does): the connection stays in TIME_WAIT on that port for a while. The
// port is a quiet one of this process, so no other test takes it while it waits. 0 when a step
// failed.
inline std::uint16_t port_after_traffic() {
  const auto reserved = reserve_quiet_ports(1);
  const int listener = reserved ? engine_listener(reserved->front()) : -1;
  const std::uint16_t port = listener < 0 ? 0 : bound_port(listener);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      port != 0 && client >= 0 && ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int served = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  char byte = 'x';
  ok = ok && served >= 0 && write_all(served, &byte, 1) && read_exact(client, &byte, 1);
  if (served >= 0) ::close(served);
  // The end of stream shows the served side's close arrived before the client closes too.
  set_receive_timeout(client, 5);
  ok = ok && ::recv(client, &byte, 1, 0) == 0;
  if (client >= 0) ::close(client);
  if (listener >= 0) ::close(listener);
  return ok ? port : 0;
}

}  // namespace test_support

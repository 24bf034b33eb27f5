#pragma once
// A test's reads from a socket or pipe it talks through, each within the real-time limit, so a
// peer that never answers fails the test where it waited instead of holding it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <source_location>
#include <string>

#include "support/gave_up.hpp"
#include "support/real_limit.hpp"

namespace test_support {

namespace detail {

// Whether `fd` turns readable (or ends) before `end`.
inline bool readable_by(int fd, std::chrono::steady_clock::time_point end) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    return polled > 0;
  }
}

}  // namespace detail

// Up to the line feed, which it drops, or the peer's end ("" when nothing came before it). GaveUp,
// naming the caller's line, when neither comes within the real limit.
inline std::string read_line(int fd, std::source_location where = std::source_location::current()) {
  const auto end = std::chrono::steady_clock::now() + kRealLimit;
  std::string line;
  for (;;) {
    if (!detail::readable_by(fd, end))
      throw GaveUp(std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": gave up waiting after " +
                   std::to_string(kRealLimit.count()) + " ms of real time for an answer line; read so far: " + line);
    char c = 0;
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

// Exactly `size` bytes; false when the peer ended first or they did not come within the real limit.
inline bool read_exact_within(int fd, void* data, std::size_t size) {
  const auto end = std::chrono::steady_clock::now() + kRealLimit;
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    if (!detail::readable_by(fd, end)) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// For a socket the code under test reads with blocking calls of its own: a receive that waits the
// real limit fails, as a closed peer would.
inline void limit_receives(int fd) {
  const timeval limit{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(kRealLimit).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

}  // namespace test_support

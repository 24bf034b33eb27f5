#pragma once
// A plain HTTP/1.1 server on 127.0.0.1 that keeps every connection open for further requests
// and counts connections and requests, so tests can tell a reused connection from a new one.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/loopback_server.hpp"

namespace test_support {

class KeepAliveServer {
 public:
  KeepAliveServer() : listener_([this](int fd) { serve(fd); }) {}

  std::uint16_t port() const { return listener_.port(); }

  int connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections the client has not closed yet.
  int open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Waits up to `limit` for the client to close every connection; false when one stays open.
  bool wait_all_closed(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (open() > 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  void serve(int fd) {
    {
      std::lock_guard lock(mutex_);
      ++accepted_;
      ++open_;
    }
    std::string head;
    char c = 0;
    // Heads only: the clients here send no bodies.
    while (::recv(fd, &c, 1, 0) == 1) {
      head += c;
      if (!head.ends_with("\r\n\r\n")) continue;
      const bool is_head = head.starts_with("HEAD ");
      head.clear();
      {
        std::lock_guard lock(mutex_);
        ++requests_;
      }
      const std::string out = is_head ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"
                                      : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (!write_all(fd, out.data(), out.size())) break;
    }
    std::lock_guard lock(mutex_);
    --open_;
  }

  mutable std::mutex mutex_;
  int accepted_ = 0;
  int requests_ = 0;
  int open_ = 0;
  // Last: its threads use the members above.
  LoopbackListener listener_;
};

}  // namespace test_support

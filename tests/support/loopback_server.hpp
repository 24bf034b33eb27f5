/*
 * One accept thread puts each client socket in a shared set and starts a worker, which runs the
 * handler, then removes and closes the socket. A mutex guards the set between the accept thread,
 * the workers and the destructor. Destruction joins the accept thread first, so the set and the
 * worker list can no longer grow.
 */
#pragma once
// A TCP listener on 127.0.0.1 (a port the system picks) that runs a handler per connection on
// its own thread. Destruction stops accepting, shuts every open connection down and joins.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/socket_io.hpp"

namespace test_support {

class LoopbackListener {
 public:
  using Handler = std::function<void(int fd)>;

  // `port` 0: one the system picks.
  explicit LoopbackListener(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind");
    }
    // With `port` 0, getsockname has replaced the zero in `addr` with the port bound.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackListener() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mutex_);
      // Shutdown wakes a handler blocked in recv but leaves the descriptor for its worker to
      // close.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined with the mutex released, since each worker needs it to finish.
    for (auto& t : workers_) t.join();
  }

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets the loop see `stop_` even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      set_receive_timeout(client, 10);
      std::lock_guard lock(mutex_);
      open_.insert(client);
      workers_.emplace_back([this, client] {
        handler_(client);
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number already reused.
        std::lock_guard inner(mutex_);
        open_.erase(client);
        ::close(client);
      });
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace test_support

#pragma once
// A loopback server that takes connections and never answers: it reads what the client sends
// and counts the connections it took and those the client closed, so a test sees a cancelled
// client let go of its connection.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "support/loopback_server.hpp"

namespace test_support {

class SilentPeer {
 public:
  SilentPeer()
      : listener_([this](int fd) {
          ++accepted_;
          char byte = 0;
          for (;;) {
            const ssize_t got = ::recv(fd, &byte, 1, 0);
            if (got > 0 || (got < 0 && errno == EINTR)) continue;
            if (got == 0) ++ended_;
            return;
          }
        }) {}

  std::uint16_t port() const { return listener_.port(); }
  int accepted() const { return accepted_.load(); }
  // Connections the client closed or shut down.
  int ended() const { return ended_.load(); }

 private:
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  LoopbackListener listener_;  // last: its threads stop before the counters go
};

}  // namespace test_support

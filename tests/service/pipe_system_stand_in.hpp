#pragma once
// The pipe server's system in tests: the thread starts the test gives, and the peers and session
// ids it gives (the real ones by default).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/ipc/pipe_server.hpp"

namespace test_support {

class PipeSystemStandIn final : public platform::PipeServerSystem {
 public:
  using StartThread = std::function<std::expected<void, platform::SysError>(std::function<void()>)>;
  using SessionOf = std::function<std::optional<std::uint32_t>(std::uint32_t pid)>;
  using PeerOf = std::function<std::optional<platform::PeerCredentials>(int fd)>;
  // The listener's accept: a descriptor, or -1 with errno set.
  using AcceptOn = std::function<int(int listener)>;

  explicit PipeSystemStandIn(StartThread start) : start(std::move(start)) {}

  std::optional<platform::PeerCredentials> peer(int fd) override { return peer_of(fd); }
  std::optional<std::uint32_t> session_id(std::uint32_t pid) override { return session(pid); }
  std::expected<void, platform::SysError> start_thread(std::function<void()> body) override {
    return start(std::move(body));
  }
  int accept(int listener) override {
    return accept_on ? accept_on(listener) : platform::PipeServerSystem::accept(listener);
  }

  StartThread start;
  SessionOf session = platform::audit_session_id;
  PeerOf peer_of = platform::socket_peer_credentials;
  AcceptOn accept_on{};
};

}  // namespace test_support

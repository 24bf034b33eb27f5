#pragma once
// A small SOCKS5 server on 127.0.0.1 for tunnel routes: CONNECT only, with or without a user
// name and password. It connects to loopback targets only; a name or port is mapped through
// `targets` ("host:port" -> "127.0.0.1:port"), so a test can send a manifest host through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_server.hpp"

namespace test_support {

class Socks5Server {
 public:
  using Credentials = std::pair<std::string, std::string>;

  explicit Socks5Server(std::optional<Credentials> credentials = std::nullopt,
                        std::map<std::string, std::string> targets = {})
      : credentials_(std::move(credentials)), targets_(std::move(targets)), listener_([this](int fd) { serve(fd); }) {}

  std::uint16_t port() const { return listener_.port(); }

  // "socks5h://[user:password@]127.0.0.1:<port>"
  std::string url() const {
    std::string auth = credentials_ ? credentials_->first + ":" + credentials_->second + "@" : "";
    return "socks5h://" + auth + "127.0.0.1:" + std::to_string(port());
  }

  // Each CONNECT target as the client named it ("host:port"), in order.
  std::vector<std::string> targets_asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve(int fd) {
    std::array<unsigned char, 2> hello{};
    if (!read_exact(fd, hello.data(), 2) || hello[0] != 5) return;
    std::vector<unsigned char> methods(hello[1]);
    if (!read_exact(fd, methods.data(), methods.size())) return;
    const unsigned char wanted = credentials_ ? 2 : 0;
    bool offered = false;
    for (unsigned char m : methods) offered = offered || m == wanted;
    const unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? wanted : 0xff)};
    if (!write_all(fd, choice, 2) || !offered) return;
    if (credentials_ && !authenticate(fd)) return;

    std::array<unsigned char, 4> req{};
    if (!read_exact(fd, req.data(), 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      std::array<unsigned char, 4> a{};
      if (!read_exact(fd, a.data(), 4)) return;
      host =
          std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    } else if (req[3] == 3) {
      unsigned char len = 0;
      if (!read_exact(fd, &len, 1)) return;
      host.resize(len);
      if (!read_exact(fd, host.data(), len)) return;
    } else {
      reply(fd, 8);  // address type not supported
      return;
    }
    std::array<unsigned char, 2> port_bytes{};
    if (!read_exact(fd, port_bytes.data(), 2)) return;
    const std::string asked = host + ":" + std::to_string(port_bytes[0] << 8 | port_bytes[1]);
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(asked);
    }
    std::string target = asked;
    if (auto it = targets_.find(asked); it != targets_.end()) target = it->second;
    const auto colon = target.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    // Loopback only: this server must never reach out of the machine.
    if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
      reply(fd, 2);  // not allowed
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (upstream >= 0) ::close(upstream);
      reply(fd, 5);  // connection refused
      return;
    }
    if (reply(fd, 0)) relay(fd, upstream, 10000);
    ::close(upstream);
  }

  bool authenticate(int fd) {
    unsigned char ver = 0, ulen = 0, plen = 0;
    if (!read_exact(fd, &ver, 1) || ver != 1 || !read_exact(fd, &ulen, 1)) return false;
    std::string user(ulen, '\0');
    if (!read_exact(fd, user.data(), ulen) || !read_exact(fd, &plen, 1)) return false;
    std::string password(plen, '\0');
    if (!read_exact(fd, password.data(), plen)) return false;
    const bool ok = user == credentials_->first && password == credentials_->second;
    const unsigned char answer[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    return write_all(fd, answer, 2) && ok;
  }

  static bool reply(int fd, unsigned char code) {
    const unsigned char r[10] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
    return write_all(fd, r, sizeof r);
  }


  std::optional<Credentials> credentials_;
  std::map<std::string, std::string> targets_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  // Last: its threads use the members above.
  LoopbackListener listener_;
};

}  // namespace test_support

#pragma once
// A small SOCKS5 server on 127.0.0.1 for tunnel routes: CONNECT and UDP ASSOCIATE, with or
// without a user name and password. It connects to loopback targets only; a name or port is mapped through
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
#include "tests/support/udp_relay.hpp"

namespace test_support {

class Socks5Server {
 public:
  using Credentials = std::pair<std::string, std::string>;

  // Answers a test makes the server give in place of the right ones; none: the right one.
  struct Script {
    std::optional<unsigned char> method;        // the chosen method of the greeting's answer
    std::optional<unsigned char> auth_status;   // the status byte of the authentication answer
    std::optional<unsigned char> reply_code;    // the CONNECT answer's code; nothing is dialled
    std::optional<unsigned char> address_type;  // the CONNECT answer's bound address type
    bool unspecified_relay = false;             // an ASSOCIATE answer names 0.0.0.0 for its relay
  };

  // `port` 0: one the system picks.
  explicit Socks5Server(std::optional<Credentials> credentials = std::nullopt,
                        std::map<std::string, std::string> targets = {}, std::uint16_t port = 0)
      : credentials_(std::move(credentials)),
        targets_(std::move(targets)),
        listener_([this](int fd) { serve(fd); }, port) {}

  std::uint16_t port() const { return listener_.port(); }

  // "socks5h://[user:password@]127.0.0.1:<port>"
  std::string url() const {
    std::string auth = credentials_ ? credentials_->first + ":" + credentials_->second + "@" : "";
    return "socks5h://" + auth + "127.0.0.1:" + std::to_string(port());
  }

  // Each CONNECT target as the client named it ("host:port", "[v6]:port"), in order.
  std::vector<std::string> targets_asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  void script(Script s) {
    std::lock_guard lock(mutex_);
    script_ = s;
  }

  // The bytes each connection sent before the tunnel opened, in order of connections.
  std::vector<std::vector<unsigned char>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Reads exactly `size` bytes and keeps them in this connection's record.
  bool take(int fd, std::size_t index, void* data, std::size_t size) {
    if (!read_exact(fd, data, size)) return false;
    std::lock_guard lock(mutex_);
    const auto* p = static_cast<const unsigned char*>(data);
    received_[index].insert(received_[index].end(), p, p + size);
    return true;
  }

  void serve(int fd) {
    Script script;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      script = script_;
      index = received_.size();
      received_.emplace_back();
    }
    std::array<unsigned char, 2> hello{};
    if (!take(fd, index, hello.data(), 2) || hello[0] != 5) return;
    std::vector<unsigned char> methods(hello[1]);
    if (!take(fd, index, methods.data(), methods.size())) return;
    const unsigned char wanted = credentials_ ? 2 : 0;
    bool offered = false;
    for (unsigned char m : methods) offered = offered || m == wanted;
    const unsigned char choice[2] = {5, script.method.value_or(static_cast<unsigned char>(offered ? wanted : 0xff))};
    if (!write_all(fd, choice, 2) || !offered) return;
    if (credentials_ && !authenticate(fd, index, script)) return;

    std::array<unsigned char, 4> req{};
    if (!take(fd, index, req.data(), 4) || req[0] != 5 || (req[1] != 1 && req[1] != 3)) return;
    std::string host;
    if (req[3] == 1) {
      std::array<unsigned char, 4> a{};
      if (!take(fd, index, a.data(), 4)) return;
      host =
          std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
    } else if (req[3] == 3) {
      unsigned char len = 0;
      if (!take(fd, index, &len, 1)) return;
      host.resize(len);
      if (!take(fd, index, host.data(), len)) return;
    } else if (req[3] == 4) {
      std::array<unsigned char, 16> a{};
      char text[INET6_ADDRSTRLEN] = {};
      if (!take(fd, index, a.data(), 16) || ::inet_ntop(AF_INET6, a.data(), text, sizeof text) == nullptr) return;
      host = std::string("[") + text + "]";
    } else {
      reply(fd, 8);  // address type not supported
      return;
    }
    std::array<unsigned char, 2> port_bytes{};
    if (!take(fd, index, port_bytes.data(), 2)) return;
    const std::string asked = host + ":" + std::to_string(port_bytes[0] << 8 | port_bytes[1]);
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(asked);
    }
    if (script.reply_code) {
      reply(fd, *script.reply_code, script.address_type);
      return;
    }
    if (req[1] == 3) {
      associate(fd, script);
      return;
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
    if (reply(fd, 0, script.address_type)) relay(fd, upstream, 10000);
    ::close(upstream);
  }

  // A loopback address for "host:port" through the targets map; none for anything else.
  std::optional<sockaddr_in> loopback_target(const std::string& asked) const {
    std::string target = asked;
    if (auto it = targets_.find(asked); it != targets_.end()) target = it->second;
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
        (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
      return std::nullopt;
    return addr;
  }

  // UDP ASSOCIATE: a relay on 127.0.0.1 for as long as the control connection stays open.
  void associate(int fd, const Script& script) {
    const UdpAssociation association{.target_of = [this](const std::string& asked) { return loopback_target(asked); },
                                     .on_client_datagram =
                                         [this](const std::vector<unsigned char>& datagram) {
                                           std::lock_guard lock(mutex_);
                                           relayed_.push_back(datagram);
                                         },
                                     .unspecified_relay = script.unspecified_relay};
    if (!serve_udp_association(fd, association)) reply(fd, 1);
  }

 public:
  // The datagrams the client sent to ASSOCIATE relays, headers included, in order.
  std::vector<std::vector<unsigned char>> relayed() const {
    std::lock_guard lock(mutex_);
    return relayed_;
  }

 private:
  bool authenticate(int fd, std::size_t index, const Script& script) {
    unsigned char ver = 0, ulen = 0, plen = 0;
    if (!take(fd, index, &ver, 1) || ver != 1 || !take(fd, index, &ulen, 1)) return false;
    std::string user(ulen, '\0');
    if (!take(fd, index, user.data(), ulen) || !take(fd, index, &plen, 1)) return false;
    std::string password(plen, '\0');
    if (!take(fd, index, password.data(), plen)) return false;
    const bool ok = user == credentials_->first && password == credentials_->second;
    const unsigned char status = script.auth_status.value_or(ok ? 0 : 1);
    const unsigned char answer[2] = {1, status};
    return write_all(fd, answer, 2) && status == 0;
  }

  // The bound address of the answer in the form `address_type` names (IPv4 by default); an
  // unknown type is followed by the IPv4 form's bytes.
  static bool reply(int fd, unsigned char code, std::optional<unsigned char> address_type = std::nullopt) {
    std::vector<unsigned char> r = {5, code, 0, address_type.value_or(1)};
    if (r[3] == 4)
      r.insert(r.end(), 16, 0);
    else if (r[3] == 3)
      r.insert(r.end(), {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'});
    else
      r.insert(r.end(), {127, 0, 0, 1});
    r.insert(r.end(), {0, 0});
    return write_all(fd, r.data(), r.size());
  }


  std::optional<Credentials> credentials_;
  std::map<std::string, std::string> targets_;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
  Script script_;
  std::vector<std::vector<unsigned char>> received_;
  std::vector<std::vector<unsigned char>> relayed_;
  // Last: its threads use the members above.
  LoopbackListener listener_;
};

}  // namespace test_support

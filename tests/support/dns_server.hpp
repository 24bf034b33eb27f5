/*
 * One loop thread polls both sockets and hands slow work to worker threads: one per UDP reply and
 * one per TCP connection, so a delayed answer does not hold up other questions. Both transports
 * pass through the same step, which parses the question, records it, looks up its script and
 * builds the reply bytes. A mutex guards the scripts, the recorded questions, the open TCP sockets
 * and the worker list, while an atomic flag tells the threads to end. Destruction depends on its
 * order: the loop ends first, then the workers, then the listening sockets close.
 */
#pragma once
// A DNS server on 127.0.0.1 that answers by script, over UDP and TCP on the same port: addresses
// (with an optional CNAME first), response codes, delays, silence, wrong transaction ids, raw
// bytes, and TCP replies that announce more than they send. Every question it receives is
// recorded. A question without a script answers NXDOMAIN.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/socket_io.hpp"

namespace test_support {

// Silence wins over everything else, and the delay applies to any reply that is sent. Over TCP a
// short reply replaces even raw bytes, and raw bytes make the code, the addresses and the wrong id
// irrelevant.
struct DnsAnswer {
  std::vector<std::string> addresses;  // IPv4 texts become A records, IPv6 texts AAAA records
  std::optional<std::string> cname;    // a CNAME record before the addresses
  std::uint8_t rcode = 0;
  std::chrono::milliseconds delay{0};
  bool silent = false;    // never answers
  bool wrong_id = false;  // answers with another transaction id
  std::optional<std::vector<std::uint8_t>> raw;  // sent as the reply instead of a built one
  // TCP only: the length prefix announces this many bytes, `short_sent` follow, then the close.
  std::optional<std::pair<std::uint16_t, std::size_t>> short_tcp;

  static DnsAnswer of(std::vector<std::string> addresses) {
    DnsAnswer a;
    a.addresses = std::move(addresses);
    return a;
  }
  static DnsAnswer code(std::uint8_t rcode) {
    DnsAnswer a;
    a.rcode = rcode;
    return a;
  }
  static DnsAnswer never() {
    DnsAnswer a;
    a.silent = true;
    return a;
  }
};

// Equality compares the name with its letter case, and the transport too, so the same question
// over UDP and TCP counts as two different ones.
struct DnsQuestion {
  std::string name;  // as sent, dotted, without the root dot
  std::uint16_t type = 0;
  bool tcp = false;
  bool operator==(const DnsQuestion&) const = default;
};

class ScriptedDnsServer {
 public:
  ScriptedDnsServer() {
    // UDP and TCP on one port number: bind TCP first, then UDP to its port; another try when
    // that UDP port is taken.
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      // Cleared on each attempt, so port 0 makes the system choose a new TCP port instead of
      // retrying the one whose UDP twin was taken.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      // getsockname writes the chosen port into addr, which the UDP bind then uses.
      if (tcp >= 0 && udp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(tcp, 64) == 0 && ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        tcp_fd_ = tcp;
        udp_fd_ = udp;
        port_ = ntohs(addr.sin_port);
      } else {
        if (tcp >= 0) ::close(tcp);
        if (udp >= 0) ::close(udp);
      }
    }
    // Thrown before the loop thread starts, so no running thread is left behind.
    if (port_ == 0) throw std::runtime_error("dns server: bind");
    loop_ = std::thread([this] { serve(); });
  }

  ~ScriptedDnsServer() {
    stop_ = true;
    // Only the loop adds workers, so after this join the list no longer changes.
    loop_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes workers blocked in a receive. The descriptors are only shut down here, because each
      // worker closes its own.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, which a finishing TCP worker needs to remove its socket.
    for (auto& t : workers_) t.join();
    ::close(tcp_fd_);
    ::close(udp_fd_);
  }

  ScriptedDnsServer(const ScriptedDnsServer&) = delete;
  ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

  std::uint16_t port() const { return port_; }

  // How questions for `name` (any case) and `type` are answered from now on.
  void answer(std::string name, std::uint16_t type, DnsAnswer a) {
    // Replaces an earlier script for the same key; a question already decided keeps its own copy.
    std::lock_guard lock(mutex_);
    scripts_[{lower(std::move(name)), type}] = std::move(a);
  }

  std::vector<DnsQuestion> questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }

  static void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
  }

  // Writes length-prefixed labels and a zero byte: "a.test" becomes 1, "a", 4, "test", 0. An empty
  // name gives just the zero, and a trailing dot adds no label.
  static void put_name(std::vector<std::uint8_t>& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
      auto dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out.push_back(static_cast<std::uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    out.push_back(0);
  }

  // The question's name, type and where the question ends; none for a message we cannot read.
  static std::optional<std::pair<DnsQuestion, std::size_t>> read_question(const std::vector<std::uint8_t>& q) {
    if (q.size() < 12) return std::nullopt;
    DnsQuestion question;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
      const std::size_t len = q[at];
      // Lengths from 64 up are not plain labels, so compression pointers are refused as well.
      if (len >= 64 || at + 1 + len > q.size()) return std::nullopt;
      if (!question.name.empty()) question.name += '.';
      question.name.append(q.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           q.begin() + static_cast<std::ptrdiff_t>(at + 1 + len));
      at += 1 + len;
    }
    // Five bytes must remain: the name's closing zero, the type and the class. For "a.b" the zero
    // is at 16 and the question ends at 21.
    if (at + 5 > q.size()) return std::nullopt;
    question.type = static_cast<std::uint16_t>((q[at + 1] << 8) | q[at + 2]);
    return std::pair(question, at + 5);
  }

  // Needs a message that read_question accepted, since it reads the id and copies the question
  // without checking sizes.
  static std::vector<std::uint8_t> build_reply(const std::vector<std::uint8_t>& q, std::size_t question_end,
                                               const DnsAnswer& a) {
    if (a.raw) return *a.raw;
    std::vector<std::uint8_t> out;
    const std::uint16_t id = static_cast<std::uint16_t>((q[0] << 8) | q[1]);
    // The XOR with a nonzero constant guarantees a different id.
    put16(out, a.wrong_id ? static_cast<std::uint16_t>(id ^ 0x5a5a) : id);
    // Marks a response with recursion desired and available; only the low four bits of the code
    // fit.
    put16(out, static_cast<std::uint16_t>(0x8180 | (a.rcode & 0x0f)));
    put16(out, 1);
    // The answer count must match the records written below: a CNAME with two addresses gives 3.
    put16(out, static_cast<std::uint16_t>(a.addresses.size() + (a.cname ? 1 : 0)));
    put16(out, 0);
    put16(out, 0);
    // Copied byte for byte, so the asker's letter case comes back unchanged.
    out.insert(out.end(), q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(question_end));
    if (a.cname) {
      // A compression pointer to offset 12, where the copied question's name begins.
      put16(out, 0xc00c);
      put16(out, 5);
      put16(out, 1);
      put16(out, 0);
      put16(out, 60);
      // Built separately because its length has to be written before it.
      std::vector<std::uint8_t> target;
      put_name(target, *a.cname);
      put16(out, static_cast<std::uint16_t>(target.size()));
      out.insert(out.end(), target.begin(), target.end());
    }
    for (const std::string& text : a.addresses) {
      std::uint8_t bytes[16];
      // The address text alone decides the record type; the type that was asked for is not
      // consulted.
      const bool v6 = text.find(':') != std::string::npos;
      if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes) != 1) throw std::runtime_error("dns server: address");
      // After a CNAME the name is the CNAME's target, which the walk reads as a plain owner.
      put16(out, 0xc00c);
      put16(out, v6 ? 28 : 1);
      put16(out, 1);
      put16(out, 0);
      put16(out, 60);
      put16(out, v6 ? 16 : 4);
      out.insert(out.end(), bytes, bytes + (v6 ? 16 : 4));
    }
    return out;
  }

  // Records the question and picks its script; none for an unreadable message.
  std::optional<std::pair<std::vector<std::uint8_t>, DnsAnswer>> decide(const std::vector<std::uint8_t>& q, bool tcp) {
    auto read = read_question(q);
    if (!read) return std::nullopt;
    read->first.tcp = tcp;
    // Response code 3 is NXDOMAIN, kept unless a script is found.
    DnsAnswer a = DnsAnswer::code(3);
    {
      std::lock_guard lock(mutex_);
      // Recorded before any reply goes out, so a client holding its answer finds the question
      // listed; silent scripts are recorded too.
      questions_.push_back(read->first);
      if (auto it = scripts_.find({lower(read->first.name), read->first.type}); it != scripts_.end()) a = it->second;
    }
    return std::pair(build_reply(q, read->second, a), a);
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
      // The 50 ms limit bounds how long the loop takes to notice the stop flag.
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        std::vector<std::uint8_t> q(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udp_fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          q.resize(static_cast<std::size_t>(n));
          auto decided = decide(q, false);
          if (decided && !decided->second.silent) {
            // The worker owns copies of the reply and the sender's address, as the loop moves on
            // to the next datagram. A question with a shorter delay can therefore be answered
            // first.
            start([this, reply = decided->first, wait = decided->second.delay, from] {
              sleep_unless_stopped(wait);
              if (stop_) return;
              ::sendto(udp_fd_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            });
          }
        }
      }
      if (p[1].revents & POLLIN) {
        const int client = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        set_receive_timeout(client, 10);
        std::lock_guard lock(mutex_);
        // Listed before its worker starts, so the destructor can always find it.
        open_.insert(client);
        workers_.emplace_back([this, client] {
          serve_tcp(client);
          std::lock_guard inner(mutex_);
          // Removed and closed under one lock, so the destructor never shuts down a descriptor
          // number that has been reused.
          open_.erase(client);
          ::close(client);
        });
      }
    }
  }

  // Serves one question per connection; the caller closes the socket afterwards.
  void serve_tcp(int fd) {
    std::uint8_t prefix[2];
    if (!read_exact(fd, prefix, 2)) return;
    std::vector<std::uint8_t> q(static_cast<std::size_t>((prefix[0] << 8) | prefix[1]));
    if (!read_exact(fd, q.data(), q.size())) return;
    auto decided = decide(q, true);
    if (!decided) return;
    const DnsAnswer& a = decided->second;
    if (a.silent) {
      // Holds the connection open, discarding input, until the peer closes, a receive fails or the
      // destructor shuts the socket down.
      std::uint8_t c = 0;
      while (!stop_ && ::recv(fd, &c, 1, 0) > 0) {}
      return;
    }
    sleep_unless_stopped(a.delay);
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t>& reply = decided->first;
    if (a.short_tcp) {
      put16(out, a.short_tcp->first);
      // The resize counts the two prefix bytes: announcing 100 with 10 to send writes 12 bytes in
      // all.
      out.resize(2 + a.short_tcp->second, 0x41);
    } else {
      put16(out, static_cast<std::uint16_t>(reply.size()));
      out.insert(out.end(), reply.begin(), reply.end());
    }
    write_all(fd, out.data(), out.size());
  }

  void start(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back(std::move(job));
  }

  void sleep_unless_stopped(std::chrono::milliseconds wait) {
    // Sleeps in short steps so that destruction cuts a long delay short; a zero wait returns at
    // once.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  int tcp_fd_ = -1;
  int udp_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  mutable std::mutex mutex_;
  // Keys hold the lowercased name, so both storing and looking up must go through lower().
  std::map<std::pair<std::string, std::uint16_t>, DnsAnswer> scripts_;
  std::vector<DnsQuestion> questions_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace test_support

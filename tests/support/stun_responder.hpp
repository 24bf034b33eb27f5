#pragma once
// A STUN server on 127.0.0.1 (UDP) that answers Binding Requests with a success carrying the
// sender's XOR-MAPPED-ADDRESS. Knobs: drop requests, hold answers until the test releases them,
// or answer first with a broken message (another id, no address attribute, cut short) and then,
// when asked, with the right one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

class StunResponder {
 public:
  enum class Answer { right, drop, wrong_id, no_address, cut_short };

  StunResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("stun responder");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  std::uint16_t port() const { return port_; }

  // How the next requests are answered; `then_right` adds the right answer after a broken one.
  void answer(Answer a, bool then_right = false) {
    std::lock_guard lock(mutex_);
    answer_ = a;
    then_right_ = then_right;
  }
  // Held answers wait for release(); held ones go out in order.
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
  }
  void release() {
    std::lock_guard lock(mutex_);
    for (const auto& [to, bytes] : held_) send_to(to, bytes);
    held_.clear();
  }

  // Every datagram received, in order.
  std::vector<std::vector<std::uint8_t>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Answers sent so far, broken ones included.
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  using Bytes = std::vector<std::uint8_t>;

  static Bytes success(const Bytes& request, const sockaddr_in& from, Answer a) {
    Bytes out{0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // g++ 12 at -O3 reads this append to a vector made from a braced list as a copy past its end
    // (see q58_gcc_copy_false_positive); the caller passes requests of 20 bytes or more.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
    out.insert(out.end(), request.begin() + 8, request.begin() + 20);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    if (a == Answer::wrong_id) out[19] ^= 0xFF;
    if (a != Answer::no_address) {
      const std::uint16_t port = ntohs(from.sin_port) ^ 0x2112;
      const std::uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
      const Bytes attribute{0x00,
                            0x20,
                            0x00,
                            0x08,
                            0x00,
                            0x01,
                            static_cast<std::uint8_t>(port >> 8),
                            static_cast<std::uint8_t>(port),
                            static_cast<std::uint8_t>(ip >> 24),
                            static_cast<std::uint8_t>(ip >> 16),
                            static_cast<std::uint8_t>(ip >> 8),
                            static_cast<std::uint8_t>(ip)};
      out.insert(out.end(), attribute.begin(), attribute.end());
      out[3] = static_cast<std::uint8_t>(attribute.size());
    }
    if (a == Answer::cut_short) out.resize(out.size() - 3);
    return out;
  }

  void send_to(const sockaddr_in& to, const Bytes& bytes) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ++answered_;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::array<std::uint8_t, 1500> buffer{};
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const Bytes request(buffer.begin(), buffer.begin() + n);
      std::lock_guard lock(mutex_);
      received_.push_back(request);
      if (request.size() < 20 || answer_ == Answer::drop) continue;
      std::vector<Bytes> answers{success(request, from, answer_)};
      if (answer_ != Answer::right && then_right_) answers.push_back(success(request, from, Answer::right));
      for (auto& a : answers) {
        if (hold_)
          held_.emplace_back(from, std::move(a));
        else
          send_to(from, a);
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Answer answer_ = Answer::right;
  bool then_right_ = false;
  bool hold_ = false;
  std::vector<std::pair<sockaddr_in, Bytes>> held_;
  std::vector<Bytes> received_;
  std::size_t answered_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it stops before what it uses goes
};

}  // namespace test_support

/*
 * Sends one ICMP echo and waits for its answer on a socket opened for that call alone. The echo
 * method builds the request, sends it, then polls until a message passes is_our_echo_reply or the
 * deadline goes by. Request and check share one EchoExpectation, whose identifier is replaced
 * after the send when the socket is a datagram one. Each failure, from no socket to no reply in
 * time, gives the same default EchoResult with ok false.
 */
#include "platform/system/icmp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <random>

namespace platform {

namespace {

constexpr std::uint8_t kEchoRequestV4 = 8;
constexpr std::uint8_t kEchoReplyV4 = 0;
constexpr std::uint8_t kEchoRequestV6 = 128;
constexpr std::uint8_t kEchoReplyV6 = 129;
constexpr std::size_t kIcmpHeader = 8;

// Reads a big-endian word; the caller makes sure that at + 1 lies inside the span.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// One's complement sum of 16-bit words, the carries folded back in, then inverted. For an IPv4
// request with identifier 0x1234 and sequence 1 the words add up to 0x48EA5, which folds to 0x8EA9
// and gives 0x7156.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += read_u16(bytes, i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (bytes.size() % 2 != 0) sum += static_cast<std::uint32_t>(bytes.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Owns one descriptor, so each return from echo closes it; copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A datagram ICMP socket where the system allows one to this user, else a raw one; -1 for none.
// The flag tells a raw socket.
std::pair<int, bool> open_echo_socket(bool v6) {
  const int family = v6 ? AF_INET6 : AF_INET;
  const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  if (const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol); fd >= 0) return {fd, false};
  if (const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol); fd >= 0) return {fd, true};
  return {-1, false};
}

std::uint16_t random_u16() {
  std::random_device device;
  return static_cast<std::uint16_t>(device() & 0xffff);
}

class SystemIcmp final : public IcmpEcho {
 public:
  EchoResult echo(const ip::Address& to, std::uint32_t wait_ms) const override {
    const auto [fd, raw] = open_echo_socket(to.v6);
    if (fd < 0) return {};
    const Fd socket(fd);
    sockaddr_storage target{};
    socklen_t target_size = 0;
    if (to.v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&target);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, to.bytes.data(), 16);
      target_size = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&target);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, to.bytes.data(), 4);
      target_size = sizeof *a;
    }
    EchoExpectation expected{to, random_u16(), random_u16(), raw && !to.v6};
    const auto request = echo_request(to.v6, expected.identifier, expected.sequence);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::milliseconds(wait_ms);
    if (::sendto(socket.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                 target_size) != static_cast<ssize_t>(request.size()))
      return {};
    if (!raw) {
      // The kernel puts the socket's own identifier into the echo and matches replies by it.
      sockaddr_storage bound{};
      // Read after the send, because an unbound datagram socket gets its identifier only then;
      // read earlier it would still be 0 and the reply would not match.
      socklen_t size = sizeof bound;
      if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) return {};
      expected.identifier = ntohs(to.v6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    }
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      // Recomputed on each pass, so foreign messages and interrupts do not extend the wait.
      // Rounding up turns 0.4 ms left into a poll of 1 ms, where rounding down would give up
      // early.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd p{socket.get(), POLLIN, 0};
      // poll takes an int: without the cap, 4294967295 ms left would turn into -1, which means no
      // time limit.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      sockaddr_storage from{};
      socklen_t from_size = sizeof from;
      const ssize_t got =
          ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return {};
      }
      ip::Address sender;
      if (from.ss_family == AF_INET6) {
        sender.v6 = true;
        std::memcpy(sender.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, 16);
      } else if (from.ss_family == AF_INET) {
        std::memcpy(sender.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, 4);
      } else {
        continue;
      }
      if (!is_our_echo_reply(std::span(buffer.data(), static_cast<std::size_t>(got)), sender, expected)) continue;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      // A reply after 0.3 ms is truncated to 0 and reported as 1; one after 2.9 ms is reported as
      // 2.
      return {true, static_cast<std::uint32_t>(std::max<long long>(ms.count(), 1))};
    }
  }
};

}  // namespace

std::shared_ptr<const IcmpEcho> system_icmp() { return std::make_shared<SystemIcmp>(); }

bool is_our_echo_reply(std::span<const std::uint8_t> received, const ip::Address& sender,
                       const EchoExpectation& expected) {
  if (sender != expected.target) return false;
  std::span<const std::uint8_t> message = received;
  if (expected.ip_header) {
    if (received.empty() || (received[0] >> 4) != 4) return false;
    // The low four bits count 32-bit words: a first byte of 0x45 is version 4 with 5 * 4 = 20
    // bytes of header. The minimum of 20 also keeps the reads of bytes 9 and 12 to 15 below in
    // bounds.
    const std::size_t header = static_cast<std::size_t>(received[0] & 0x0f) * 4;
    if (header < 20 || received.size() < header) return false;
    if (received[9] != IPPROTO_ICMP) return false;
    if (!std::equal(received.begin() + 12, received.begin() + 16, expected.target.bytes.begin())) return false;
    message = received.subspan(header);
  }
  if (message.size() < kIcmpHeader) return false;
  const std::uint8_t reply = expected.target.v6 ? kEchoReplyV6 : kEchoReplyV4;
  return message[0] == reply && message[1] == 0 && read_u16(message, 4) == expected.identifier &&
         read_u16(message, 6) == expected.sequence;
}

std::vector<std::uint8_t> echo_request(bool v6, std::uint16_t identifier, std::uint16_t sequence) {
  // Everything starts as payload; the first 8 of the 40 bytes are then overwritten with the
  // header.
  std::vector<std::uint8_t> out(kIcmpHeader + kEchoPayloadSize, kEchoPayloadByte);
  out[0] = v6 ? kEchoRequestV6 : kEchoRequestV4;
  out[1] = 0;
  out[2] = out[3] = 0;
  out[4] = static_cast<std::uint8_t>(identifier >> 8);
  out[5] = static_cast<std::uint8_t>(identifier & 0xff);
  out[6] = static_cast<std::uint8_t>(sequence >> 8);
  out[7] = static_cast<std::uint8_t>(sequence & 0xff);
  // Runs last, since the sum covers the finished header and needs the checksum field itself to be
  // zero.
  if (!v6) {
    const std::uint16_t sum = internet_checksum(out);
    out[2] = static_cast<std::uint8_t>(sum >> 8);
    out[3] = static_cast<std::uint8_t>(sum & 0xff);
  }
  return out;
}

}  // namespace platform

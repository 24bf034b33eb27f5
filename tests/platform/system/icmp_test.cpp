/*
 * Checks which received ICMP messages count as the answer to our echo, how a request is laid out
 * byte by byte, and that a real echo to loopback succeeds. The matching cases need no socket: one
 * helper builds the ICMP message, another puts an IPv4 header before it, and the bytes go to the
 * matcher with a sender address and an expectation. The request test goes the other way and takes
 * apart what the library builds. The loopback test depends on what the user may open, so it probes
 * for a socket first and skips when neither family gives one.
 */
#include "platform/system/icmp.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The parse result is dereferenced unchecked, so the text has to be a valid IPv4 or IPv6 literal.
ip::Address addr(std::string_view text) { return *ip::parse_address(text); }

// An ICMP message: type, code, identifier, sequence, then 32 bytes of payload.
std::vector<std::uint8_t> icmp(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq) {
  // Identifier and sequence go high byte first: 0x1234 becomes 0x12, 0x34 at offsets 4 and 5. The
  // checksum at offsets 2 and 3 stays zero, which is wrong for these messages, so the cases that
  // match also show that the matcher does not verify it.
  std::vector<std::uint8_t> m{type,
                              code,
                              0,
                              0,
                              static_cast<std::uint8_t>(id >> 8),
                              static_cast<std::uint8_t>(id),
                              static_cast<std::uint8_t>(seq >> 8),
                              static_cast<std::uint8_t>(seq)};
  // The eight header bytes stay; only the added tail takes the payload byte.
  m.resize(8 + platform::kEchoPayloadSize, platform::kEchoPayloadByte);
  return m;
}

// An IPv4 header of `words` 32-bit words in front of the message.
std::vector<std::uint8_t> with_ip_header(std::vector<std::uint8_t> message, std::string_view source,
                                         std::uint8_t protocol = IPPROTO_ICMP, std::uint8_t words = 5) {
  // Fields not set below stay zero, total length and header checksum among them, so the raw cases
  // that match do not depend on those.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(words) * 4, 0);
  // The high nibble is the IP version, the low one the header length in words: 5 gives 0x45 and 20
  // bytes, 6 gives 0x46 and 24 bytes, the last four standing for options.
  out[0] = static_cast<std::uint8_t>(0x40 | words);
  out[9] = protocol;
  const auto a = addr(source);
  // The source address takes bytes 12 to 15, so `words` must be at least 4 for it to fit.
  std::copy(a.bytes.begin(), a.bytes.begin() + 4, out.begin() + 12);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

TEST(IcmpEcho, OnlyOurReplyFromTheTargetMatches) {
  const platform::EchoExpectation v4{addr("192.0.2.1"), 0x1234, 7, false};
  // The last member says that an IPv4 header comes before the message, as a raw IPv4 socket
  // delivers it. A datagram ICMP socket hands over the message alone.
  const platform::EchoExpectation v4_raw{addr("192.0.2.1"), 0x1234, 7, true};
  const platform::EchoExpectation v6{addr("2001:db8::1"), 0x1234, 7, false};
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> received;
    std::string_view sender;
    platform::EchoExpectation expected;
    bool ours;
  };
  // The truncated message has seven bytes, one short of the ICMP header, so its sequence is
  // incomplete. Four header words claim 16 bytes, below IPv4's minimum of 20. Where the header is
  // absent, the first byte is the reply type 0, whose high nibble is not version 4.
  const Case cases[] = {
      {"IPv4 reply", icmp(0, 0, 0x1234, 7), "192.0.2.1", v4, true},
      {"IPv4 reply behind its IP header", with_ip_header(icmp(0, 0, 0x1234, 7), "192.0.2.1"), "192.0.2.1", v4_raw,
       true},
      {"IP header with options", with_ip_header(icmp(0, 0, 0x1234, 7), "192.0.2.1", IPPROTO_ICMP, 6), "192.0.2.1",
       v4_raw, true},
      {"IPv6 reply", icmp(129, 0, 0x1234, 7), "2001:db8::1", v6, true},
      {"our own request, seen on loopback", icmp(8, 0, 0x1234, 7), "192.0.2.1", v4, false},
      {"our own IPv6 request", icmp(128, 0, 0x1234, 7), "2001:db8::1", v6, false},
      {"an IPv4 reply type on an IPv6 socket", icmp(0, 0, 0x1234, 7), "2001:db8::1", v6, false},
      {"unreachable", icmp(3, 1, 0x1234, 7), "192.0.2.1", v4, false},
      {"another identifier", icmp(0, 0, 0x1235, 7), "192.0.2.1", v4, false},
      {"another sequence", icmp(0, 0, 0x1234, 8), "192.0.2.1", v4, false},
      {"a reply with a code", icmp(0, 1, 0x1234, 7), "192.0.2.1", v4, false},
      {"from another address", icmp(0, 0, 0x1234, 7), "192.0.2.2", v4, false},
      {"truncated", std::vector<std::uint8_t>{0, 0, 0, 0, 0x12, 0x34, 0}, "192.0.2.1", v4, false},
      {"empty", {}, "192.0.2.1", v4, false},
      {"raw: the header's source differs", with_ip_header(icmp(0, 0, 0x1234, 7), "192.0.2.9"), "192.0.2.1", v4_raw,
       false},
      {"raw: not ICMP", with_ip_header(icmp(0, 0, 0x1234, 7), "192.0.2.1", IPPROTO_UDP), "192.0.2.1", v4_raw, false},
      {"raw: header length below the minimum", with_ip_header(icmp(0, 0, 0x1234, 7), "192.0.2.1", IPPROTO_ICMP, 4),
       "192.0.2.1", v4_raw, false},
      {"raw: header alone", with_ip_header({}, "192.0.2.1"), "192.0.2.1", v4_raw, false},
      {"raw: no header where one was expected", icmp(0, 0, 0x1234, 7), "192.0.2.1", v4_raw, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::is_our_echo_reply(c.received, addr(c.sender), c.expected), c.ours);
  }
}

TEST(IcmpEcho, RequestCarriesTheIdentifierSequenceAndPayload) {
  struct Case {
    bool v6;
    std::uint8_t type;
  };
  // An echo request is type 8 in ICMP and type 128 in ICMPv6.
  for (const Case c : {Case{false, 8}, Case{true, 128}}) {
    SCOPED_TRACE(c.v6 ? "IPv6" : "IPv4");
    const auto request = platform::echo_request(c.v6, 0xbeef, 0x0102);
    // Stops here on a wrong size, before the fixed offsets below are read. The bytes of 0xbeef and
    // 0x0102 all differ, so a swapped order or swapped fields would show.
    ASSERT_EQ(request.size(), 8 + platform::kEchoPayloadSize);
    EXPECT_EQ(request[0], c.type);
    EXPECT_EQ(request[1], 0);
    EXPECT_EQ(request[4], 0xbe);
    EXPECT_EQ(request[5], 0xef);
    EXPECT_EQ(request[6], 0x01);
    EXPECT_EQ(request[7], 0x02);
    EXPECT_TRUE(std::all_of(request.begin() + 8, request.end(), [](std::uint8_t b) { return b == 'G'; }));
    // The IPv4 checksum makes the one's complement sum over the message all ones; the kernel
    // fills the IPv6 one.
    std::uint32_t sum = 0;
    // Adds the message up as big-endian 16-bit words. Each round reads byte i + 1, so the length
    // must be even. The loop after it folds the carries back into the low half: 0x1fffe becomes
    // 0xffff.
    for (std::size_t i = 0; i < request.size(); i += 2)
      sum += static_cast<std::uint32_t>(request[i] << 8 | request[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The ICMPv6 checksum also covers the source and destination addresses, which echo_request is
    // not given, so its two bytes stay zero.
    if (c.v6)
      EXPECT_EQ(request[2] | request[3], 0);
    else
      EXPECT_EQ(sum, 0xffffu);
  }
}

// Whether this process may open any ICMP socket of the family.
bool icmp_socket_opens(int family) {
  const int protocol = family == AF_INET6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
  // On Linux a datagram ICMP socket depends on the user's group and a raw one on a privilege;
  // either is enough for an echo.
  for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
    const int fd = ::socket(family, type, protocol);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
  }
  return false;
}

TEST(IcmpEcho, RealEchoesToLoopback) {
  const auto icmp = platform::system_icmp();
  struct Case {
    std::string_view target;
    int family;
  };
  const Case cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A family without a socket is passed over, not failed; the test skips as a whole only if
    // nothing was sent.
    if (!icmp_socket_opens(c.family)) continue;
    ++sent;
    const auto result = icmp->echo(addr(c.target), 2000);
    EXPECT_TRUE(result.ok);
    // A loopback round trip usually takes far less than a millisecond, so this checks that a
    // success is not reported as 0 ms.
    EXPECT_GE(result.ms, 1u);
  }
  if (sent == 0) GTEST_SKIP() << "no ICMP socket opens for this user (neither datagram nor raw)";
}

}  // namespace

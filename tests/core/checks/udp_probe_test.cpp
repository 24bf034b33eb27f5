/*
 * Checks the byte layouts and the report of a UDP test that sends STUN requests directly or
 * through a SOCKS5 relay. A binding request is built around a transaction id, relay_datagram puts
 * the relay's header in front, relay_payload takes that header off a reply, and transaction_id
 * reads the id by which a reply can be matched to its request. Parsers answer damaged input with
 * an empty optional. The remaining cases cover the limits on the duration and the JSON in which
 * direct and VPN results stand side by side.
 */
#include "core/checks/udp_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the id with consecutive values, so a shifted or swapped byte shows up in a comparison.
// id_of(1) gives 1 to 12.
stun::TransactionId id_of(std::uint8_t first) {
  stun::TransactionId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// The request has no attributes, so its length field is zero and the whole message is the 20-byte
// STUN header: type, length, magic cookie and id.
TEST(UdpProbe, ABindingRequestIsTheHeaderAndTheId) {
  const auto request = udpcheck::binding_request(id_of(1));
  EXPECT_EQ(Bytes(request.begin(), request.end()),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// The host goes to the relay as a name (address type 3) with a length byte in front, so no local
// lookup is needed. Port 3478 is written high byte first as 0x0D 0x96.
TEST(UdpProbe, TheRelayGetsTheNameToResolve) {
  const Bytes payload{0xAA, 0xBB};
  EXPECT_EQ(udpcheck::relay_datagram("stun.ex", 3478, payload),
            (Bytes{0x00, 0x00, 0x00, 0x03, 7, 's', 't', 'u', 'n', '.', 'e', 'x', 0x0D, 0x96, 0xAA, 0xBB}));
  // The length has a single byte, so 255 is the longest name that fits. One of 256 must be
  // refused, or its length would wrap to 0.
  EXPECT_EQ(udpcheck::relay_datagram(std::string(256, 'a'), 3478, payload), std::nullopt);
}

// What comes back through the relay: only a whole header is skipped.
TEST(UdpProbe, TheRelaysHeaderIsSkippedOnlyWhenItFits) {
  // An empty payload and no payload are different results: the first is a whole header with
  // nothing behind it, the second a datagram to ignore.
  struct Case {
    std::string_view name;
    Bytes datagram;
    std::optional<Bytes> payload;
  };
  const Bytes v4{0, 0, 0, 1, 127, 0, 0, 1, 0x0D, 0x96};
  const auto with = [](Bytes head, Bytes rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  // For a name, the header is 7 bytes plus the name: "ab" takes 9, which leaves one byte of
  // payload. Lengths in the datagram are checked against its real size, and a non-zero fragment
  // byte is refused even when the header is complete.
  const Case cases[] = {
      {"IPv4: 10 bytes", with(v4, {7, 8}), Bytes{7, 8}},
      {"IPv4, nothing after", v4, Bytes{}},
      {"IPv4 shorter than its header", Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0x0D}, std::nullopt},
      {"a name: 7 bytes and its length", Bytes{0, 0, 0, 3, 2, 'a', 'b', 0x0D, 0x96, 9}, Bytes{9}},
      {"a name longer than the datagram", Bytes{0, 0, 0, 3, 200, 'a', 'b', 0x0D, 0x96}, std::nullopt},
      {"a name's length byte missing", Bytes{0, 0, 0, 3}, std::nullopt},
      {"address type 0", with(Bytes(22, 0), {5}), std::nullopt},
      {"an unknown address type", Bytes{0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
      {"a fragment", Bytes{0, 0, 1, 1, 127, 0, 0, 1, 0x0D, 0x96, 7}, std::nullopt},
      {"three bytes", Bytes{0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = udpcheck::relay_payload(c.datagram);
    // Both sides must agree before c.payload is dereferenced below.
    ASSERT_EQ(got.has_value(), c.payload.has_value());
    if (got) EXPECT_EQ(Bytes(got->begin(), got->end()), *c.payload);
  }
  // IPv6: 22 bytes.
  Bytes v6(22, 0);
  // Turns 22 zero bytes, refused above as address type 0, into a valid IPv6 header: 4 bytes, a
  // 16-byte address and a 2-byte port.
  v6[3] = 4;
  v6.push_back(5);
  const auto got = udpcheck::relay_payload(v6);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->end()), Bytes{5});
}

TEST(UdpProbe, TheTransactionIdNeedsAWholeHeader) {
  Bytes message(20, 0);
  // The id occupies bytes 8 to 19, so byte 8 becomes 1 and byte 19 becomes 12. The first eight
  // bytes stay zero, which shows that this function does not check the type or the cookie.
  for (std::size_t i = 8; i < 20; ++i) message[i] = static_cast<std::uint8_t>(i - 7);
  EXPECT_EQ(udpcheck::transaction_id(message), id_of(1));
  // With 19 bytes the last id byte is missing, and a partial id must not be returned.
  message.pop_back();
  EXPECT_EQ(udpcheck::transaction_id(message), std::nullopt);
}

TEST(UdpProbe, SecondsAreClampedToFiveToSixty) {
  struct Case {
    std::uint32_t given, used;
  };
  // Values on and next to both limits are included: 5 and 60 stay, 61 becomes 60. Zero is raised
  // to 5 like any other small value.
  const Case cases[] = {{0, 5}, {3, 5}, {5, 5}, {6, 6}, {20, 20}, {60, 60}, {61, 60}, {1000, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(udpcheck::clamp_seconds(c.given), c.used);
  }
}

TEST(UdpProbe, TheReportKeepsItsKeysInOrder) {
  // With no answered sample there is nothing to average, so the time fields must be null and not
  // 0, which would read as a perfect result.
  const quality::UdpStats down = quality::grade_udp_check(std::vector<quality::Sample>(20, std::nullopt));
  EXPECT_EQ(udpcheck::udp_report_json({.direct = down, .vpn = std::nullopt, .vpnError = "not_connected", .seconds = 5}),
            R"({"direct":{"sent":20,"lost":20,"loss":100.0,"avgMs":null,"jitterMs":null,"maxMs":null,"spikes":0,)"
            R"("verdict":"down"},"vpn":null,"vpnError":"not_connected","seconds":5})");
  // The lost sample counts towards the loss, 1 of 4 or 25.0, but not towards the times: 72 / 3
  // gives the average of 24. The steps of 2 and 8 between the answered samples give a jitter of 5.
  const quality::UdpStats some = quality::grade_udp_check({std::nullopt, 20, 22, 30});
  EXPECT_EQ(udpcheck::udp_report_json({.direct = std::nullopt, .vpn = some, .vpnError = std::nullopt, .seconds = 60}),
            R"({"direct":null,"vpn":{"sent":4,"lost":1,"loss":25.0,"avgMs":24,"jitterMs":5,"maxMs":30,"spikes":0,)"
            R"("verdict":"poor"},"vpnError":null,"seconds":60})");
}

}  // namespace

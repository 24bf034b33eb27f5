#include "core/checks/stun.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
// Dereferences the result without a check, so it may only be given valid address text.
ip::Address make_address(const std::string& s) { return *ip::parse_address(s); }

const stun::TransactionId kTx = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The type and length are written with the high byte first. The length counts the value without
// its padding: three bytes of value give a length of 3, but the attribute takes 4 + 3 + 1 = 8
// bytes.
Bytes attribute(std::uint16_t type, const Bytes& value) {
  Bytes a = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

// A message with the given attributes; `length` overrides the length field when set.
Bytes message(std::initializer_list<Bytes> attributes, std::uint16_t type = 0x0101,
              std::optional<std::uint16_t> length = std::nullopt, const stun::TransactionId& tx = kTx) {
  Bytes body;
  for (const Bytes& a : attributes) body.insert(body.end(), a.begin(), a.end());
  // The length field counts only what follows the 20-byte header. One IPv4 attribute gives 4 + 8 =
  // 12.
  const std::uint16_t m = length.value_or(static_cast<std::uint16_t>(body.size()));
  Bytes b = {static_cast<std::uint8_t>(type >> 8),
             static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(m >> 8),
             static_cast<std::uint8_t>(m),
             0x21,
             0x12,
             0xA4,
             0x42};
  b.insert(b.end(), tx.begin(), tx.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// 192.0.2.1:32853 in both encodings.
const Bytes kXorV4 = {0, 1, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43};
// The bytes are a zero, family 1 for IPv4, the port and the address. The port 0x8055 is 32853, and
// XORed with the first two cookie bytes, 0x2112, it becomes the 0xA147 of the form above.
const Bytes kPlainV4 = {0, 1, 0x80, 0x55, 192, 0, 2, 1};
const Bytes kPlainOther = {0, 1, 0x00, 0x50, 198, 51, 100, 7};

TEST(Stun, XorMappedAddressDecodesWithCookie) {
  auto a = stun::parse_address_attribute(kXorV4, stun::XorKey{0x21, 0x12, 0xA4, 0x42});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->address, make_address("192.0.2.1"));
  EXPECT_EQ(a->port, 32853);
}

TEST(Stun, BindingResponses) {
  struct Case {
    std::string_view name;
    Bytes datagram;
    std::optional<std::string_view> address;
    std::uint16_t port = 0;
  };
  // Family 2 is IPv6. The port is XORed with the cookie alone, so its two bytes are the same as
  // for IPv4.
  Bytes xor_v6 = {0, 2, 0xA1, 0x47};
  {
    // 2001:db8::1 XORed with the cookie and the transaction identifier.
    const Bytes key = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto raw = make_address("2001:db8::1").bytes;
    for (std::size_t i = 0; i < 16; ++i) xor_v6.push_back(raw[i] ^ key[i]);
  }
  // Says IPv4 but has the 20 bytes of an IPv6 value, so it cannot be decoded. In its row a good
  // plain address follows, and the result must still be empty.
  Bytes xor_v4_as_20 = kXorV4;
  xor_v4_as_20.resize(20);
  Bytes cut = message({attribute(0x0020, kXorV4)});
  // The length field still says 12, but only 11 bytes follow the header.
  cut.pop_back();
  // In the row with length 8, the attribute needs 12 bytes and so reaches past the stated end,
  // although the bytes are there in the datagram. The skipped attribute with a value of three
  // bytes checks that the walk steps over the padding too.
  const Case cases[] = {
      {"xor-mapped", message({attribute(0x0020, kXorV4)}), "192.0.2.1", 32853},
      {"mapped only, unchanged", message({attribute(0x0001, kPlainV4)}), "192.0.2.1", 32853},
      {"xor-mapped wins over mapped", message({attribute(0x0001, kPlainOther), attribute(0x0020, kXorV4)}), "192.0.2.1",
       32853},
      {"other attributes skipped", message({attribute(0x8022, {'s', 'r', 'v'}), attribute(0x0020, kXorV4)}),
       "192.0.2.1", 32853},
      {"xor-mapped IPv6", message({attribute(0x0020, xor_v6)}), "2001:db8::1", 32853},
      {"xor-mapped ends the walk, even when empty",
       message({attribute(0x0020, xor_v4_as_20), attribute(0x0001, kPlainV4)}), std::nullopt},
      {"error response", message({attribute(0x0020, kXorV4)}, 0x0111), std::nullopt},
      {"wrong transaction", message({attribute(0x0020, kXorV4)}, 0x0101, std::nullopt, stun::TransactionId{}),
       std::nullopt},
      {"length field beyond the datagram", cut, std::nullopt},
      {"length below 4", message({}, 0x0101, 0), std::nullopt},
      {"attribute beyond the message", message({attribute(0x0001, kPlainV4)}, 0x0101, 8), std::nullopt},
      {"no address attribute", message({attribute(0x8022, {'x'})}), std::nullopt},
      {"short header", Bytes{0x01, 0x01, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stun::parse_stun_binding_response(c.datagram, kTx);
    ASSERT_EQ(got.has_value(), c.address.has_value());
    // The assertion above has shown that the row expects no address, so there is nothing left to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->address, make_address(std::string(*c.address)));
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(Stun, WrongCookieIsRefused) {
  Bytes b = message({attribute(0x0020, kXorV4)});
  // Byte 4 is the first byte of the cookie, after two bytes of type and two of length. The rest of
  // the message stays valid.
  b[4] = 0x22;
  EXPECT_FALSE(stun::parse_stun_binding_response(b, kTx));
}

TEST(Stun, AddressAttributeLengthsAndFamilies) {
  // One byte short of the eight that an IPv4 value needs.
  EXPECT_FALSE(stun::parse_address_attribute(Bytes{0, 1, 0, 80, 1, 2, 3}, std::nullopt));
  EXPECT_FALSE(stun::parse_address_attribute(Bytes(20, 0), std::nullopt));  // family 0
  // The family and the length have to agree: 8 bytes for IPv4 and 20 for IPv6. This value and the
  // next one each pair a known family with the other one's length.
  Bytes v4_20(20, 0);
  v4_20[1] = 1;
  EXPECT_FALSE(stun::parse_address_attribute(v4_20, std::nullopt));
  Bytes v6_8 = kPlainV4;
  v6_8[1] = 2;
  EXPECT_FALSE(stun::parse_address_attribute(v6_8, std::nullopt));
}

}  // namespace

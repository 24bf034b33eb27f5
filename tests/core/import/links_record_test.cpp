#include <gtest/gtest.h>

#include "core/import/links.hpp"
#include "core/base/lists.hpp"
#include "core/import/wireguard.hpp"
#include "core/base/codec.hpp"
#include "core/import/naming.hpp"

namespace {

TEST(Fingerprint, FnvOverTextsWithSeparator) {
  EXPECT_EQ(wireguard::fingerprint_strings({}), "cbf29ce484222325");
  // FNV-1a of the bytes 61 1F
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : {0x61, 0x1F}) h = (h ^ b) * 0x100000001b3ULL;
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(wireguard::fingerprint_strings({"a"}), expected);
  EXPECT_NE(wireguard::fingerprint_strings({"ab", "c"}), wireguard::fingerprint_strings({"a", "bc"}));
}

TEST(Names, FlagsAndMultipliers) {
  struct Case {
    std::string_view name, input, expected_name;
    std::optional<std::string> country;
    std::optional<float> multiplier;
  };
  const Case cases[] = {
      {"flag and bar multiplier", "🇬🇧 London | x2", "London", "gb", 2.0f},
      {"two flags, first wins", "🇺🇸🇩🇪 Mixed", "Mixed", "us", std::nullopt},
      {"trailing multiplier word", "Frankfurt 1.5x", "Frankfurt", std::nullopt, 1.5f},
      {"comma decimal and trailing dash", "Frankfurt x1,5 -", "Frankfurt", std::nullopt, 1.5f},
      {"over 100 is no multiplier", "Server | 200x", "Server | 200x", std::nullopt, std::nullopt},
      {"uk reads as gb", "🇺🇰 London", "London", "gb", std::nullopt},
      {"only flags and separators", "🇩🇪 | - ·", "", "de", std::nullopt},
      {"lone regional indicator stays", "\U0001F1E9 A", "\U0001F1E9 A", std::nullopt, std::nullopt},
      {"cyrillic marker", "Берлин х0,5", "Берлин", std::nullopt, 0.5f},
      {"multiplier first among pieces", "x3 | A | | B", "A |  | B", std::nullopt, 3.0f},
      {"only a multiplier", "2×", "", std::nullopt, 2.0f},
      {"zero refused", "Paris x0", "Paris x0", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const naming::NameSplit s = naming::split_name_multiplier(c.input);
    EXPECT_EQ(s.name, c.expected_name);
    EXPECT_EQ(s.country, c.country);
    EXPECT_EQ(s.multiplier, c.multiplier);
  }
}

TEST(Names, MultiplierTokens) {
  EXPECT_EQ(naming::parse_multiplier(" x1.5 "), 1.5f);
  EXPECT_EQ(naming::parse_multiplier("X100"), 100.0f);
  for (std::string_view bad : {"", "x", "x150", "abc", "1.5", "xx", "x-1", "xnan", "xinf"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(naming::parse_multiplier(bad), std::nullopt);
  }
}

TEST(ReasonCode, FirstMatchingTestWins) {
  struct Case {
    std::string_view reason, code;
  };
  const Case cases[] = {
      {"AmneziaWG (Jc, S1, H1…) не поддерживается: ядро умеет только обычный WireGuard", "amnezia"},
      {"неизвестный формат ссылки", "unknown_format"},
      {"протокол tuic пока не поддерживается", "unsupported_protocol"},
      {"это ссылка подписки, а не конфиг", "subscription_link"},
      {"транспорт h2 удалён из Xray", "unsupported_option"},
      {"vmess: некорректный JSON", "invalid_json"},  // json is tested before "некорректн"
      {"нет outbound с прокси", "no_proxy"},
      {"ss: нет адреса", "incomplete"},
      {"Нет порта", "incomplete"},
      {"некорректная ссылка: invalid port number", "invalid_link"},
      {"что-то ещё", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(links::reason_code(c.reason), c.code);
  }
  const Skipped s = links::new_link_error("n", "ss: нет адреса");
  EXPECT_EQ(s, (Skipped{"n", "ss: нет адреса", "incomplete"}));
}

TEST(Base64Lenient, CanonicalPaddingOrNone) {
  struct Case {
    std::string_view input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"YWJj", "abc"},
      {"YWI=", "ab"},
      {"YWI", "ab"},
      {"YWI==", std::nullopt},  // padding not canonical
      {"YWJ", std::nullopt},    // non-zero trailing bits
      {" YW\nJj\t", "abc"},
      {"", ""},
      {"-_8", "\xfb\xff"},
      {"+/8=", "\xfb\xff"},
      {"Y", std::nullopt},
      {"YW=I", std::nullopt},
      {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(codec::decode_base64_lenient(c.input), c.expected);
  }
}

TEST(ServerDescription, DecodesAndCuts) {
  const auto split = naming::split_server_description(" Berlin ?serverDescription=%D0%A4%D0%B0%D1%81%D1%82 ");
  EXPECT_EQ(split.name, "Berlin");
  EXPECT_EQ(split.description, "Фаст");
  EXPECT_EQ(naming::split_server_description("Berlin").description, std::nullopt);

  // "Привет" in base64 is shown decoded
  EXPECT_EQ(naming::decode_server_description("0J/RgNC40LLQtdGC"), "Привет");
  EXPECT_EQ(naming::decode_server_description("abc"), "abc");  // under 4 bytes: never base64
  EXPECT_EQ(naming::decode_server_description(" \t "), std::nullopt);
  EXPECT_EQ(naming::decode_server_description(std::string(500, 'a') + " b")->size(), 160u);
  EXPECT_EQ(naming::decode_server_description("a   b\n c"), "a b c");
  EXPECT_EQ(naming::decode_server_description("AAECAw=="), "AAECAw==");  // decodes to control bytes: kept as text
}

TEST(BuildNode, IdIgnoresNameButNotIdentity) {
  const json::Value outbound = {{"protocol", "vless"},
                                {"streamSettings", {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "s.example"}}}}}};
  const Node a = links::build_node("🇩🇪 Berlin | x2?serverDescription=fast", "vless", "h.example", 443, "uuid", outbound);
  EXPECT_EQ(a.name, "Berlin");
  EXPECT_EQ(a.country, "de");
  EXPECT_EQ(a.multiplier, 2.0f);
  EXPECT_EQ(a.description, "fast");
  EXPECT_EQ(a.transport, "ws");
  EXPECT_EQ(a.security, "tls");
  EXPECT_EQ(a.id, wireguard::fingerprint_strings({"vless", "h.example", "443", "uuid", "ws", "tls", "s.example"}));
  EXPECT_FALSE(a.local);
  EXPECT_TRUE(a.extraOutbounds.empty());

  const Node renamed = links::build_node("Other", "vless", "h.example", 443, "uuid", outbound);
  EXPECT_EQ(renamed.id, a.id);
  const Node other_user = links::build_node("Berlin", "vless", "h.example", 443, "uuid2", outbound);
  EXPECT_NE(other_user.id, a.id);

  const Node bare = links::build_node("", "trojan", "2001:db8::1", 8443, "pw", json::Value::object());
  EXPECT_EQ(bare.name, "2001:db8::1:8443");
  EXPECT_EQ(bare.transport, "raw");
  EXPECT_EQ(bare.security, "none");
}

TEST(BuiltInLists, HoldTheirEntriesInOrder) {
  EXPECT_EQ(lists::MESSENGER_IPS.size(), 2u);
  EXPECT_EQ(lists::GAME_SITES.size(), 2u);
  EXPECT_EQ(lists::GAME_MEDIA_SITES.size(), 11u);
  EXPECT_TRUE(lists::contains(lists::PROXY_PROTOCOLS, "wireguard"));
  for (std::string_view p : {"wireguard", "socks", "http"}) EXPECT_FALSE(lists::contains(lists::SELECTABLE_PROTOCOLS, p));
  EXPECT_EQ(lists::rule_texts("geoip:", lists::MESSENGER_IPS), (std::vector<std::string>{"geoip:telegram", "geoip:facebook"}));
}

}  // namespace

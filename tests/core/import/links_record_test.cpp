/*
 * Pins down the import rules for server identity, names, refusals, base64, descriptions and the
 * built-in lists. Refusals are the largest part: refusal_of sends an input to the parser for its
 * source and reduces the differing error types to one name, message and code, which the table
 * compares as exact text. Rewording a parser message therefore means changing the table too. The
 * node test joins the smaller parts, since build_node has to split the name and arrive at the same
 * id as a direct call to the fingerprint function.
 */
#include <gtest/gtest.h>

#include "core/base/codec.hpp"
#include "core/base/lists.hpp"
#include "core/import/links.hpp"
#include "core/import/naming.hpp"
#include "core/import/subscription/subscription.hpp"
#include "core/import/wireguard.hpp"

namespace {

TEST(Fingerprint, FnvOverTextsWithSeparator) {
  // With no texts, not even a separator is hashed, so the result is the FNV starting value itself.
  EXPECT_EQ(wireguard::fingerprint_strings({}), "cbf29ce484222325");
  // FNV-1a of the bytes 61 1F
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // FNV-1a applies the xor before the multiplication; the other order gives another hash. The
  // unsigned 64-bit product wraps around, which the algorithm relies on.
  for (unsigned char b : {0x61, 0x1F}) h = (h ^ b) * 0x100000001b3ULL;
  // Sixteen hex digits and the closing zero. The padding in %016llx keeps leading zeros, so the
  // text has the same length for small hashes.
  char expected[17];
  std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(wireguard::fingerprint_strings({"a"}), expected);
  // Joined without a separator, both lists would be the bytes 61 62 63 and two different servers
  // could share an id.
  EXPECT_NE(wireguard::fingerprint_strings({"ab", "c"}), wireguard::fingerprint_strings({"a", "bc"}));
}

TEST(Names, FlagsAndMultipliers) {
  struct Case {
    std::string_view name, input, expected_name;
    std::optional<std::string> country;
    // Compared exactly, which works because 0.5, 1.5, 2 and 3 have exact binary forms.
    std::optional<float> multiplier;
  };
  // A flag is a pair of regional indicators, so a lone one stays in the name, and broken bytes
  // before a flag must not swallow its first half. The multiplier mark may stand before or after
  // the number. In "x3 | A | | B" the piece x3 is taken out and the rest is joined again with its
  // empty piece, giving "A |  | B". A refused number such as x0 or 200x stays in the name as plain
  // text.
  const Case cases[] = {
      {"flag and bar multiplier", "🇬🇧 London | x2", "London", "gb", 2.0f},
      {"two flags, first wins", "🇺🇸🇩🇪 Mixed", "Mixed", "us", std::nullopt},
      {"trailing multiplier word", "Frankfurt 1.5x", "Frankfurt", std::nullopt, 1.5f},
      {"comma decimal and trailing dash", "Frankfurt x1,5 -", "Frankfurt", std::nullopt, 1.5f},
      {"over 100 is no multiplier", "Server | 200x", "Server | 200x", std::nullopt, std::nullopt},
      {"uk reads as gb", "🇺🇰 London", "London", "gb", std::nullopt},
      {"only flags and separators", "🇩🇪 | - ·", "", "de", std::nullopt},
      {"lone regional indicator stays", "\U0001F1E9 A", "\U0001F1E9 A", std::nullopt, std::nullopt},
      {"indicator then another emoji", "\U0001F1E9\U0001F600 A", "\U0001F1E9\U0001F600 A", std::nullopt, std::nullopt},
      {"flag in the middle", "Frank🇩🇪furt", "Frankfurt", "de", std::nullopt},
      {"flag after a cut-short character", "\xE2\x82🇩🇪 A", "\xE2\x82 A", "de", std::nullopt},
      {"indicator cut short", "\xF0\x9F\x87🇩🇪 A", "\xF0\x9F\x87 A", "de", std::nullopt},
      {"cyrillic marker", "Берлин х0,5", "Берлин", std::nullopt, 0.5f},
      {"multiplier first among pieces", "x3 | A | | B", "A |  | B", std::nullopt, 3.0f},
      {"only a multiplier", "2×", "", std::nullopt, 2.0f},
      {"zero refused", "Paris x0", "Paris x0", std::nullopt, std::nullopt},
      {"wide space before the multiplier", "Tokyo\u3000x2", "Tokyo", std::nullopt, 2.0f},
      {"wide space after it", "Tokyo x2\u3000", "Tokyo", std::nullopt, 2.0f},
      {"line separator between words", "a\u2028b x2", "a b", std::nullopt, 2.0f},
      {"edge beyond ASCII", "Paris · ", "Paris", std::nullopt, std::nullopt},
      {"last word beyond ASCII", "Berlin é", "Berlin é", std::nullopt, std::nullopt},
      {"flags at both ends of a word", "🇫🇷Paris🇩🇪 x2", "Paris", "fr", 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const naming::NameSplit s = naming::split_name_multiplier(c.input);
    EXPECT_EQ(s.name, c.expected_name);
    EXPECT_EQ(s.country, c.country);
    EXPECT_EQ(s.multiplier, c.multiplier);
  }
}

// Tests the reading of a single token, without the search through a name that
// split_name_multiplier adds.
TEST(Names, MultiplierTokens) {
  EXPECT_EQ(naming::parse_multiplier(" x1.5 "), 1.5f);
  // 100 is still accepted, while x150 in the list below is refused.
  EXPECT_EQ(naming::parse_multiplier("X100"), 100.0f);
  // A bare 1.5 is refused because a number without the mark may be part of a name. The nan and inf
  // cases matter because common number parsers accept these words, and a NaN makes every ordered
  // range comparison false.
  for (std::string_view bad : {"", "x", "x150", "abc", "1.5", "xx", "x-1", "xnan", "xinf"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(naming::parse_multiplier(bad), std::nullopt);
  }
}

// Where the refused input goes in: its code comes from the check that refused it.
enum class Source { link, pasted, wireguard_file, subscription };

// One shape for all sources, with the code held as text. When nothing was refused, the name says
// so, and the comparison with the expected name fails with a readable message.
struct Outcome {
  std::string name, message, code;
};

// Gives the refusal for an input that is expected to be refused in exactly one place.
Outcome refusal_of(Source source, std::string_view input) {
  switch (source) {
    case Source::link:
    case Source::pasted: {
      // Only the first pasted entry is looked at, and the input must yield one, as the result of
      // next() is dereferenced directly. The value is copied into r because the object returned by
      // parse_pasted_links is gone after this statement.
      auto r = source == Source::link ? links::parse_link(input) : *links::parse_pasted_links(input).next();
      if (r) return {"accepted", "", ""};
      return {r.error().name, r.error().message, std::string(refusal_code_name(r.error().code))};
    }
    case Source::wireguard_file: {
      auto conf = wireguard::parse_wireguard_conf(input);
      // A file can be readable and still lack required fields, so this second check runs only
      // after a successful parse. Its result replaces conf, which lets one error path below serve
      // both steps.
      if (conf) conf = wireguard::check_required_wireguard_fields(std::move(*conf));
      if (conf) return {"accepted", "", ""};
      const Skipped s = links::new_skipped("WireGuard", std::move(conf.error()));
      return {s.name, s.reason, s.code};
    }
    case Source::subscription: {
      const subscription::ParsedSubscription parsed = subscription::parse_subscription_body(input);
      // Any count other than one is reported through the name, so a failure shows the number. It
      // also keeps front() from being called on an empty list.
      if (parsed.skipped.size() != 1) return {"skipped entries: " + std::to_string(parsed.skipped.size()), "", ""};
      // Refers into parsed, which must live until the fields are copied in the return.
      const Skipped& s = parsed.skipped.front();
      return {s.name, s.reason, s.code};
    }
  }
  // Reached only by a value outside the enum, since both forms of link and the other two sources
  // return above.
  return {};
}

TEST(RefusalCodes, SetWhereTheRefusalIsMade) {
  // A WireGuard key is 32 bytes, which makes 44 base64 characters with one padding sign.
  const std::string key1 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string key2 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  // A complete link that ends inside its query, so a case can append &reserved=1,2 and then a
  // #name. With the base valid, only the added part can cause the refusal.
  const std::string wg = "wg://" + key1 + "@198.51.100.7:51820?publickey=" + key2 + "&address=10.0.0.2";
  // The first extra text lands in [Interface], the second after the Endpoint line of [Peer]. Extra
  // lines need their own line break, or the following [Peer] header would join them. A case may
  // repeat a key: the added Endpoint h.example is refused although a good one stands before it.
  const auto wg_file = [&](std::string_view interface_extra, std::string_view peer_extra) {
    return "[Interface]\nPrivateKey = " + key1 + "\nAddress = 10.0.0.2\n" + std::string(interface_extra) +
           "[Peer]\nPublicKey = " + key2 + "\nEndpoint = 198.51.100.1:51820\n" + std::string(peer_extra);
  };
  // The three amnezia cases take their wording from the constant, so they follow a change of that
  // text.
  const std::string amnezia(wireguard::AMNEZIA_REFUSAL);
  struct Case {
    std::string_view label;
    Source source;
    // An owning string, because some inputs are built here from temporaries that a view would
    // outlive.
    std::string input;
    Outcome expected;
  };
  const Case cases[] = {
      {"unknown scheme", Source::link, "socks://h:1", {"socks://h:1", "неизвестный формат ссылки", "unknown_format"}},
      {"amnezia link", Source::link, "vpn://x", {"AmneziaVPN", amnezia, "amnezia"}},
      {"amnezia file", Source::wireguard_file, wg_file("Jc = 4\n", ""), {"WireGuard", amnezia, "amnezia"}},
      {"amnezia wg link", Source::link, wg + "&Jc=4#W", {"W", amnezia, "amnezia"}},
      {"tuic",
       Source::link,
       "tuic://u@h:1",
       {"tuic://h:1", "протокол tuic пока не поддерживается", "unsupported_protocol"}},
      {"pasted subscription address",
       Source::pasted,
       "https://sub.example/x",
       {"sub.example", "это ссылка подписки, а не конфиг", "subscription_link"}},
      {"removed transport",
       Source::link,
       "trojan://pw@h.example:443?type=quic#T",
       {"T", "транспорт quic удалён из Xray", "unsupported_option"}},
      {"ss plugin",
       Source::link,
       "ss://YWVzOnB3@h.example:1?plugin=obfs#S",
       {"S", "ss: плагины (obfs/v2ray-plugin) не поддерживаются", "unsupported_option"}},
      {"hysteria2 obfuscation",
       Source::link,
       "hy2://a@h.example:443?obfs=x#H",
       {"H", "hysteria2: обфускация x не поддерживается", "unsupported_option"}},
      {"plaintext vless",
       Source::link,
       "vless://u@203.0.113.5:443#V",
       {"V", "VLESS без TLS к публичному адресу: тип защиты none в Xray 26 не поддерживается", "unsupported_option"}},
      {"vmess not base64",
       Source::link,
       "vmess://!!!",
       {"vmess://!!!", "vmess: поддерживается только формат v2rayN (base64 JSON)", "invalid_json"}},
      {"vmess not json", Source::link, "vmess://e3g=", {"vmess://e3g=", "vmess: некорректный JSON", "invalid_json"}},
      {"vmess bad port",
       Source::link,
       "vmess://eyJhZGQiOiJoLmV4YW1wbGUiLCJwb3J0IjoieCIsImlkIjoiaSIsInBzIjoiUCJ9",
       {"P", "vmess: некорректный порт", "invalid_link"}},
      {"vmess no address",
       Source::link,
       "vmess://eyJwb3J0IjoxLCJwcyI6IlAifQ==",
       {"P", "vmess: нет адреса или id", "incomplete"}},
      {"no user", Source::link, "vless://h.example:443#N", {"N", "нет идентификатора пользователя", "incomplete"}},
      {"reality without key",
       Source::link,
       "vless://u@h.example:443?security=reality#R",
       {"R", "reality: нет публичного ключа (pbk)", "incomplete"}},
      {"bad url",
       Source::link,
       "vless://u@h.example:x#B",
       {"B", "некорректная ссылка: invalid port number", "invalid_link"}},
      // The shadowsocks parser's own URL refusal has always had the general code.
      {"ss bad url", Source::link, "ss://a@h.example:x#B", {"B", "ss: invalid port number", "other"}},
      {"ss userinfo", Source::link, "ss://a@h.example:1#S", {"S", "ss: некорректный userinfo", "invalid_link"}},
      {"ss no password", Source::link, "ss://YWVz@h.example:1#S", {"S", "ss: нет пароля", "incomplete"}},
      {"xhttp extra",
       Source::link,
       "vless://u@h.example:443?type=xhttp&security=tls&extra=[1]#X",
       {"X", "xhttp: некорректный параметр extra", "invalid_link"}},
      {"wg reserved length",
       Source::link,
       wg + "&reserved=1,2#W",
       {"W", "reserved — это ровно три байта (например 1,2,3)", "other"}},
      {"wg reserved byte", Source::link, wg + "&reserved=1,x,3#W", {"W", "некорректный reserved", "invalid_link"}},
      {"wg no endpoint",
       Source::link,
       "wg://198.51.100.7",
       {"WireGuard", "нет адреса или порта сервера", "incomplete"}},
      {"file endpoint",
       Source::wireguard_file,
       wg_file("", "Endpoint = h.example\n"),
       {"WireGuard", "некорректный Endpoint h.example", "invalid_link"}},
      {"file without peer",
       Source::wireguard_file,
       "[Interface]\nPrivateKey = " + key1 + "\nAddress = 10.0.0.2\n",
       {"WireGuard", "нет [Peer]", "incomplete"}},
      {"subscription json", Source::subscription, "{x", {"подписка", "некорректный JSON", "invalid_json"}},
      {"config without outbounds",
       Source::subscription,
       R"({"remarks":"C"})",
       {"C", "в конфиге нет outbounds", "no_proxy"}},
      {"config protocol",
       Source::subscription,
       R"({"remarks":"C","outbounds":[{"tag":"proxy","protocol":"socks"}]})",
       {"C", "протокол socks пока не поддерживается", "unsupported_protocol"}},
      {"subscription link line",
       Source::subscription,
       "tuic://u@h:1",
       {"tuic://h:1", "протокол tuic пока не поддерживается", "unsupported_protocol"}},
      // Texts that quote the input keep the code of the check: words in the input decide nothing.
      {"transport named like a code",
       Source::link,
       "vless://u@h.example:443?type=amneziawg-json#Q",
       {"Q", "неизвестный транспорт amneziawg-json", "unsupported_option"}},
      {"address named like a code",
       Source::wireguard_file,
       wg_file("Address = outbound\n", ""),
       {"WireGuard", "некорректный адрес outbound", "invalid_link"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Outcome got = refusal_of(c.source, c.input);
    // Name, message and code are compared separately, so a failure shows which of them differs.
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.code, c.expected.code);
  }
}

// Both conversions must carry the message over unchanged and take the code text from the enum
// value, not from the wording.
TEST(RefusalCodes, SkippedEntryKeepsTheCodeAsText) {
  EXPECT_EQ(links::new_link_error({.name = "n", .message = "ss: нет адреса", .code = RefusalCode::incomplete}),
            (Skipped{"n", "ss: нет адреса", "incomplete"}));
  EXPECT_EQ(links::new_skipped("WireGuard", {RefusalCode::amnezia, "x"}), (Skipped{"WireGuard", "x", "amnezia"}));
}

TEST(Base64Lenient, CanonicalPaddingOrNone) {
  struct Case {
    std::string_view input;
    // Refused input is nullopt, which differs from the empty text that empty input decodes to.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"YWJj", "abc"},        {"YWI=", "ab"},
      {"YWI", "ab"},          {"YWI==", std::nullopt},  // padding not canonical
      {"YWJ", std::nullopt},    // non-zero trailing bits
      {" YW\nJj\t", "abc"},   {"", ""},
      {"-_8", "\xfb\xff"},    {"+/8=", "\xfb\xff"},
      {"Y", std::nullopt},    {"YW=I", std::nullopt},
      {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(codec::decode_base64_lenient(c.input), c.expected);
  }
}

TEST(ServerDescription, DecodesAndCuts) {
  // The marker ends the name, and the blanks around both parts are trimmed. The description is
  // percent-decoded as UTF-8.
  const auto split = naming::split_server_description(" Berlin ?serverDescription=%D0%A4%D0%B0%D1%81%D1%82 ");
  EXPECT_EQ(split.name, "Berlin");
  EXPECT_EQ(split.description, "Фаст");
  EXPECT_EQ(naming::split_server_description("Berlin").description, std::nullopt);

  // "Привет" in base64 is shown decoded
  EXPECT_EQ(naming::decode_server_description("0J/RgNC40LLQtdGC"), "Привет");
  EXPECT_EQ(naming::decode_server_description("abc"), "abc");  // under 4 bytes: never base64
  // Blanks alone count as no description, not as an empty one.
  EXPECT_EQ(naming::decode_server_description(" \t "), std::nullopt);
  // The result is cut to 160. The text is pure ASCII, so bytes and characters agree here and the
  // case does not settle which of them is counted.
  EXPECT_EQ(naming::decode_server_description(std::string(500, 'a') + " b")->size(), 160u);
  EXPECT_EQ(naming::decode_server_description("a   b\n c"), "a b c");
  EXPECT_EQ(naming::decode_server_description("AAECAw=="), "AAECAw==");  // decodes to control bytes: kept as text
}

// The id has to survive a renamed server, but must change when the server or the user does.
TEST(BuildNode, IdIgnoresNameButNotIdentity) {
  const json::Value outbound = {
      {"protocol", "vless"},
      {"streamSettings", {{"network", "ws"}, {"security", "tls"}, {"tlsSettings", {{"serverName", "s.example"}}}}}};
  // Repeats the transport, security and server name from outbound, as build_node is given both;
  // keep the two in step.
  const links::StreamSummary stream{.network = "ws", .security = "tls", .server_name = "s.example"};
  // The raw name carries everything at once. The description has to come off before x2 can be seen
  // as a whole piece after the bar, and the flag is then removed from what remains.
  const Node a =
      links::build_node("🇩🇪 Berlin | x2?serverDescription=fast", "vless", "h.example", 443, "uuid", outbound, stream)
          .value();
  EXPECT_EQ(a.name, "Berlin");
  EXPECT_EQ(a.country, "de");
  EXPECT_EQ(a.multiplier, 2.0f);
  EXPECT_EQ(a.description, "fast");
  EXPECT_EQ(a.transport, "ws");
  EXPECT_EQ(a.security, "tls");
  // Seven texts in a fixed order, with the port as decimal text. Reordering, adding or dropping
  // one would change the ids of servers already known.
  EXPECT_EQ(a.id, wireguard::fingerprint_strings({"vless", "h.example", "443", "uuid", "ws", "tls", "s.example"}));
  EXPECT_FALSE(a.local);
  EXPECT_TRUE(a.extraOutbounds.empty());

  EXPECT_EQ(a.outbound, outbound);

  // The flag, multiplier and description are gone along with the old name, so this also shows that
  // none of them enters the id.
  const Node renamed = links::build_node("Other", "vless", "h.example", 443, "uuid", outbound, stream).value();
  EXPECT_EQ(renamed.id, a.id);
  const Node other_user = links::build_node("Berlin", "vless", "h.example", 443, "uuid2", outbound, stream).value();
  EXPECT_NE(other_user.id, a.id);

  // An empty name falls back to address and port. An IPv6 address gets no brackets, so the result
  // 2001:db8::1:8443 is for display and cannot be split back reliably. The empty stream summary
  // gives raw and none.
  const Node bare = links::build_node("", "trojan", "2001:db8::1", 8443, "pw", json::Compact(), {}).value();
  EXPECT_EQ(bare.name, "2001:db8::1:8443");
  EXPECT_EQ(bare.transport, "raw");
  EXPECT_EQ(bare.security, "none");
}

TEST(BuiltInLists, HoldTheirEntriesInOrder) {
  // The sizes are fixed on purpose to the present entries, so adding or removing one fails here
  // until the number is changed too.
  EXPECT_EQ(lists::MESSENGER_IPS.size(), 2u);
  EXPECT_EQ(lists::GAME_SITES.size(), 2u);
  EXPECT_EQ(lists::GAME_MEDIA_SITES.size(), 11u);
  EXPECT_TRUE(lists::contains(lists::PROXY_PROTOCOLS, "wireguard"));
  // The two protocol lists differ: wireguard is in the first but must stay out of the second.
  for (std::string_view p : {"wireguard", "socks", "http"})
    EXPECT_FALSE(lists::contains(lists::SELECTABLE_PROTOCOLS, p));
  // The prefix is put before each entry and the order of the list is kept.
  EXPECT_EQ(lists::rule_texts("geoip:", lists::MESSENGER_IPS),
            (std::vector<std::string>{"geoip:telegram", "geoip:facebook"}));
}

}  // namespace

/*
 * Checks two ways in for links: parse_deep_link takes one whole q58vpn link and gives an action or
 * nothing, while extract_import_link searches free text for the first address it can import. Both
 * tests walk a table of named cases and compare the optional result, so a refusal is an expected
 * value like any other. The cases share no state and can be reordered or extended freely.
 */
#include "core/import/deeplink.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using deeplink::Connect;
using deeplink::DeepLinkAction;
using deeplink::Disconnect;
using deeplink::Import;
using deeplink::Toggle;

TEST(DeepLink, ParsesOwnLinks) {
  struct Case {
    std::string_view name, input;
    std::optional<DeepLinkAction> expected;
  };
  // Scheme and action match in any letter case, but the parameter name url does not. A query value
  // is decoded once, after the query is split: %3Fk%3Dv turns into ?k=v inside the address and
  // adds no parameter.
  const Case cases[] = {
      // Already written out in full, so not decoded.
      {"full address", "q58vpn://add/https://example.com/sub%20x", Import{"https://example.com/sub%20x"}},
      {"encoded address", "Q58VPN://Subscribe/https%3A%2F%2Fexample.com%2Fs", Import{"https://example.com/s"}},
      {"query", "q58vpn://import?name=x&url=https%3A%2F%2Fa.example%2Fs%3Fk%3Dv", Import{"https://a.example/s?k=v"}},
      {"plus is a blank", "q58vpn://import?url=https://a.example/a+b", Import{"https://a.example/a b"}},
      {"surrounding blanks", " \u00a0q58vpn://add/ HTTP://a.example \n", Import{"HTTP://a.example"}},
      {"case-sensitive parameter", "q58vpn://import?URL=https://a.example", std::nullopt},
      {"no url parameter", "q58vpn://import?name=x", std::nullopt},
      {"other scheme inside", "q58vpn://add/ftp://x", std::nullopt},
      {"invalid utf-8 after decoding", "q58vpn://add/http%FF", std::nullopt},
      {"bad escape kept then refused", "q58vpn://add/http%2x", std::nullopt},
      {"import without url", "q58vpn://add", std::nullopt},
      {"connect", "q58vpn://connect", Connect{}},
      {"connect slash", "q58vpn://connect/", Connect{}},
      {"connect upper with query", "q58vpn://CONNECT?x=1", Connect{}},
      {"disconnect", "q58vpn://disconnect", Disconnect{}},
      {"toggle", "q58vpn://toggle", Toggle{}},
      {"unknown action", "q58vpn://open", std::nullopt},
      {"empty action", "q58vpn://", std::nullopt},
      {"longer scheme", "q58vpnx://add/https://a.example", std::nullopt},
      {"no scheme", "connect", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deeplink::parse_deep_link(c.input), c.expected);
  }
}

TEST(DeepLink, ExtractsImportLinkFromPastedText) {
  struct Case {
    std::string_view name, input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"own link in guillemets", "«q58vpn://add/https://a.example/s».", "https://a.example/s"},
      {"web address in brackets", "see (https://a.example/sub), thanks", "https://a.example/sub"},
      {"other client by http search", "happ://add/https://a.example/s", "https://a.example/s"},
      {"url parameter cut at hash", "clash://install-config?url=https%3A%2F%2Fa.example%2Fc#name",
       "https://a.example/c"},
      {"encoded tail", "Hiddify://import/https%3A%2F%2Fa.example%2Fs", "https://a.example/s"},
      {"unknown scheme skipped", "foo://x?url=https://a.example next https://b.example", "https://b.example"},
      {"connect link does not end the search", "q58vpn://connect then http://b.example/x", "http://b.example/x"},
      {"non-web url parameter skips the token", "clash://x?url=ftp%3A%2F%2Fa https://c.example", "https://c.example"},
      {"split at unicode space", "ссылка:\u3000<https://a.example/s>", "https://a.example/s"},
      {"nothing", "just words and v2rayng://nothing", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The trace names the case in a failure, and since EXPECT_EQ does not end the test, one run
    // reports all failing cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deeplink::extract_import_link(c.input), c.expected);
  }
}

}  // namespace

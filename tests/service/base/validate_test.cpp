/*
 * Checks the validators that stand between a client's request and the service: ports, credentials,
 * routing rules, addresses, program names, paths, user SIDs and repair codes. Most of them return
 * either the cleaned value or a Failure whose message names the option and the offending entry,
 * and the tests compare that text exactly. The lists have their own limits, some cutting the list
 * silently and others refusing it, so the cases sit right at those edges. The ClientExe fixture
 * adds real files for the path check that looks at the disk.
 */
#include "service/base/validate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/exe_names.hpp"
#include "support/temp_dir.hpp"

namespace {

using Texts = std::vector<std::string>;
using validate::Failure;

// Builds a failure with the message alone and leaves the code at its default. Refused rules carry
// a code of their own, so their test builds the Failure itself.
Failure options_failure(std::string message) { return {.message = std::move(message)}; }

TEST(Validate, PortsAndCredentials) {
  EXPECT_EQ(validate::check_port_nonzero("gamesPort", 0).error(), options_failure("gamesPort: port 0"));
  EXPECT_TRUE(validate::check_port_nonzero("gamesPort", 1).has_value());

  struct Case {
    std::string_view name;
    std::optional<options::LocalAuth> auth;
    bool ok;
  };
  // Eight digits is the shortest accepted credential, so this value serves as the good half in the
  // cases where the other half is at fault.
  const std::string good(8, 'a');
  // Both parts need 8 to 64 hexadecimal digits of either case. "0123456 " has the right length and
  // fails for its space. Absent credentials pass, while credentials that are present but empty do
  // not.
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"8 digits", options::LocalAuth{good, good}, true},
      {"64 mixed-case digits", options::LocalAuth{std::string(32, 'F') + std::string(32, '9'), good}, true},
      {"7 digits", options::LocalAuth{std::string(7, 'a'), good}, false},
      {"65 digits", options::LocalAuth{std::string(65, 'a'), good}, false},
      {"holds g", options::LocalAuth{"abcdefg0", good}, false},
      {"bad pass", options::LocalAuth{good, "0123456 "}, false},
      {"empty", options::LocalAuth{"", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate::check_local_auth("socksAuth", c.auth);
    EXPECT_EQ(checked.has_value(), c.ok);
    // The text is the same whichever part is wrong, and it does not repeat the value.
    if (!c.ok) EXPECT_EQ(checked.error(), options_failure("socksAuth: bad credentials"));
  }
}

TEST(Validate, RuleTexts) {
  struct Case {
    std::string rule;
    bool ok;
  };
  // Only some prefixes are looked into: a geosite or geoip value must not be empty, and
  // geosite:a.b is refused for its dot while domain:example.com passes with one. Any ext: entry
  // longer than three bytes is refused, in either case.
  const Case cases[] = {
      {"geosite:", false},
      {"geosite:a b", false},
      {"geoip:", false},
      {"geoip:ru", true},
      {"geoip:!cn", true},
      {" GEOSITE:Category-Ads ", true},  // compared lower-cased and trimmed
      {"geosite:category-ads-all@cn", true},
      {"geosite:a.b", false},
      {"ext:geo.dat:x", false},
      {"EXT:x", false},
      {"a:b", true},  // three bytes pass whatever they hold
      {"ext", true},
      {"domain:example.com", true},
      {"regexp:.*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const Texts one = {c.rule};
    const auto checked = validate::check_rule_value(one);
    EXPECT_EQ(checked.has_value(), c.ok);
    // The message carries the entry as it was written: "EXT:x" comes back in capitals although it
    // was compared in lower case.
    if (!c.ok) EXPECT_EQ(checked.error(), (Failure{.message = c.rule, .code = error_codes::Code::invalid_rule}));
  }
  // The first bad entry is the one named.
  const Texts list = {"geoip:ru", "ext:a", "geosite:"};
  EXPECT_EQ(validate::check_rule_value(list).error().message, "ext:a");
}

TEST(Validate, AllowDns) {
  // The second entry equals the first once its space is trimmed, so three entries give two
  // addresses, in their first order.
  const Texts twice = {"8.8.8.8", " 8.8.8.8", "2001:db8::1"};
  const auto kept = validate::check_allow_dns(twice);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(ip::to_string((*kept)[0]), "8.8.8.8");
  EXPECT_EQ(ip::to_string((*kept)[1]), "2001:db8::1");

  struct Case {
    std::string entry;
  };
  const Case refused[] = {{"127.0.0.2"},  {"127.255.255.255"}, {"::"},         {"::1"}, {"0.0.0.0"},
                          {"8.8.8.8:53"}, {"8.8.8.0/24"},      {"dns.google"}, {""}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.entry);
    const Texts one = {c.entry};
    EXPECT_EQ(validate::check_allow_dns(one).error(), options_failure("allowDns: " + c.entry));
  }
  // Five different addresses, so dropping repeats could not bring the list under the limit of 4.
  const Texts five = {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"};
  EXPECT_EQ(validate::check_allow_dns(five).error(), options_failure("allowDns: more than 4"));
}

TEST(Validate, BypassIps) {
  // Entries are trimmed and rewritten in their shortest lower-case form before repeats are looked
  // for, so the last two become one.
  const Texts written = {"2001:DB8:0:0:0:0:0:1", " 10.0.0.1 ", "10.0.0.1"};
  EXPECT_EQ(validate::check_bypass_ips(written), (Texts{"2001:db8::1", "10.0.0.1"}));
  const Texts network = {"10.0.0.1", "10.0.0.0/8"};
  EXPECT_EQ(validate::check_bypass_ips(network).error(), options_failure("bypassIps: 10.0.0.0/8"));

  // 70 different addresses are not an error: the first 64 stay in order and the other six are
  // dropped without a message.
  Texts seventy;
  for (int i = 0; i < 70; ++i) seventy.push_back("10.0.0." + std::to_string(i));
  const auto kept = validate::check_bypass_ips(seventy);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, Texts(seventy.begin(), seventy.begin() + 64));
  // Entries past the kept ones are still checked.
  seventy.push_back("bad");
  EXPECT_EQ(validate::check_bypass_ips(seventy).error(), options_failure("bypassIps: bad"));

  // The limit of 1024 counts the entries as sent, before repeats are dropped: 1025 copies of one
  // address are refused although they would give a single entry.
  EXPECT_TRUE(validate::check_bypass_ips(Texts(1024, "10.0.0.1")).has_value());
  EXPECT_EQ(validate::check_bypass_ips(Texts(1025, "10.0.0.1")).error(), options_failure("bypassIps: more than 1024"));
}

TEST(Validate, ProxyCidrs) {
  const Texts cidrs = {"10.0.0.1", "10.0.0.0/8", "2001:DB8::/32", "10.0.0.1/32"};
  EXPECT_EQ(validate::check_proxy_cidrs(cidrs), (Texts{"10.0.0.1/32", "10.0.0.0/8", "2001:db8::/32"}));
  const Texts wide = {"10.0.0.0/33"};
  EXPECT_EQ(validate::check_proxy_cidrs(wide).error(), options_failure("proxyCidrs: 10.0.0.0/33"));
  Texts many;
  for (int i = 0; i < 100; ++i) many.push_back("10.0." + std::to_string(i) + ".0/24");
  // 100 valid networks are cut to 64 without an error, as with the bypass addresses.
  EXPECT_EQ(validate::check_proxy_cidrs(many)->size(), 64u);
  EXPECT_EQ(validate::check_proxy_cidrs(Texts(1025, "10.0.0.1")).error(),
            options_failure("proxyCidrs: more than 1024"));
}

TEST(Validate, Apps) {
  // Only the part after the last slash of either kind is kept, then trimmed. Names are compared
  // without regard to case and the first spelling wins, so game.EXE is dropped. A path that ends
  // in a slash and a blank entry leave no name, and they are skipped rather than refused.
  const Texts same = {R"(C:\a\Game.exe)", R"(D:\b\game.EXE)", R"(C:\dir\)", "  ", "/usr/bin/ x.exe "};
  EXPECT_EQ(validate::check_apps(same), (Texts{"Game.exe", "x.exe"}));

  struct Case {
    std::string_view name;
    std::string entry;
    std::string named;  // the name in the message
  };
  const std::string long_name = std::string(257, 'a') + ".exe";  // 261 characters
  const Case refused[] = {
      {"U+0001 inside",
       "a\x01"
       "b.exe",
       "a\x01"
       "b.exe"},
      {"U+0085 inside", "a\u0085b.exe", "a\u0085b.exe"},
      {"DEL inside",
       "a\x7f"
       "b.exe",
       "a\x7f"
       "b.exe"},
      {"261 characters", long_name, long_name},
      {"named after the folder",
       R"(C:\x\a)"
       "\x02"
       "b",
       "a\x02"
       "b"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Texts one = {c.entry};
    EXPECT_EQ(validate::check_apps(one).error(), options_failure("apps: " + c.named));
  }
  // 260 characters, counted as characters rather than bytes.
  const Texts wide = {std::string("ж") + std::string(255, 'a') + ".exe"};
  EXPECT_TRUE(validate::check_apps(wide).has_value());
  // A control character at an end is trimmed away rather than refused.
  const Texts trimmed = {"\u0085game.exe\u0085"};
  EXPECT_EQ(validate::check_apps(trimmed), Texts{"game.exe"});

  // 200 different names are the most allowed. APP0.exe makes 201 entries and still passes, because
  // it repeats app0.exe. Here one name too many refuses the list, where the address lists are cut.
  Texts names;
  for (int i = 0; i < 200; ++i) names.push_back("app" + std::to_string(i) + ".exe");
  names.push_back("APP0.exe");  // a repeat does not count
  EXPECT_EQ(validate::check_apps(names)->size(), 200u);
  names.push_back("one-more.exe");
  EXPECT_EQ(validate::check_apps(names).error(), options_failure("apps: more than 200"));
}

TEST(Validate, TunPart) {
  options::TunPart tun;
  // The request asks for values the service must not take from a client: another adapter name, an
  // MTU of 0 and a core path of its own.
  tun.interfaceName = "Ethernet";
  tun.mtu = 0;
  tun.split = options::SplitMode::bypass;
  tun.apps = {R"(C:\g\Game.exe)", R"(D:\game.exe)"};
  tun.corePaths = {R"(C:\Users\u\evil.exe)"};
  tun.bypassIps = {"10.0.0.1"};
  tun.games = true;
  tun.ipv6 = false;
  // The service's own core paths, handed in beside the request. They replace what the request
  // holds and are not added to it.
  const Texts ours = {R"(C:\Program Files\Q58 VPN\cores\sing-box.exe)"};
  const auto checked = validate::check_tun_part(tun, ours);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->interfaceName, "Q58");
  EXPECT_EQ(checked->mtu, 1280u);
  EXPECT_EQ(checked->apps, Texts{"Game.exe"});
  EXPECT_EQ(checked->corePaths, ours);
  EXPECT_EQ(checked->bypassIps, Texts{"10.0.0.1"});
  EXPECT_EQ(checked->split, options::SplitMode::bypass);
  EXPECT_TRUE(checked->games);
  EXPECT_FALSE(checked->ipv6);

  // The MTU is brought into 1280 to 9000 instead of being refused. 1281 stays as it is, just above
  // the lower edge.
  for (auto [mtu, clamped] : {std::pair{65535u, 9000u}, {1500u, 1500u}, {9000u, 9000u}, {1281u, 1281u}}) {
    tun.mtu = mtu;
    EXPECT_EQ(validate::check_tun_part(tun, ours)->mtu, clamped) << mtu;
  }
  tun.bypassIps = {"10.0.0.0/8"};
  EXPECT_EQ(validate::check_tun_part(tun, ours).error(), options_failure("bypassIps: 10.0.0.0/8"));
  // The bypass list is still bad from the step above, so both fields are at fault now and the
  // result shows which one is reported.
  tun.apps = {
      "a\x01"
      "b"};
  EXPECT_EQ(validate::check_tun_part(tun, ours).error(), options_failure("apps: a\x01"
                                                                         "b"));  // apps first
}

TEST(Validate, NetworkPaths) {
  // The verbatim prefix is taken off a drive path, but the same prefix in front of "unc" still
  // names a network share, in lower case too. A text of one character is too short to start with
  // two slashes and passes unchanged.
  EXPECT_EQ(validate::reject_network_path(R"(\\?\C:\x)"), R"(C:\x)");
  EXPECT_EQ(validate::reject_network_path(R"(\\?\unc\srv\s)"), std::nullopt);
  EXPECT_EQ(validate::reject_network_path(R"(\\srv\s)"), std::nullopt);
  EXPECT_EQ(validate::reject_network_path("C"), "C");
  // Slash direction, letter case and a trailing slash make no difference to the comparison, but
  // the file has to sit directly in the folder.
  EXPECT_TRUE(validate::is_exe_in_dir("C:/Q/app.EXE", R"(c:\q\)"));
  EXPECT_FALSE(validate::is_exe_in_dir(R"(C:\Q\sub\app.exe)", R"(C:\Q)"));
  // A file named only ".exe" is where the platforms differ: it is not accepted when kWindows is
  // true and is accepted otherwise.
  EXPECT_EQ(validate::is_exe_in_dir(R"(C:\Q\.exe)", R"(C:\Q)"), !exe_names::kWindows);
  EXPECT_EQ(validate::normalize_path("C:/A/B//"), R"(c:\a\b)");
}

// Uses a temporary folder as drive C: with the same file name in the install folder and in a
// sub-folder. A refusal of the sub-folder's file therefore comes from its place and not from its
// absence.
class ClientExe : public ::testing::Test {
 protected:
  ClientExe() {
    std::filesystem::create_directories(drive_ / "Program Files/Q58 VPN/sub");
    for (const char* file : {"Program Files/Q58 VPN/tarvel_vpn.exe", "Program Files/Q58 VPN/sub/tarvel_vpn.exe"})
      std::ofstream(drive_ / file) << "MZ";
  }
  static constexpr const char* kInstall = R"(C:\Program Files\Q58 VPN)";
  test_support::TempDir drive_;
};

TEST_F(ClientExe, OnlyAnExistingExeDirectlyInTheInstallFolder) {
  struct Case {
    std::string_view name;
    std::string path;
    // The path the check hands back, in the spelling found on disk and not the one that was sent.
    std::optional<std::string> accepted;
  };
  const std::string canonical = R"(C:\Program Files\Q58 VPN\tarvel_vpn.exe)";
  // The verbatim prefix is refused here although reject_network_path alone would strip it. The
  // path that climbs out and back would reach the installed file, and it is refused as well.
  const Case cases[] = {
      {"as installed", canonical, canonical},
      {"slashes and other case in the folder", "c:/program files/q58 vpn/tarvel_vpn.exe", canonical},
      {"other case in the file name", R"(C:\Program Files\Q58 VPN\TARVEL_VPN.EXE)", canonical},
      {"verbatim prefix", R"(\\?\C:\Program Files\Q58 VPN\tarvel_vpn.exe)", std::nullopt},
      {"sub-folder", R"(C:\Program Files\Q58 VPN\sub\tarvel_vpn.exe)", std::nullopt},
      {"missing", R"(C:\Program Files\Q58 VPN\missing.exe)", std::nullopt},
      {"climbs out and back", R"(C:\Program Files\Q58 VPN\..\Q58 VPN\tarvel_vpn.exe)", std::nullopt},
      {"network path", R"(\\srv\share\tarvel_vpn.exe)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate::check_client_exe(drive_.path(), c.path, kInstall), c.accepted);
  }
}

TEST_F(ClientExe, ALinkInTheFolderToAFileOutsideIsRefused) {
  std::filesystem::create_directories(drive_ / "Users/u");
  std::ofstream(drive_ / "Users/u/evil.exe") << "MZ";
  // The link's own path meets the rules: an .exe directly in the install folder that exists. Only
  // following it shows that the file lies elsewhere.
  std::filesystem::create_symlink(drive_ / "Users/u/evil.exe", drive_ / "Program Files/Q58 VPN/linked.exe");
  EXPECT_EQ(validate::check_client_exe(drive_.path(), R"(C:\Program Files\Q58 VPN\linked.exe)", kInstall),
            std::nullopt);
}

TEST(Validate, UserSids) {
  struct Case {
    std::string sid;
    bool user;
  };
  // After S-1-5-21- or S-1-12-1- there must be 2 to 14 parts, each a plain decimal number that
  // fits in 32 bits. So 4294967295 passes and 4294967296 does not. Empty parts, a plus sign and a
  // lower-case "s" are refused.
  const Case cases[] = {
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-12-1-5-6", true},
      {"S-1-5-21-4294967295-1", true},
      {"S-1-5-21-", false},
      {"S-1-5-21-1", false},  // one part
      {"S-1-5-18", false},    // LocalSystem
      {"S-1-5-32-544", false},
      {"S-1-5-21-12345678901-1", false},  // 11 digits
      {"S-1-5-21-4294967296-1", false},
      {"S-1-5-21-1--2", false},
      {"S-1-5-21-1-2-", false},
      {"S-1-5-21-+1-2", false},
      {"s-1-5-21-1-2", false},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14", true},
      {"S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    EXPECT_EQ(validate::check_user_sid(c.sid), c.user);
  }
}

TEST(Validate, RepairCodes) {
  EXPECT_EQ(validate::parse_repair_code("winsock_reset"), repair_fix::RepairFix::winsock_reset);
  EXPECT_EQ(validate::parse_repair_code("winhttp_proxy_reset"), repair_fix::RepairFix::winhttp_proxy_reset);
  EXPECT_EQ(validate::parse_repair_code("time_resync"), repair_fix::RepairFix::time_resync);
  struct Case {
    std::string text;
    std::string message;
  };
  // Codes have to match exactly, without trimming or a change of case. The message repeats at most
  // 40 characters of the text: 38 letters and two of the three Cyrillic ones.
  const Case refused[] = {
      {"dns_flush", "repair: dns_flush"},
      {" winsock_reset", "repair:  winsock_reset"},
      {"WINSOCK_RESET", "repair: WINSOCK_RESET"},
      {std::string(50, 'a'), "repair: " + std::string(40, 'a')},
      {std::string(38, 'a') + "жжж", "repair: " + std::string(38, 'a') + "жж"},  // characters, not bytes
      {"", "repair: "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validate::parse_repair_code(c.text).error(), options_failure(c.message));
  }
}

}  // namespace

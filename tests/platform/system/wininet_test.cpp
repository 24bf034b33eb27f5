/*
 * Checks that per-connection proxy options set through Wininet end up in the Internet Settings key
 * of a registry kept in a temporary folder, and that read_system_proxy_server reads the proxy from
 * that key. The fixture gives the Wininet object and the direct registry calls one shared
 * registry, so a test can set on one side and look on the other. Fault switches make sets and
 * queries fail on demand, and the last test opens a registry whose reads fail.
 */
#include "platform/system/wininet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

using namespace platform;
using test_support::TempDir;

namespace {

using Text = std::optional<std::string>;
using OptionValue = std::variant<std::uint32_t, Text>;

// The order of the members matters: the registry is built from the folder, and the Wininet object
// from the registry. Destruction runs backwards, so the folder goes last.
struct WininetFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<const Registry> registry = std::make_shared<const Registry>(dir / "registry");
  Wininet wininet{registry};

  // Flags (by `flags_option`), server, bypass, configuration URL.
  std::array<PerConnOption, 4> query(std::uint32_t flags_option = kPerConnFlags) {
    std::array<PerConnOption, 4> options{{{flags_option, std::uint32_t{0}},
                                          {kPerConnProxyServer, std::nullopt},
                                          {kPerConnProxyBypass, std::nullopt},
                                          {kPerConnAutoconfigUrl, std::nullopt}}};
    // query_options writes the answers into the same array, which is returned even after a
    // failure; EXPECT marks the test failed without leaving the helper.
    auto ok = wininet.query_options(options);
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message);
    return options;
  }

  // Creates the key on first use and opens it afterwards. ASSERT cannot be used in a function that
  // returns a value, so a failure is recorded and an empty key is handed back.
  RegistryKey settings_key() {
    auto key = create_registry_key(*registry, RootKey::CurrentUser, kInternetSettingsKey, kKeyAllAccess);
    EXPECT_TRUE(key.has_value());
    return key.value_or(RegistryKey{});
  }
};

TEST_F(WininetFixture, AFreshProfileIsDirectWithoutTexts) {
  const auto options = query(kPerConnFlagsUi);
  EXPECT_EQ(options[0].value, (OptionValue(std::uint32_t{kProxyTypeDirect})));
  for (std::size_t i = 1; i < options.size(); ++i) EXPECT_EQ(options[i].value, OptionValue(Text()));
  EXPECT_EQ(read_system_proxy_server(*registry), std::nullopt);
}

TEST_F(WininetFixture, ASetKeepsTheInternetSettingsInStepAndAnnounces) {
  // ProxyEnable follows the bit of value 2 in the flags: 3 contains it and stores 1, while the 1
  // set further down does not and stores 0.
  const std::array<PerConnOption, 3> on{{{kPerConnFlags, std::uint32_t{3}},
                                         {kPerConnProxyServer, Text("127.0.0.1:8080")},
                                         {kPerConnProxyBypass, Text("<local>")}}};
  ASSERT_TRUE(apply_wininet_proxy_options(wininet, on).has_value());
  // The list is compared in order: the change is announced before the refresh.
  EXPECT_EQ(wininet.announcements(),
            (std::vector<std::uint32_t>{kInternetOptionSettingsChanged, kInternetOptionRefresh}));
  const auto read = query();
  EXPECT_EQ(read[0].value, OptionValue(std::uint32_t{3}));
  EXPECT_EQ(read[1].value, OptionValue(Text("127.0.0.1:8080")));
  EXPECT_EQ(read[2].value, OptionValue(Text("<local>")));
  EXPECT_EQ(read_system_proxy_server(*registry), "127.0.0.1:8080");
  auto key = settings_key();
  EXPECT_EQ(read_registry_dword(key, "ProxyEnable"), 1u);
  EXPECT_EQ(read_registry_string(key, "ProxyOverride"), "<local>");

  // Only the named options change: the server text stays behind a direct flag, as on Windows.
  const std::array<PerConnOption, 1> off{{{kPerConnFlags, std::uint32_t{1}}}};
  ASSERT_TRUE(apply_wininet_proxy_options(wininet, off).has_value());
  EXPECT_EQ(read_registry_dword(key, "ProxyEnable"), 0u);
  EXPECT_EQ(read_registry_string(key, "ProxyServer"), "127.0.0.1:8080");
  EXPECT_EQ(read_system_proxy_server(*registry), std::nullopt);

  // A null text clears it; a PAC address lands in AutoConfigURL.
  const std::array<PerConnOption, 3> pac{{{kPerConnFlags, std::uint32_t{5}},
                                          {kPerConnProxyServer, Text()},
                                          {kPerConnAutoconfigUrl, Text("http://wpad/wpad.dat")}}};
  ASSERT_TRUE(apply_wininet_proxy_options(wininet, pac).has_value());
  EXPECT_EQ(query()[1].value, OptionValue(Text()));
  EXPECT_EQ(read_registry_string(key, "AutoConfigURL"), "http://wpad/wpad.dat");
  // Not found, rather than an empty text: a null text removes the value.
  EXPECT_EQ(read_registry_string(key, "ProxyServer").error().code, kErrorFileNotFound);
}

TEST_F(WininetFixture, RefusedSetsChangeNothingAndAnnounceNothing) {
  struct Case {
    std::string_view name;
    std::vector<PerConnOption> options;
    std::uint32_t fault;
    std::string error;
  };
  const Case cases[] = {
      {.name = "switched off",
       .options = {{kPerConnFlags, std::uint32_t{3}}},
       .fault = kErrorAccessDenied,
       .error = "InternetSetOption: " + error_text(windows_error(kErrorAccessDenied))},
      // The flags are set by option 1 only; a bad row refuses the whole list.
      {.name = "option 10",
       .options = {{kPerConnProxyServer, Text("x:1")}, {kPerConnFlagsUi, std::uint32_t{3}}},
       .fault = 0,
       .error = "InternetSetOption: " + error_text(windows_error(kErrorInvalidParameter))},
      {.name = "text for the flags",
       .options = {{kPerConnFlags, Text("3")}},
       .fault = 0,
       .error = "InternetSetOption: " + error_text(windows_error(kErrorInvalidParameter))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned for every row, so the 0 of the later rows clears the refusal left by the first.
    wininet.faults().set = c.fault;
    auto result = apply_wininet_proxy_options(wininet, c.options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(apply_failure_text(result.error()), c.error);
    EXPECT_TRUE(wininet.announcements().empty());
    // Slot 1 is the server. In the option 10 row the valid x:1 comes before the bad entry, so a
    // null text here shows that no part of a refused list is kept.
    EXPECT_EQ(query()[1].value, OptionValue(Text()));
  }
  EXPECT_EQ(error_text(windows_error(kErrorAccessDenied)), "Access is denied. (os error 5)");
}

TEST_F(WininetFixture, QueriesRefusedBySwitches) {
  // This switch refuses the query for kPerConnFlagsUi while one for kPerConnFlags still succeeds;
  // the query switch further down refuses the plain form too.
  wininet.faults().query_flags_ui = kErrorInvalidParameter;
  std::array<PerConnOption, 1> ui{{{kPerConnFlagsUi, std::uint32_t{0}}}};
  EXPECT_EQ(wininet.query_options(ui).error().code, kErrorInvalidParameter);
  std::array<PerConnOption, 1> plain{{{kPerConnFlags, std::uint32_t{0}}}};
  EXPECT_TRUE(wininet.query_options(plain).has_value());
  wininet.faults().query = kErrorAccessDenied;
  EXPECT_EQ(wininet.query_options(plain).error().code, kErrorAccessDenied);
}

TEST_F(WininetFixture, SystemProxyServerReadsEnableAndTextAsStored) {
  struct Case {
    std::string_view name;
    std::optional<RegistryValue> enable;
    std::optional<RegistryValue> server;
    Text expected;
  };
  // The rows expect a proxy only where ProxyEnable is a dword of 1 and ProxyServer is a text. An
  // empty text is still an answer and differs from none, and a per-scheme list is not split.
  const Case cases[] = {
      {"on", registry_dword_value(1), registry_string_value("h:1"), "h:1"},
      {"off with a leftover text", registry_dword_value(0), registry_string_value("h:1"), std::nullopt},
      {"on with an empty text", registry_dword_value(1), registry_string_value(""), ""},
      {"per-scheme list as it is", registry_dword_value(1), registry_string_value("http=h:1;https=h:2"),
       "http=h:1;https=h:2"},
      {"enable 2", registry_dword_value(2), registry_string_value("h:1"), std::nullopt},
      {"enable as text", registry_string_value("1"), registry_string_value("h:1"), std::nullopt},
      {"no enable", std::nullopt, registry_string_value("h:1"), std::nullopt},
      {"on without a text", registry_dword_value(1), std::nullopt, std::nullopt},
      {"server as a number", registry_dword_value(1), registry_dword_value(5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one registry, so both values are removed first; otherwise a row without a
    // value would see the one from the row before. The results are dropped because the value may
    // not exist yet.
    auto key = settings_key();
    (void)delete_registry_value(key, "ProxyEnable");
    (void)delete_registry_value(key, "ProxyServer");
    if (c.enable) ASSERT_TRUE(set_registry_value(key, "ProxyEnable", *c.enable).has_value());
    if (c.server) ASSERT_TRUE(set_registry_value(key, "ProxyServer", *c.server).has_value());
    EXPECT_EQ(read_system_proxy_server(*registry), c.expected);
  }
}

TEST(WininetRegistry, UnreadableRegistryReadsNoProxy) {
  TempDir dir;
  Registry writable(dir / "registry");
  auto key = create_registry_key(writable, RootKey::CurrentUser, kInternetSettingsKey, kKeyAllAccess);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(set_registry_dword(*key, "ProxyEnable", 1).has_value());
  ASSERT_TRUE(set_registry_string(*key, "ProxyServer", "h:1").has_value());
  // A second registry over the same folder has the stored h:1 and ProxyEnable 1 beneath it, so the
  // empty answer comes from the failed read and not from missing values.
  Registry failing(dir / "registry", RegistryOptions{.uid = std::nullopt, .fail_reads_with = kErrorAccessDenied});
  EXPECT_EQ(read_system_proxy_server(failing), std::nullopt);
  Wininet wininet(
      std::make_shared<const Registry>(dir / "registry", RegistryOptions{.uid = std::nullopt, .fail_reads_with = 5}));
  std::array<PerConnOption, 1> flags{{{kPerConnFlags, std::uint32_t{0}}}};
  // The LAN key does not exist yet, so there is nothing to fail on.
  EXPECT_TRUE(wininet.query_options(flags).has_value());
}

}  // namespace

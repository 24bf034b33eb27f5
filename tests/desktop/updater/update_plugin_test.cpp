/*
 * Exercises the layer that turns a configuration into an updater, fetches a release manifest and
 * picks the installer from it, along with the signature check. Most check() tests build their
 * updater with configured() and script the manifest in a FakeUpdateNet, keyed by the URL alone or
 * by the URL and the proxy. The result of check() has two levels: an error when the fetch or the
 * manifest fails, and otherwise an optional that is empty when the comparator declines the
 * release.
 */
#include "desktop/updater/update_plugin.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_update_net.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEndpoint = "https://h.example/{{target}}/latest.json";
// The endpoint after `{{target}}` is replaced by "windows". Answers are scripted under this text,
// so a wrong substitution shows up as a refused GET.
constexpr std::string_view kFilled = "https://h.example/windows/latest.json";

// The running version is fixed at 0.3.10, and `chosen` is the one release the comparator may
// accept. A test that expects an update must therefore pass the version its manifest offers.
updater::ConfiguredUpdater configured(std::string chosen, updater::Route proxy = std::nullopt) {
  auto made = updater::configure({.endpoint = std::string(kEndpoint),
                                  .proxy = std::move(proxy),
                                  .timeout = 15s,
                                  .client_hook = updater::client_config_hook,
                                  .before_exit = {},
                                  .comparator = updater::verified_version_comparator(std::move(chosen))},
                                 "0.3.10", fakes::fake_key("k"));
  EXPECT_TRUE(made);
  return *made;
}

// Two conditions must hold: the remote text equals the chosen one, and it is above the running
// version. Parts compare as numbers, so 0.3.9 is below 0.3.10 although it sorts after it as text.
// A pre-release ranks below its release, so 0.3.10 replaces 0.3.10-beta.
TEST(UpdatePlugin, ComparatorWantsTheVerifiedTextAboveTheRunningVersion) {
  struct Case {
    std::string_view chosen;
    std::string_view running;
    std::string_view remote;
    bool accepted;
  };
  const Case cases[] = {
      {"1.2.0", "0.3.10", "1.2.0", true},
      {"1.2.0", "0.3.10", "1.2.1", false},  // not the verified release
      {"0.3.10", "0.3.10", "0.3.10", false},
      {"0.3.9", "0.3.10", "0.3.9", false},
      {"0.3.10", "0.3.10-beta", "0.3.10", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chosen) + " " + std::string(c.running) + " " + std::string(c.remote));
    EXPECT_EQ(updater::verified_version_comparator(std::string(c.chosen))(c.running, c.remote), c.accepted);
  }
}

// The lookup goes from the most specific place to the least: "windows-x86_64-nsis", then
// "windows-x86_64", then the url and signature at the top level. An entry that lacks its signature
// gives an error, not an update without one.
TEST(UpdatePlugin, CheckReadsTheInstallerOfOurPlatform) {
  struct Case {
    std::string_view name;
    std::string manifest;
    std::optional<std::string> url;  // none: an error
  };
  // The object is left open on purpose; each case that uses it appends its installer fields and
  // the closing brace. The leading "v" of the version must be gone in the result.
  const std::string head = R"({"version":"v1.2.0","notes":"n",)";
  const Case cases[] = {
      {"our platform name", head + R"("platforms":{"linux-x86_64":{"url":"l","signature":"s"},"windows-x86_64-nsis":{"url":"a","signature":"s"},"windows-x86_64":{"url":"b","signature":"s"}}})",
       "a"},
      {"the platform without the bundle", head + R"("platforms":{"windows-x86_64":{"url":"b","signature":"s"}}})", "b"},
      {"top level", head + R"("url":"t","signature":"s"})", "t"},
      {"top level when platforms lacks ours", head + R"("platforms":{"linux":{}},"url":"t","signature":"s"})", "t"},
      {"an entry without a signature", head + R"("platforms":{"windows-x86_64-nsis":{"url":"a"}}})", std::nullopt},
      {"no installer", head + R"("pub_date":"x"})", std::nullopt},
      {"not an object", "[1]", std::nullopt},
      {"no version", R"({"url":"t","signature":"s"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeUpdateNet fake;
    fake.get_answers[std::string(kFilled)] = {{.body = c.manifest}};
    const auto found = updater::check(fake, configured("1.2.0"));
    if (!c.url) {
      EXPECT_FALSE(found);
      continue;
    }
    ASSERT_TRUE(found) << found.error().text;
    // The first assertion rules out an error and this one an empty result; both are needed before
    // the double dereference below.
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->installer_url, *c.url);
    EXPECT_EQ((*found)->version, "1.2.0");
    EXPECT_EQ((*found)->notes, "n");
    EXPECT_EQ((*found)->raw_manifest, json::Value::parse(c.manifest));
  }
}

TEST(UpdatePlugin, CheckFetchesTheFilledEndpointOnItsRouteWithinItsLimits) {
  fakes::FakeUpdateNet fake;
  fake.get_answers[std::string(kFilled) + "|socks5h://127.0.0.1:9"] = {
      {.body = R"({"version":"1.2.0","url":"t","signature":"s"})"}};
  // The manifest offers 1.2.0 while the comparator wants 1.1.0. That is a successful check with
  // nothing to install, not an error.
  const auto refused = updater::check(fake, configured("1.1.0", "socks5h://127.0.0.1:9"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);  // the comparator refused a release other than the verified one
  ASSERT_EQ(fake.gets().size(), 1u);
  const net::GetRequest request = fake.gets()[0];
  EXPECT_EQ(request.proxy, "socks5h://127.0.0.1:9");
  EXPECT_EQ(request.connect_timeout, 10s);
  // This is the 15 s that configured() passes as the timeout; the connect limit above is a
  // separate, shorter one.
  EXPECT_EQ(request.request_timeout, 15s);
  EXPECT_EQ(request.limit, net::kManifestLimit);

  // With no scripted answers left the fetch fails, and check() must hand on the network's own
  // error text.
  fake.get_answers.clear();
  const auto failed = updater::check(fake, configured("1.2.0"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "network: refused");
}

// The blank endpoint comes with a comparator and the missing comparator with an endpoint, so
// neither refusal can be owed to the other rule.
TEST(UpdatePlugin, ConfigureNeedsAnEndpointAndAComparator) {
  updater::PluginConfig blank_endpoint;
  blank_endpoint.endpoint = " ";
  blank_endpoint.comparator = updater::verified_version_comparator("1");
  EXPECT_FALSE(updater::configure(blank_endpoint, "0", "k"));
  updater::PluginConfig no_comparator;
  no_comparator.endpoint = "https://h.example/";
  EXPECT_FALSE(updater::configure(no_comparator, "0", "k"));
}

// Key and signature arrive wrapped in base64, and blanks around either are ignored. A text that
// does not decode is blamed on its own part, while a well-formed signature made over other bytes
// is a mismatch. On success the result is the signed trusted comment, here "tc".
TEST(UpdatePlugin, VerifyUnwrapsBase64AndTellsTheFailingPart) {
  const std::string bytes = "manifest";
  struct Case {
    std::string_view name;
    std::string key;
    std::string signature;
    std::optional<updater::MinisignFailure> failure;
  };
  const Case cases[] = {
      {"good, blanks around", " " + fakes::fake_key("k") + "\n", "\n" + fakes::fake_sign("k", bytes, "tc") + " ",
       std::nullopt},
      {"key not base64", "@@", fakes::fake_sign("k", bytes), updater::MinisignFailure::bad_key},
      {"signature not base64", fakes::fake_key("k"), "@@", updater::MinisignFailure::bad_signature},
      {"other bytes", fakes::fake_key("k"), fakes::fake_sign("k", "other"), updater::MinisignFailure::mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = updater::verify_signed(fakes::fake_verify, c.key, c.signature, bytes);
    if (c.failure) {
      EXPECT_EQ(result, std::unexpected(*c.failure));
    } else {
      EXPECT_EQ(result, "tc");
    }
  }
}

}  // namespace

/*
 * Tests the download of a subscription, from the URL forms that are tried to the profile, the
 * error and the notes that come out. The fixture wires a request to a local HTTPS server, a
 * file-backed registry and a manual clock. A download normally tries the /json form, then the
 * plain URL with the program's own agent, then the plain URL with the compatible agent, and tests
 * follow that path through the notes and the server's request list. Further tests cover the device
 * details sent along, the engine's proxy endpoint, and downloads run on the runtime's pool as part
 * of a race.
 */
#include "desktop/catalogue/subscription_download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/checks/device_id.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/system/registry.hpp"
#include "tests/support/base64.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/poison.hpp"
#include "tests/support/real_limit.hpp"
#include "tests/support/socks5_server.hpp"
#include "tests/support/stop_unless.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::base64;
using test_support::HttpsServer;
using test_support::Route;

// One list for several uses: the names the test server answers for, the hosts passed to the pool
// downloads and those in the redirect rules.
const std::vector<std::string> kHosts = {"sub.example.com", "m.example.com", "sub.mirror.net", "sub.q58vpn.com",
                                         "sub.q58game.com"};
const std::string kGuid = "6f1c2a1e-1111-2222-3333-444455556666";

// Builds a share link whose fragment is the location's name. Bodies differ in the number of such
// links, which is how tests tell them apart.
std::string trojan(std::string_view name, int port = 443) {
  return "trojan://pw@203.0.113.5:" + std::to_string(port) + "#" + std::string(name);
}
// Two locations as a base64 link list.
const std::string kBase64Body = base64(trojan("One") + "\n" + trojan("Two", 8443) + "\n");
// Holds exactly one location, while the base64 body holds two. The count of nodes therefore shows
// which body a profile was made from.
const std::string kJsonBody =
    R"([{"remarks":"Cfg","outbounds":[{"tag":"proxy","protocol":"trojan","settings":{"servers":[)"
    R"({"address":"203.0.113.5","port":443,"password":"p"}]},"streamSettings":{"security":"tls"}}]}])";
constexpr std::string_view kRoutingLink = "happ://routing/onadd/eyJOYW1lIjoiTXkifQ==";

// Returns nothing because a failed ASSERT leaves only the function it stands in; the calling test
// runs on, already marked as failed.
void set_value(const platform::Registry& registry, std::string_view key, std::string_view name,
               std::string_view value) {
  auto opened = platform::create_registry_key(registry, platform::RootKey::LocalMachine, key, platform::kKeyAllAccess);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(platform::set_registry_string(*opened, name, value));
}

class DownloadFixture : public ::testing::Test {
 protected:
  // Gives the device a known identity. Build 22631 with display version 23H2 is what produces the
  // label "11 23H2" checked in the header tests.
  DownloadFixture() {
    set_value(registry, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", kGuid);
    set_value(registry, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", "22631");
    set_value(registry, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DisplayVersion", "23H2");
  }

  // Returns a request by value that works as it stands, so a test changes just the field it is
  // about: the proxy, the stop token, the redirect rules or the connection target.
  catalogue::DownloadRequest request(std::string url) const {
    catalogue::DownloadRequest r;
    r.url = std::move(url);
    // Every exchange here ends on its own; the limit only bounds a fault, and an 8 MiB body through
    // the sanitised server on a busy machine takes well beyond a few seconds.
    r.timeout = test_support::kRealLimit;
    r.redirect_hosts = std::make_shared<const net::RedirectHosts>(net::RedirectHosts{{}, kHosts});
    // A new DeviceInfo per request, so an identifier remembered by one download is not carried
    // into the next.
    r.device = std::make_shared<catalogue::DeviceInfo>(registry);
    r.env.connect_to = server.connect_to();
    r.env.ca_file = server.ca_file();
    r.offsets = offsets;
    return r;
  }

  // The same wiring as request(), in the form the pool downloads take. Here the URL, the proxy and
  // the stop token come with each call instead.
  catalogue::DownloadShared shared() const {
    return {.device = std::make_shared<catalogue::DeviceInfo>(registry),
            .hosts = kHosts,
            .env = {.resolve = {}, .connect_to = server.connect_to(), .ca_file = server.ca_file()},
            .offsets = offsets};
  }

  // Sun, 06 Nov 1994 08:49:37 GMT and a half, 9 s ahead of the servers that send that date.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(784111786500);
  // Takes the clock above, so it has to be declared after it. It is shared with the requests,
  // which lets a test read what a download has noted.
  std::shared_ptr<net::ClockOffsets> offsets = std::make_shared<net::ClockOffsets>(clock);

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  // Declared before the registry and the server, which use paths inside it. Members go in reverse
  // order, so the directory is removed last.
  test_support::TempDir dir;
  platform::Registry registry{dir / "registry"};
  HttpsServer server{dir.path(), kHosts};
};

// The path is cut at the first question mark, loses its trailing slashes and gains /json; the rest
// of the query is put back untouched, later question marks included. No result means the path
// already ends in a json segment. The match is on a whole segment, so "subjson" still gets the
// suffix.
TEST(JsonAttempt, UrlForms) {
  struct Case {
    std::string_view name;
    std::string_view url;
    std::optional<std::string> json;
  };
  const Case cases[] = {
      {"query kept", "https://sub.example.com/sub?token=1", "https://sub.example.com/sub/json?token=1"},
      {"trailing slash", "https://sub.example.com/sub/", "https://sub.example.com/sub/json"},
      {"slashes before the query", "https://sub.example.com/sub//?a=b?c", "https://sub.example.com/sub/json?a=b?c"},
      {"already json", "https://sub.example.com/sub/json", std::nullopt},
      {"already json with query", "https://sub.example.com/sub/json?token=1", std::nullopt},
      {"already json with slashes", "https://sub.example.com/sub/json//", std::nullopt},
      {"json only as a suffix of a name", "https://sub.example.com/subjson", "https://sub.example.com/subjson/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(catalogue::json_attempt_url(c.url), c.json);
  }
}

// The provider's date teaches the program's clock offset, even on a refused attempt.
TEST_F(DownloadFixture, TheProvidersDateIsNoted) {
  server.route("/dated", Route("down", 503).header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  (void)catalogue::download_subscription(request("https://sub.example.com/dated"));
  // The clock stands 9,500 ms after the second named in the header. The header has whole seconds
  // only, and the expected offset is 9,000 ms, positive because the local clock is ahead.
  EXPECT_EQ(offsets->recent(), 9000);
}

// The route includes the query, so the /json form of this URL finds nothing and gets a 404. That
// does not end the download: both other attempts are made, neither brings JSON, and the base64
// list is read.
TEST_F(DownloadFixture, Base64ProviderWithoutTheJsonForm) {
  server.route("/sub?token=1", Route(kBase64Body).header("profile-title", "Provider"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/sub?token=1"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.notes, (std::vector<std::string>{"/json: http_404", "ua: не JSON", "compat: не JSON",
                                                     "формат: base64, локаций: 2"}));
  EXPECT_EQ(outcome.profile->nodes.size(), 2u);
  EXPECT_EQ(outcome.profile->meta.title, "Provider");
  // The time comes from the injected clock, which does not move during the test, so it can be
  // compared exactly.
  EXPECT_EQ(outcome.profile->fetchedAt, clock->now_ms());
  EXPECT_FALSE(outcome.profile->lastError);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/sub/json?token=1", "/sub?token=1", "/sub?token=1"}));
  const auto served = server.requests();
  // Index 0 is the /json attempt; 1 and 2 ask the same URL and differ in the agent they name.
  EXPECT_EQ(served[1].header("user-agent"), "Q58VPN/" Q58_VERSION " (Windows; Xray-core)");
  EXPECT_EQ(served[2].header("user-agent"), "Happ/3.4.2 (Q58VPN/" Q58_VERSION ")");
}

// Both agents get a readable base64 list, so either would do. The program's own agent must win:
// title "UA" with two locations, not "Compat" with one.
TEST_F(DownloadFixture, TheUaAnswerIsTheOneUsed) {
  server.route_for_agent("/s", std::string(net::kUserAgent), Route(kBase64Body).header("profile-title", "UA"));
  server.route_for_agent("/s", std::string(catalogue::kCompatUserAgent),
                         Route(base64(trojan("Compat") + "\n")).header("profile-title", "Compat"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/s"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.profile->meta.title, "UA");
  EXPECT_EQ(outcome.profile->nodes.size(), 2u);
  EXPECT_EQ(outcome.notes.back(), "формат: base64, локаций: 2");
}

// A JSON answer to the compatible agent outranks the earlier answer that was not JSON. The format
// note names the attempt the profile came from.
TEST_F(DownloadFixture, CompatAgentMayBringTheLocations) {
  // A provider that answers JSON only to the other client's agent.
  server.route_for_agent("/c", std::string(catalogue::kCompatUserAgent), Route(kJsonBody).header("profile-title", "C"));
  server.route("/c", Route("not yet"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/c"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.notes,
            (std::vector<std::string>{"/json: http_404", "ua: не JSON", "формат: xray-json (compat), локаций: 1"}));
  EXPECT_EQ(outcome.profile->meta.title, "C");
}

// The compatible attempt fails here with a blocked redirect from HTTPS to HTTP. An answer is
// already in hand by then, so the failure becomes a note and the base64 list is used.
TEST_F(DownloadFixture, NetworkFailureAfterTheUaAnswerDoesNotEndTheDownload) {
  server.route("/n", Route(kBase64Body));
  server.route_for_agent("/n", std::string(catalogue::kCompatUserAgent), Route::redirect("http://sub.example.com/n"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/n"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.notes,
            (std::vector<std::string>{"/json: http_404", "ua: не JSON", "compat: network: redirect blocked",
                                      "формат: base64, локаций: 2"}));
}

// No further /json form can be made from this URL, so the first attempt is skipped and its note is
// missing as well.
TEST_F(DownloadFixture, UrlEndingInJsonMakesOnlyTheOtherTwoAttempts) {
  server.route("/sub/json?x=1", Route(kBase64Body));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/sub/json?x=1"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.notes, (std::vector<std::string>{"ua: не JSON", "compat: не JSON", "формат: base64, локаций: 2"}));
  EXPECT_EQ(targets().size(), 2u);
}

// The locations come from the JSON body, but its reply has no metadata headers, so the plain URL
// is asked once more for them. The single node shows that the second body, with its two links, did
// not replace the first.
TEST_F(DownloadFixture, JsonFormWithoutHeadersTakesMetadataFromThePlainUrl) {
  server.route("/sub/json", Route(kJsonBody));
  server.route("/sub",
               Route(kBase64Body).header("profile-title", "From plain").header("support-url", "https://t.example/"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/sub"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.notes, (std::vector<std::string>{"формат: xray-json (/json), локаций: 1"}));
  EXPECT_EQ(outcome.profile->nodes.size(), 1u);
  EXPECT_EQ(outcome.profile->meta.title, "From plain");
  EXPECT_EQ(outcome.profile->meta.supportUrl, "https://t.example/");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/sub/json", "/sub"}));
}

// A metadata header on the JSON reply is enough to save the extra request; the plain URL has no
// route here and must not be asked.
TEST_F(DownloadFixture, JsonFormWithItsOwnHeadersNeedsNoMoreRequests) {
  server.route("/sub/json", Route(kJsonBody).header("profile-title", "Own"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/sub"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.profile->meta.title, "Own");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/sub/json"}));
}

// Both bodies are valid JSON with nothing to connect to. That is noted differently from a body
// that is not JSON, and after three such answers the error is "empty".
TEST_F(DownloadFixture, JsonWithoutLocationsAndEmptyBodies) {
  server.route("/j/json", Route("{}"));
  server.route("/j", Route("[]"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/j"));
  ASSERT_FALSE(outcome.profile);
  EXPECT_EQ(outcome.profile.error().text(), "empty");
  EXPECT_EQ(outcome.notes,
            (std::vector<std::string>{"/json: JSON без локаций", "ua: JSON без локаций", "compat: JSON без локаций"}));
}

// The three bytes are a UTF-8 byte order mark. If it or the blanks stopped the JSON from being
// recognised, the base64 list on the plain URL would be used, and the last note would say so.
TEST_F(DownloadFixture, ByteOrderMarkAndBlanksBeforeJson) {
  server.route("/b/json", Route("\xEF\xBB\xBF \n" + kJsonBody));
  server.route("/b", Route(kBase64Body));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/b"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  EXPECT_EQ(outcome.notes.back(), "формат: xray-json (/json), локаций: 1");
}

// Before any answer has arrived, a network failure is final: one note and no further attempt. An
// HTTP error status at the same point lets the download go on.
TEST_F(DownloadFixture, NetworkFailureOfTheFirstAttemptEndsTheDownload) {
  auto r = request("https://sub.example.com/sub");
  r.env.connect_to = {"sub.example.com:443:127.0.0.1:1"};  // nothing listens there
  const auto outcome = catalogue::download_subscription(r);
  ASSERT_FALSE(outcome.profile);
  EXPECT_TRUE(outcome.profile.error().text().starts_with("network: ")) << outcome.profile.error().text();
  // The error text must not repeat the host of the subscription.
  EXPECT_EQ(outcome.profile.error().text().find("sub.example.com"), std::string::npos);
  ASSERT_EQ(outcome.notes.size(), 1u);
  EXPECT_EQ(outcome.notes[0], "/json: " + outcome.profile.error().text());
}

TEST_F(DownloadFixture, BodyLimitIsEightMebibytes) {
  // One location, padded with trailing spaces to the size wanted (one long line reads far faster
  // than millions of blank ones in the unoptimised test build).
  const std::string line = trojan("Big");
  // The line, the padding of limit - line - 1 spaces and the closing newline add up to the limit
  // exactly. One more newline makes the body too large.
  const std::string exact = line + std::string(catalogue::kSubscriptionBodyLimit - line.size() - 1, ' ') + "\n";
  server.route("/exact/json", Route(exact));
  // Sent in chunks, so the reply does not state its size beforehand and the excess shows up only
  // while reading.
  server.route("/over/json", Route(exact + "\n").chunks(65536));
  const auto accepted = catalogue::download_subscription(request("https://sub.example.com/exact/json"));
  ASSERT_TRUE(accepted.profile) << accepted.profile.error().text();
  EXPECT_EQ(accepted.profile->nodes.size(), 1u);

  const auto refused = catalogue::download_subscription(request("https://sub.example.com/over/json"));
  ASSERT_FALSE(refused.profile);
  EXPECT_EQ(refused.profile.error().text(), "too_large");
  // Two notes, because the URL already ends in /json. Being too large does not stop the next
  // attempt.
  EXPECT_EQ(refused.notes, (std::vector<std::string>{"ua: too_large", "compat: too_large"}));
}

// Header names match in any case, and the value is compared without regard to case or surrounding
// blanks, as "TRUE" and " true " show. The body holds a usable location, yet the refusal wins and
// no other form is asked.
TEST_F(DownloadFixture, DeviceRefusalsEndAtOnce) {
  struct Case {
    std::string_view name;
    std::string header;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"limit", "x-hwid-limit", "TRUE", "hwid_limit"},
      {"max devices", "X-Hwid-Max-Devices-Reached", " true ", "hwid_limit"},
      {"not supported", "x-hwid-not-supported", "true", "hwid_not_supported"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases and keeps its routes, so each case gets its own path: /h0,
    // /h1, /h2.
    const std::string path = "/h" + std::to_string(n++);
    server.route(path + "/json", Route(kJsonBody).header(c.header, c.value));
    // The request list also grows across the cases, so the check counts from here.
    const std::size_t before = server.requests().size();
    const auto outcome = catalogue::download_subscription(request("https://sub.example.com" + path));
    ASSERT_FALSE(outcome.profile);
    EXPECT_EQ(outcome.profile.error().text(), c.error);
    EXPECT_TRUE(outcome.notes.empty());
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

// Fixes the names, the values and the order of the request headers. Host is left out of the
// comparison; anything else added, dropped or moved makes the test fail.
TEST_F(DownloadFixture, RequestHeadersInOrder) {
  server.route("/sub/json", Route(kJsonBody).header("profile-title", "T"));
  ASSERT_TRUE(catalogue::download_subscription(request("https://sub.example.com/sub")).profile);
  const auto served = server.requests();
  // Stops the test before served[0] is read from an empty list. The reply has its own title, so
  // one request is enough.
  ASSERT_EQ(served.size(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& h : served[0].headers)
    if (h.first != "Host") sent.push_back(h);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user-agent", "Q58VPN/" Q58_VERSION " (Windows; Xray-core)"},
      {"x-hwid", device_id::device_id(kGuid)},
      {"x-device-os", "Windows"},
      {"x-ver-os", "11 23H2"},
      {"x-device-model", "PC"},
      {"accept", "*/*"},
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(served[0].method, "GET");
}

// A full set of provider headers. The traffic figures and the title survive plain HTTP; the
// support link, announcement, mirrors and routing entries are accepted over HTTPS only.
const std::vector<std::pair<std::string, std::string>> kProviderHeaders = {
    {"subscription-userinfo", "upload=1; download=2; total=10; expire=1700000000"},
    {"profile-title", "Title"},
    {"support-url", "https://t.example/help"},
    {"announce", "Hello"},
    {"tarvel-mirrors", "m.example.com"},
    {"tarvel-routing", "smart"},
    {"routing", std::string(kRoutingLink)},
};

Route provider_route(std::string body) {
  Route r(std::move(body));
  for (const auto& [n, v] : kProviderHeaders) r.header(n, v);
  return r;
}

// Whoever sits on the path can change a plain HTTP reply, so headers that would steer the program
// are ignored and just the display data is kept. In the same way the device identifier is not
// sent, while the system version still is.
TEST_F(DownloadFixture, PlainHttpKeepsTrafficAndTitleOnly) {
  server.route("/plain/json", provider_route(kJsonBody));
  const auto outcome = catalogue::download_subscription(request("http://sub.example.com/plain"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  ASSERT_FALSE(outcome.notes.empty());
  // The remark about plain HTTP comes before the notes of the attempts.
  EXPECT_EQ(outcome.notes.front(), catalogue::kPlainHttpNote);
  const SubscriptionMeta& meta = outcome.profile->meta;
  EXPECT_EQ(meta.total, 10u);
  EXPECT_EQ(meta.expire, 1700000000);
  EXPECT_EQ(meta.title, "Title");
  EXPECT_FALSE(meta.supportUrl);
  EXPECT_FALSE(meta.announce);
  EXPECT_EQ(meta.tarvel, TarvelHeaders{});
  for (const auto& served : server.requests()) {
    EXPECT_FALSE(served.tls);
    EXPECT_FALSE(served.header("x-hwid"));
    EXPECT_EQ(served.header("x-ver-os"), "11 23H2");
  }
}

// The redirect leads to another host from the allowed list and stays on HTTPS, so the headers of
// the final reply count in full, including those dropped over plain HTTP.
TEST_F(DownloadFixture, HttpsRedirectWithinTheSiteKeepsTheSettings) {
  server.route("/r/json", Route::redirect("https://m.example.com/final"));
  server.route("/final", provider_route(kJsonBody));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/r"));
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  const SubscriptionMeta& meta = outcome.profile->meta;
  EXPECT_EQ(meta.supportUrl, "https://t.example/help");
  EXPECT_EQ(meta.announce, "Hello");
  EXPECT_EQ(meta.tarvel.mirrors, (std::vector<std::string>{"m.example.com"}));
  EXPECT_EQ(meta.tarvel.routing, "smart");
  EXPECT_EQ(meta.tarvel.happRouting, kRoutingLink);
}

// The blocked redirect happens on the first attempt and counts as a network failure, so neither
// the redirect target nor the plain URL is asked.
TEST_F(DownloadFixture, HttpsRedirectToHttpFails) {
  server.route("/r/json", Route::redirect("http://sub.example.com/final"));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/r"));
  ASSERT_FALSE(outcome.profile);
  EXPECT_EQ(outcome.profile.error().text(), "network: redirect blocked");
  EXPECT_EQ(targets(), (std::vector<std::string>{"/r/json"}));
}

// The same request is used three times with changed fields. A redirect within the site is
// followed, one to the other host is blocked, and the same redirect passes once that host is in
// the listed set.
TEST_F(DownloadFixture, BuiltInHostsRedirectOnlyWithinTheirSite) {
  auto r = request("https://sub.q58vpn.com/k");
  r.redirect_hosts = nullptr;  // the program's own lists
  server.route("/k/json", Route::redirect("https://sub.q58vpn.com/moved/json"));
  server.route("/moved/json", Route(kJsonBody).header("profile-title", "T"));
  const auto followed = catalogue::download_subscription(r);
  ASSERT_TRUE(followed.profile) << followed.profile.error().text();

  // The other built-in host is another site unless the provider listed it.
  server.route("/k2/json", Route::redirect("https://sub.q58game.com/moved/json"));
  r.url = "https://sub.q58vpn.com/k2";
  EXPECT_EQ(catalogue::download_subscription(r).profile.error().text(), "network: redirect blocked");
  r.redirect_hosts = std::make_shared<const net::RedirectHosts>(net::RedirectHosts{.listed = {"sub.q58game.com"}});
  EXPECT_TRUE(catalogue::download_subscription(r).profile);
}

// A routing link can arrive in a header or inside the body. The value "0" in the enabling header
// removes the link but leaves the separate routing mode alone, which still reads "smart".
TEST_F(DownloadFixture, RoutingLinkFromHeaderOrBody) {
  server.route("/off/json", provider_route(kJsonBody).header("routing-enable", "0"));
  const auto suppressed = catalogue::download_subscription(request("https://sub.example.com/off"));
  ASSERT_TRUE(suppressed.profile) << suppressed.profile.error().text();
  EXPECT_FALSE(suppressed.profile->meta.tarvel.happRouting);
  EXPECT_EQ(suppressed.profile->meta.tarvel.routing, "smart");

  // A base64 body whose decoded text carries the link.
  server.route("/body",
               Route(base64(trojan("One") + "\n" + std::string(kRoutingLink) + "\n")).header("profile-title", "T"));
  const auto from_body = catalogue::download_subscription(request("https://sub.example.com/body"));
  ASSERT_TRUE(from_body.profile) << from_body.profile.error().text();
  EXPECT_EQ(from_body.profile->meta.tarvel.happRouting, kRoutingLink);
}

// The error reported is the one from the plain URL, 410, not the earlier 503 of the /json form.
// The different codes are there to tell the two apart.
TEST_F(DownloadFixture, StatusOutsideTwoHundredIsAnError) {
  server.route("/gone/json", Route("x", 503));
  server.route("/gone", Route("x", 410));
  const auto outcome = catalogue::download_subscription(request("https://sub.example.com/gone"));
  ASSERT_FALSE(outcome.profile);
  EXPECT_EQ(outcome.profile.error().text(), "http_410");
  EXPECT_EQ(outcome.notes, (std::vector<std::string>{"/json: http_503", "ua: http_410", "compat: http_410"}));
}

TEST_F(DownloadFixture, ThroughTheEnginesSocksInbound) {
  server.route("/sub/json", Route(kJsonBody).header("profile-title", "T"));
  test_support::Socks5Server socks(std::pair<std::string, std::string>{"ab12", "cd34"}, server.socks_targets());
  auto r = request("https://sub.example.com/sub");
  r.env.connect_to.clear();  // names resolve at the proxy only
  // The credentials equal those the proxy was started with, and the port is the one it was given
  // at start.
  r.proxy = net::LocalProxy{.auth = std::pair<std::string, std::string>{"ab12", "cd34"}, .socks_port = socks.port()};
  const auto outcome = catalogue::download_subscription(r);
  ASSERT_TRUE(outcome.profile) << outcome.profile.error().text();
  // The proxy was asked for a name and not for an address, so no local lookup took place. Port 443
  // is the HTTPS default.
  EXPECT_EQ(socks.targets_asked(), (std::vector<std::string>{"sub.example.com:443"}));
}

TEST_F(DownloadFixture, CancellationEndsAHangingDownload) {
  server.route("/hang/json", Route().hang());
  std::stop_source stop;
  auto r = request("https://sub.example.com/hang");
  r.cancel = stop.get_token();
  // The download blocks this thread, so the stop has to come from another. The delay gives the
  // request time to reach the server, which then holds it open.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto outcome = catalogue::download_subscription(r);
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the whole
  // process. It also keeps the stop source alive while the thread uses it.
  canceller.join();
  ASSERT_FALSE(outcome.profile);
  EXPECT_EQ(outcome.profile.error().text(), "network: cancelled");
}

// The first part is 11 from build 22000 upwards and 10 below that, or when the build is missing or
// not a number. The second part is the display version, or the build text if there is none. An
// empty display version still counts as present, so 19045 is not used and the trailing blank is
// trimmed, leaving "10".
TEST(DeviceInfo, WindowsVersionLabel) {
  struct Case {
    std::string_view name;
    // An empty optional means the value is not written at all, which differs from writing an empty
    // string.
    std::optional<std::string> build, display;
    std::string label;
  };
  const Case cases[] = {
      {"Windows 11 with display version", "22631", "23H2", "11 23H2"},
      {"Windows 10 without display version", "19045", std::nullopt, "10 19045"},
      {"no build", std::nullopt, "23H2", "10"},
      {"first build of 11", "22000", std::nullopt, "11 22000"},
      {"plus sign", "+22000", std::nullopt, "11 +22000"},
      {"not a number", "abc", std::nullopt, "10 abc"},
      {"blank display version trimmed", "19045", "", "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const platform::Registry registry(dir / "registry");
    if (c.build) set_value(registry, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild", *c.build);
    if (c.display) set_value(registry, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "DisplayVersion", *c.display);
    EXPECT_EQ(catalogue::DeviceInfo(registry).windows_version_label(), c.label);
  }
}

// Reading fails although the value exists, so the fallbacks must also cover errors and not just
// missing values.
TEST(DeviceInfo, UnreadableRegistryGivesTheFallbacks) {
  test_support::TempDir dir;
  const platform::Registry registry(dir / "registry", {.uid = std::nullopt, .fail_reads_with = 5});
  // Written through a second Registry on the same directory, one without the read fault.
  set_value(platform::Registry(dir / "registry"), "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", kGuid);
  catalogue::DeviceInfo device(registry);
  EXPECT_EQ(device.windows_version_label(), "10");
  EXPECT_EQ(device.device_identifier(), device_id::device_id("no-machine-guid"));
}

TEST(DeviceInfo, IdentifierIsKeptOnceRead) {
  test_support::TempDir dir;
  const platform::Registry registry(dir / "registry");
  catalogue::DeviceInfo device(registry);
  EXPECT_EQ(device.device_identifier(), device_id::device_id("no-machine-guid"));
  // A GUID that appears later is used: the fallback is not kept.
  set_value(registry, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", kGuid);
  EXPECT_EQ(device.device_identifier(), device_id::device_id(kGuid));
  set_value(registry, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "changed");
  // The identifier read earlier is kept, so a later change in the registry has no effect on this
  // object.
  EXPECT_EQ(device.device_identifier(), device_id::device_id(kGuid));
}

// An unset endpoint and a poisoned lock give the same answer, none, so a caller sees no proxy in
// either case and needs no error path. The port checked in between shows that a set endpoint does
// come through.
TEST(EngineProxyEndpoint, CopiesTheMemberAndGivesNoneWhenPoisoned) {
  state::AppState app{program::system_app_parts()};
  EXPECT_EQ(state::engine_proxy_endpoint(app), std::nullopt);
  *app.proxy_endpoint.lock() = net::LocalProxy{.auth = std::nullopt, .socks_port = 10808};
  const auto endpoint = state::engine_proxy_endpoint(app);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->socks_port, 10808);
  test_support::fail_while_holding(app.proxy_endpoint);
  EXPECT_EQ(state::engine_proxy_endpoint(app), std::nullopt);
}

}  // namespace

// Joins the race logic to real pool downloads. The primary gets 503 for both of its forms. The
// fallback has no /json route, so its first attempt gets a 404 and its plain URL delivers the two
// locations.
TEST_F(DownloadFixture, TheRaceDownloadsForRealAndAFailingPrimaryLosesToTheFallback) {
  // One server answers every name, by path: the primary's paths fail, the fallback's path answers.
  server.route("/sub", Route("down", 503));
  server.route("/sub/json", Route("down", 503));
  server.route("/s/sub", Route(kBase64Body));
  runtime::Runtime rt{1, 2};
  net::FetchInput input{.url = "https://sub.example.com/sub",
                        .mirrors = {},
                        .fallback_url = "https://sub.mirror.net/s/sub",
                        .routes = {net::FetchRoute{.label = std::nullopt, .proxy = std::monostate{}, .delay = 0ms}}};
  auto fetching = net::fetch_subscription(
      std::move(input),
      net::RaceDeps{.downloads = std::make_shared<catalogue::PoolDownloads>(rt, shared(), catalogue::DownloadOptions{}),
                    .sleeper = std::make_shared<net::TimerSleeper>()});
  auto done = std::make_shared<std::promise<net::FetchResult>>();
  // The task and the promise are passed as parameters, which are kept in the coroutine's frame;
  // captures would be lost with the temporary lambda. The promise is shared, so it stays valid
  // even if the test stops waiting early.
  rt.spawn([](auto task, auto promise) -> runtime::Task<void> {
    auto result = co_await std::move(task);
    promise->set_value(std::move(result));
  }(std::move(fetching), done));
  const net::FetchResult result = test_support::get_within(done->get_future());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->profile.nodes.size(), 2u);
  ASSERT_FALSE(result->notes.empty());
  // The note about the mirror is added last and names the host that delivered the profile.
  EXPECT_EQ(result->notes.back(), std::string(net::kMirrorNote) + "sub.mirror.net");
}

// Neither the time-out of 60 s nor the race's own stop source ends this download, so the
// cancellation can come from the runtime's exit signal alone.
TEST_F(DownloadFixture, TheProgramsExitEndsARunningRaceDownloadAsCancelled) {
  // The server takes the request and never answers; the download's own time-out is far off.
  server.route("/hang/json", Route().hang());
  runtime::Runtime rt{1, 2};
  const catalogue::PoolDownloads downloads(rt, shared(), catalogue::DownloadOptions{.timeout = 60s});
  const std::stop_source race;  // the race itself never lets go
  auto downloading = downloads.download(net::DownloadCall{
      .url = "https://sub.example.com/hang", .proxy = std::nullopt, .allowed_hosts = {}, .cancel = race.get_token()});
  auto done = std::make_shared<std::promise<net::FetchResult>>();
  rt.spawn([](auto task, auto promise) -> runtime::Task<void> {
    auto result = co_await std::move(task);
    promise->set_value(std::move(result));
  }(std::move(downloading), done));
  // Waits until the server has seen the request. Without this the exit could arrive before the
  // download started, and a running one would not be tested.
  ASSERT_TRUE(test_support::eventually([this] { return !targets().empty(); }));
  rt.signal_exit();
  const net::FetchResult result = test_support::get_within(done->get_future());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "network: cancelled");
  // One target means that the cancelled /json attempt was not followed by the plain URL.
  EXPECT_EQ(targets(), std::vector<std::string>{"/hang/json"});
}

/*
 * Runs the manifest probe, the signed fetch and the plain GET against a local HTTPS server and
 * checks what they return. A test registers routes on the fixture's server and asks for a URL on a
 * made-up host; env() carries the address mapping and CA file that lead the request back to that
 * server. The tunnel test leaves the mapping out and goes through a local SOCKS5 server instead.
 * Failures come back as values, an absent time or an error text, so tables of cases can hold them.
 * The last test checks that a fetch also fills in the clock offset.
 */
#include "desktop/net/manifest_fetch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <string>

#include "tests/support/https_server.hpp"
#include "tests/support/socks5_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::HttpsServer;
using test_support::Route;
using test_support::Socks5Server;

// The probe accepts this for its string version field. The signed fetch does not look inside a
// manifest, as its case of 65536 'm' bytes shows.
const std::string kManifest = R"({"app":"q58","version":"1.2.0"})";
const std::string kSignature = "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQo=";
// Sun, 06 Nov 1994 08:49:37 GMT plus the half second the date reader adds.
constexpr std::int64_t kNov1994 = 784111777500;
// Has to name the same second as kNov1994, because the expected offset of 7000 is worked out from
// both.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

class ManifestFetch : public ::testing::Test {
 protected:
  // Built anew on each call, so a test can change its copy, as the dead endpoints do, without
  // touching later requests.
  net::ClientEnv env() const {
    return net::ClientEnv{.resolve = {}, .connect_to = server.connect_to(), .ca_file = server.ca_file()};
  }

  // Leaving out limit or proxy passes nullopt: no size cap is asked for and the request goes
  // direct.
  net::GetRequest get(std::string url, std::optional<std::size_t> limit = std::nullopt,
                      std::optional<std::string> proxy = std::nullopt) const {
    net::GetRequest r;
    r.url = std::move(url);
    r.limit = limit;
    r.proxy = std::move(proxy);
    r.env = env();
    return r;
  }

  // Members are built in this order: the server needs the directory's path and offsets needs the
  // clock.
  test_support::TempDir dir;
  HttpsServer server{dir.path()};
  // Stands 7000 ms after the instant read from kDate, so an answer with that date must give an
  // offset of exactly 7000.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNov1994 + 7000);
  net::ClockOffsets offsets{clock};
};

TEST_F(ManifestFetch, ProbeAnswersOnlyForAnObjectWithAStringVersion) {
  struct Case {
    std::string_view name;
    Route route;
    bool answered;
  };
  // The body {"version":"1"} is 15 bytes long, so the padding makes answers of exactly 65536 and
  // 65537 bytes. Trailing spaces are legal JSON, which leaves size as the sole reason for the
  // second one to be refused.
  const Case cases[] = {
      {"string version", Route(kManifest), true},
      {"at the limit", Route(R"({"version":"1"})" + std::string(65536 - 15, ' ')), true},
      {"number version", Route(R"({"version":1})"), false},
      {"no version", Route(R"({"app":"q58"})"), false},
      {"array", Route(R"([{"version":"1.2.0"}])"), false},
      {"not JSON", Route("<html>"), false},
      {"status 404", Route(kManifest, 404), false},
      {"status 500", Route(kManifest, 500), false},
      {"over the limit", Route(R"({"version":"1"})" + std::string(65537 - 15, ' ')), false},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A path per case keeps an earlier route from answering a later request.
    const std::string path = "/probe/" + std::to_string(index);
    server.route(path, c.route);
    const net::ProbeResult r = net::fetch_json_manifest("https://cdn.example" + path, std::nullopt, index, env(), offsets);
    // The index is handed back on failure too, so a caller running several probes can tell which
    // one ended.
    EXPECT_EQ(r.index, index);
    EXPECT_EQ(r.elapsed_ms.has_value(), c.answered);
    ++index;
  }
}

TEST_F(ManifestFetch, ProbeFailuresAreNotAnswered) {
  net::ClientEnv dead = env();
  // Sends cdn.example:443 to local port 1, where the test counts on nothing listening, so the
  // connection itself fails.
  dead.connect_to = {"cdn.example:443:127.0.0.1:1"};
  EXPECT_FALSE(net::fetch_json_manifest("https://cdn.example/u.json", std::nullopt, 3, dead, offsets).elapsed_ms);
  EXPECT_FALSE(net::fetch_json_manifest("not a url", std::nullopt, 3, env(), offsets).elapsed_ms);
  EXPECT_FALSE(net::fetch_json_manifest("https://cdn.example/u.json", "ftp://127.0.0.1:21", 3, env(), offsets).elapsed_ms);
}

// Checks the size limit on both files, which of two failures is reported, and the "sig " prefix
// that marks a failure of the signature rather than of the manifest.
TEST_F(ManifestFetch, SignedFetchOutcomes) {
  struct Case {
    std::string_view name;
    std::optional<Route> manifest;   // none: no route (404)
    std::optional<Route> signature;  // none: no route (404)
    std::expected<std::size_t, std::string> result;  // the manifest's size, or the failure text
  };
  // The limit is inclusive: 65536 bytes pass and 65537 do not. The chunked case sends four chunks
  // of 16384 bytes and one last byte with no length announced, so the limit must also hold for
  // bytes counted as they arrive.
  const Case cases[] = {
      {"both fine", Route(kManifest), Route(kSignature), kManifest.size()},
      {"manifest of the limit", Route(std::string(65536, 'm')), Route(kSignature), 65536},
      {"manifest one byte over", Route(std::string(65537, 'm')), Route(kSignature), std::unexpected("too_large")},
      {"manifest over in chunks", Route(std::string(65537, 'm')).chunks(16384), Route(kSignature),
       std::unexpected("too_large")},
      {"signature missing, manifest fine", Route(kManifest), std::nullopt, std::unexpected("sig http_404")},
      {"signature not UTF-8", Route(kManifest), Route("abc\xff\xfe"), std::unexpected("sig not utf-8")},
      {"signature too large", Route(kManifest), Route(std::string(65537, 's')), std::unexpected("sig too_large")},
      // The signature is decided first.
      {"both missing", std::nullopt, std::nullopt, std::unexpected("sig http_404")},
      {"manifest missing", std::nullopt, Route(kSignature), std::unexpected("http_404")},
      {"manifest server error", Route(kManifest, 503), Route(kSignature), std::unexpected("http_503")},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index gives each case its own pair of paths, so a route left out here really is missing
    // and not one registered by an earlier case.
    const std::string path = "/case" + std::to_string(index) + "/latest.json";
    if (c.manifest) server.route(path, *c.manifest);
    if (c.signature) server.route(path + ".sig", *c.signature);
    const net::SignedFetchResult r =
        net::fetch_direct_and_tunnel("https://h.example" + path, std::nullopt, index, env(), offsets);
    EXPECT_EQ(r.index, index);
    // Tests whether a size is expected at all, not whether the size is nonzero.
    if (c.result) {
      // ASSERT leaves the whole test, which keeps the lines below from reading a body that is not
      // there.
      ASSERT_TRUE(r.body) << r.body.error().text();
      EXPECT_EQ(r.body->manifest.size(), *c.result);
      // The signature comes back as the text that was served, still in base64.
      EXPECT_EQ(r.body->signature, kSignature);
    } else {
      ASSERT_FALSE(r.body);
      EXPECT_EQ(r.body.error().text(), c.result.error());
    }
    ++index;
  }
}

// The suffix goes on the path and not on the end of the URL: "nsis?q=1" becomes "nsis.sig?q=1".
// The escaped %2B must also reach the server unchanged, or neither route would match.
TEST_F(ManifestFetch, SignatureSitsBesideThePathAndKeepsTheQuery) {
  server.route("/u/0.3.10%2Bb/windows/x86_64/nsis?q=1", Route(kManifest));
  server.route("/u/0.3.10%2Bb/windows/x86_64/nsis.sig?q=1", Route(kSignature));
  const auto r =
      net::fetch_direct_and_tunnel("https://h.example/u/0.3.10%2Bb/windows/x86_64/nsis?q=1", std::nullopt, 0, env(), offsets);
  ASSERT_TRUE(r.body) << r.body.error().text();
  EXPECT_EQ(r.body->manifest, kManifest);
  std::vector<std::string> targets;
  for (const auto& req : server.requests()) targets.push_back(req.target);
  // The order in which the two requests arrive is not part of the contract, so they are sorted.
  // '.' sorts before '?', which puts the signature's target first.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/u/0.3.10%2Bb/windows/x86_64/nsis.sig?q=1",
                                               "/u/0.3.10%2Bb/windows/x86_64/nsis?q=1"}));
  // Both requests must carry the same agent text. Q58_VERSION has to be a string literal, since it
  // is joined to its neighbours at compile time.
  for (const auto& req : server.requests()) EXPECT_EQ(req.header("user-agent"), "Q58VPN/" Q58_VERSION " (Windows; Xray-core)");
}

TEST_F(ManifestFetch, SignedFetchFailureTexts) {
  // A URL that cannot be read fails without the "sig " prefix, unlike a signature that cannot be
  // fetched.
  EXPECT_EQ(net::fetch_direct_and_tunnel("no scheme here", std::nullopt, 1, env(), offsets).body.error().text(),
            "bad_url");
  const auto refused = net::fetch_direct_and_tunnel("https://h.example/latest.json", "ftp://127.0.0.1:21", 1, env(), offsets);
  ASSERT_FALSE(refused.body);
  EXPECT_FALSE(refused.body.error().text().empty());
  net::ClientEnv dead = env();
  dead.connect_to = {"h.example:443:127.0.0.1:1"};
  const auto down = net::fetch_direct_and_tunnel("https://h.example/latest.json", std::nullopt, 1, dead, offsets);
  ASSERT_FALSE(down.body);
  // Just the start is compared, because the rest of the text describes the connection error. The
  // prefix shows that the signature's failure is the one reported when both requests fail.
  EXPECT_TRUE(down.body.error().text().starts_with("sig network: ")) << down.body.error().text();
}

TEST_F(ManifestFetch, TunnelRouteThroughSocks) {
  server.route("/latest.json", Route(kManifest));
  server.route("/latest.json.sig", Route(kSignature));
  struct Case {
    std::string_view name;
    std::optional<Socks5Server::Credentials> credentials;
  };
  const Case cases[] = {
      {"without auth", std::nullopt},
      {"with user and password", std::pair<std::string, std::string>("5f3a", "9c0d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy per case starts with an empty list of targets, so the count below covers this
    // case alone.
    Socks5Server socks(c.credentials, server.socks_targets());
    // Only the proxy knows where h.example is.
    net::ClientEnv tunnel{.resolve = {}, .connect_to = {}, .ca_file = server.ca_file()};
    const auto probe = net::fetch_json_manifest("https://h.example/latest.json", socks.url(), 0, tunnel, offsets);
    EXPECT_TRUE(probe.elapsed_ms);
    const auto r = net::fetch_direct_and_tunnel("https://h.example/latest.json", socks.url(), 1, tunnel, offsets);
    ASSERT_TRUE(r.body) << r.body.error().text();
    EXPECT_EQ(r.body->manifest, kManifest);
    EXPECT_EQ(r.body->signature, kSignature);
    // Three connections: one for the probe and two for the signed fetch, manifest and signature.
    // The proxy is given the host name, not an address resolved beforehand.
    EXPECT_EQ(socks.targets_asked(), std::vector<std::string>(3, "h.example:443"));
  }
}

TEST_F(ManifestFetch, PlainGetReportsChunksAndTotal) {
  std::string package(1000000, '\0');
  // The bytes repeat every 256 positions, for example i = 37 gives 259, stored as 3. The chunk
  // size of 100000 is not a multiple of 256, so two neighbouring chunks swapped would show up in
  // the comparison. Zero bytes also occur, so the body must not be handled as a C string.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  server.route("/pkg", Route(package));
  server.route("/pkg-chunked", Route(package).chunks(100000));
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"announced length", "/pkg", 1000000},
      {"chunked, no length", "/pkg-chunked", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sum = 0;
    std::size_t calls = 0;
    // Stays false after the first wrong total, so a later correct call cannot hide it.
    bool totals_match = true;
    auto body =
        net::http_get(get("https://h.example" + c.path), offsets, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          sum += chunk;
          ++calls;
          totals_match = totals_match && total == c.total;
        });
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, package);
    EXPECT_EQ(sum, package.size());
    // How many pieces a body is split into is up to the transfer, so no exact number is expected.
    EXPECT_GE(calls, 1u);
    EXPECT_TRUE(totals_match);
  }
}

TEST_F(ManifestFetch, PlainGetFailures) {
  server.route("/big", Route(std::string(2000, 'x')));
  server.route("/big-chunked", Route(std::string(2000, 'x')).chunks(100));
  struct Case {
    std::string_view name;
    net::GetRequest request;
    std::string error;
  };
  // The two bodies over the limit are 2000 bytes against a limit of 1999: one has its length
  // announced, the other has to be caught while its chunks of 100 bytes come in.
  const Case cases[] = {
      {"missing", get("https://h.example/none"), "http_404"},
      {"bad url", get("::"), "bad_url"},
      {"announced over the limit", get("https://h.example/big", 1999), "too_large"},
      {"chunks over the limit", get("https://h.example/big-chunked", 1999), "too_large"},
      {"refused proxy", get("https://h.example/big", std::nullopt, "ftp://127.0.0.1:21"), "unknown proxy scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = net::http_get(c.request, offsets);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), c.error);
  }
  // A body of exactly the limit is accepted, the other side of the 1999 cases.
  EXPECT_EQ(net::http_get(get("https://h.example/big", 2000), offsets)->size(), 2000u);
}

}  // namespace

// Every fetch the updater makes teaches the clock offset, whatever the answer's status.
TEST_F(ManifestFetch, EveryFetchNotesTheServersDate) {
  // The 404 answer carries the date as well, since an offset must be learned from a failed fetch
  // too.
  server.route("/dated.json", Route(kManifest).header("Date", std::string(kDate)));
  server.route("/dated.json.sig", Route(kSignature).header("Date", std::string(kDate)));
  server.route("/missing.json", Route("no", 404).header("Date", std::string(kDate)));
  struct Case {
    std::string_view name;
    std::function<void(net::ClockOffsets&)> fetch;
  };
  // The results are dropped on purpose: this test looks at nothing but the offset each call leaves
  // behind.
  const Case cases[] = {
      {"probe", [&](net::ClockOffsets& o) { (void)net::fetch_json_manifest("https://cdn.example/dated.json", std::nullopt, 0, env(), o); }},
      {"signed fetch", [&](net::ClockOffsets& o) { (void)net::fetch_direct_and_tunnel("https://h.example/dated.json", std::nullopt, 0, env(), o); }},
      {"plain get", [&](net::ClockOffsets& o) { (void)net::http_get(get("https://h.example/dated.json"), o); }},
      {"plain get of a 404", [&](net::ClockOffsets& o) { (void)net::http_get(get("https://h.example/missing.json"), o); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case, or the offset noted by an earlier case would let a fetch that notes
    // nothing pass.
    net::ClockOffsets fresh(clock);
    c.fetch(fresh);
    // Local time minus server time: 784111784500 - 784111777500 = 7000. A positive offset means
    // the local clock is ahead.
    EXPECT_EQ(fresh.recent(), 7000);
  }
}

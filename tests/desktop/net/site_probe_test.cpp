/*
 * Tests the HTTPS site probe at three levels. The fixture tests run probe_https against a local
 * TLS server, directly or through a local SOCKS5 server, and check both the reported outcome and
 * what the servers were asked. Another test looks only at the client settings and the URL built
 * for a probe, without connecting. The last ones check how a transfer failure becomes a
 * SiteProbeError and how that error is spelled.
 */
#include "desktop/net/site_probe.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/https_server.hpp"
#include "tests/support/real_limit.hpp"
#include "tests/support/socks5_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using net::SiteProbeError;
using net::SiteProbeOutcome;
using sitecheck::ProbeState;
using test_support::HttpsServer;
using test_support::Route;

class SiteProbe : public ::testing::Test {
 protected:
  // The name reaches the server only at the addresses the probe pins: the map changes the port,
  // not the host.
  net::SiteProbeEnv env(std::uint16_t port) const {
    net::SiteProbeEnv e;
    // For port 8443 the map reads h.example:443::8443: what would go to port 443 of h.example goes
    // to 8443, and the empty third part keeps the host. pin_port has to name the same port, or the
    // pinned addresses would not belong to the port that is dialled.
    e.client.connect_to = {"h.example:443::" + std::to_string(port)};
    e.client.ca_file = server.ca_file();
    e.pin_port = port;
    e.timeout = test_support::kRealLimit;  // every answer comes at once, if slowly on a busy machine
    return e;
  }
  net::SiteProbeEnv env() const { return env(server.port()); }

  // dir comes before server because members are built in this order and destroyed in reverse: the
  // server needs the directory's path when it is built, and goes away before the directory does.
  test_support::TempDir dir;
  HttpsServer server{dir.path()};
};

TEST_F(SiteProbe, AnswersAndFailuresTakeTheirOutcome) {
  struct Case {
    const char* name;
    std::function<void(HttpsServer&)> serve;
    ProbeState outcome;
    std::optional<std::uint16_t> status;
    std::optional<SiteProbeError> error;
    std::vector<std::string> asked;  // the targets the server saw, in order
  };
  const std::vector<Case> cases = {
      {"200", [](HttpsServer& s) { s.route("/", Route("hello")); }, ProbeState::ok, 200, std::nullopt, {"/"}},
      {"403 is an answer",
       [](HttpsServer& s) { s.route("/", Route("no", 403)); },
       ProbeState::ok,
       403,
       std::nullopt,
       {"/"}},
      {"500 is an answer",
       [](HttpsServer& s) { s.route("/", Route("oops", 500)); },
       ProbeState::ok,
       500,
       std::nullopt,
       {"/"}},
      {"451 is blocked",
       [](HttpsServer& s) { s.route("/", Route("law", 451)); },
       ProbeState::failed,
       451,
       SiteProbeError::blocked,
       {"/"}},
      {"two redirects are followed",
       [](HttpsServer& s) {
         s.route("/", Route::redirect("/a"));
         s.route("/a", Route::redirect("https://h.example/b", 301));
         s.route("/b", Route("there"));
       },
       ProbeState::ok,
       200,
       std::nullopt,
       {"/", "/a", "/b"}},
      {"the third redirect is the answer",
       [](HttpsServer& s) {
         // The steps from / to /a and from /a to /b use up the two redirects. The 307 from /b is
         // then reported as an ordinary answer, and /c is not requested.
         s.route("/", Route::redirect("/a"));
         s.route("/a", Route::redirect("/b"));
         s.route("/b", Route::redirect("/c", 307));
         s.route("/c", Route("never"));
       },
       ProbeState::ok,
       307,
       std::nullopt,
       {"/", "/a", "/b"}},
      {"reset",
       [](HttpsServer& s) { s.route("/", Route().reset()); },
       ProbeState::failed,
       std::nullopt,
       SiteProbeError::reset,
       {"/"}},
      {"hang",
       [](HttpsServer& s) { s.route("/", Route().hang()); },
       ProbeState::failed,
       std::nullopt,
       SiteProbeError::timeout,
       {"/"}},
      {"certificate outside the authority",
       [](HttpsServer& s) {
         // Verification fails during the handshake, before a request is sent, which is why no
         // target is expected for this case.
         s.use_certificate(HttpsServer::Signer::self_signed);
         s.route("/", Route("hello"));
       },
       ProbeState::failed,
       std::nullopt,
       SiteProbeError::tls,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server, so routes, certificate and recorded requests do not carry over
    // to the next one. own is declared first and so outlives site.
    test_support::TempDir own;
    HttpsServer site(own.path(), {"h.example"});
    c.serve(site);
    net::SiteProbeEnv e;
    e.client.connect_to = {"h.example:443::" + std::to_string(site.port())};
    e.client.ca_file = site.ca_file();
    e.pin_port = site.port();
    e.timeout = c.error == SiteProbeError::timeout ? 500ms : test_support::kRealLimit;
    const std::vector<std::string> addresses = {"127.0.0.1"};
    const SiteProbeOutcome got = net::probe_https("h.example", addresses, std::nullopt, e);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.error, c.error);
    // A time is reported exactly when there is a status, a blocked 451 included, and it is at
    // least 1 ms even for a faster reply.
    if (c.status) {
      ASSERT_TRUE(got.ms.has_value());
      EXPECT_GE(*got.ms, 1u);
    } else {
      EXPECT_EQ(got.ms, std::nullopt);
    }
    std::vector<std::string> asked;
    for (const auto& r : site.requests()) asked.push_back(r.target);
    if (c.error == SiteProbeError::timeout) {
      // The short budget covers the handshake too: on a busy machine it may end before the
      // request is out. What is asked is then nothing, never another request.
      EXPECT_TRUE(asked.empty() || asked == c.asked) << testing::PrintToString(asked);
    } else {
      EXPECT_EQ(asked, c.asked);
    }
  }
}

TEST_F(SiteProbe, SendsOneHttp1GetWithTheProductAgent) {
  server.route("/", Route("hello"));
  const std::vector<std::string> addresses = {"127.0.0.1"};
  // The connect-to map names h.example in lower case, and the probe must still reach the server
  // through it.
  const SiteProbeOutcome got = net::probe_https("H.Example", addresses, std::nullopt, env());
  ASSERT_EQ(got.outcome, ProbeState::ok);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].header("user-agent"), std::string(net::kUserAgent));
  // Offering http/1.1 alone in ALPN leaves the server no way to choose HTTP/2.
  EXPECT_EQ(requests[0].alpn_offered, std::vector<std::string>{"http/1.1"});
}

TEST_F(SiteProbe, ANameIsDialledOnlyAtTheLookupsAddresses) {
  server.route("/", Route("hello"));
  struct Case {
    std::vector<std::string> addresses;
    ProbeState outcome;
    std::optional<SiteProbeError> error;
    // Counts the requests since the start of the test, as the cases share one server: the second
    // answer brings it to 2, and the three failures leave it there.
    std::size_t served;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1"}, ProbeState::ok, std::nullopt, 1},
      // Nothing listens on the server's port at ::1 first; the next address answers.
      {{"::1", "127.0.0.1"}, ProbeState::ok, std::nullopt, 2},
      {{"::1"}, ProbeState::failed, SiteProbeError::refused, 2},
      // Linux would carry these to this machine, where the server listens on every loopback port.
      {{"0.0.0.0"}, ProbeState::failed, SiteProbeError::other, 2},
      {{"::"}, ProbeState::failed, SiteProbeError::other, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses.front());
    const SiteProbeOutcome got = net::probe_https("h.example", c.addresses, std::nullopt, env());
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(server.requests().size(), c.served);
  }
}

TEST_F(SiteProbe, ARefusedPortFailsRefused) {
  // env(closed) maps the name to a port where nothing listens. The whole outcome is compared
  // below, so a stray status or time would fail the test as well.
  const std::uint16_t closed = test_support::refused_loopback_port();
  ASSERT_NE(closed, 0);
  const std::vector<std::string> addresses = {"127.0.0.1"};
  const SiteProbeOutcome got = net::probe_https("h.example", addresses, std::nullopt, env(closed));
  EXPECT_EQ(got, net::failed_outcome(SiteProbeError::refused));
}

TEST_F(SiteProbe, AnUnspecifiedAddressHostIsNeverDialled) {
  // Only the port is the server's: Linux would take 0.0.0.0 to it.
  const std::string port = std::to_string(server.port());
  // The connect-to format separates its parts with colons, so the IPv6 host needs brackets there,
  // while probe_https takes it bare. No lookup addresses are passed, as the host is itself an
  // address.
  for (const auto& [host, entry] :
       {std::pair{"0.0.0.0", "0.0.0.0:443::" + port}, std::pair{"::", "[::]:443::" + port}}) {
    SCOPED_TRACE(host);
    net::SiteProbeEnv e;
    e.client.connect_to = {entry};
    const SiteProbeOutcome got = net::probe_https(host, {}, std::nullopt, e);
    EXPECT_EQ(got, net::failed_outcome(SiteProbeError::other));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SiteProbe, TheTunnelProbeLetsTheEngineResolveTheName) {
  server.route("/", Route("hello", 204));
  // The proxy expects these credentials and takes the names it is asked for to the local server,
  // so e needs neither a connect-to map nor a pin_port.
  test_support::Socks5Server engine(std::pair<std::string, std::string>{"u1", "p1"}, server.socks_targets());
  net::SiteProbeEnv e;
  e.client.ca_file = server.ca_file();
  const net::LocalProxy proxy{std::pair<std::string, std::string>{"u1", "p1"}, engine.port()};
  // The lookup's addresses are not the tunnel's business.
  const std::vector<std::string> addresses = {"0.0.0.0"};
  const SiteProbeOutcome got = net::probe_https("h.example", addresses, proxy, e);
  EXPECT_EQ(got.outcome, ProbeState::ok);
  EXPECT_EQ(got.status, 204);
  EXPECT_EQ(engine.targets_asked(), std::vector<std::string>{"h.example:443"});

  // A connect-to map is the direct dial's stand-in: the engine is still asked for the name.
  e.client.connect_to = {"h.example:443::" + std::to_string(server.port())};
  EXPECT_EQ(net::probe_https("h.example", addresses, proxy, e).outcome, ProbeState::ok);
  EXPECT_EQ(engine.targets_asked(), (std::vector<std::string>{"h.example:443", "h.example:443"}));
  e.client.connect_to.clear();

  // A wrong password must end in failure and not in a direct dial. The count of 2 below comes from
  // the two earlier probes.
  const net::LocalProxy wrong{std::pair<std::string, std::string>{"u1", "nope"}, engine.port()};
  EXPECT_EQ(net::probe_https("h.example", addresses, wrong, e).outcome, ProbeState::failed);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(SiteProbeClient, TakesTheProbesSettings) {
  struct Case {
    const char* host;
    std::vector<std::string> addresses;
    bool proxied;
    std::vector<net::PinnedHost> pinned;
    std::string url;
  };
  // A host name with addresses is pinned in lower case, while the URL keeps its spelling. Nothing
  // is pinned without addresses, behind a proxy, or for a host that is an address already. An IPv6
  // host is bracketed in the URL.
  const std::vector<Case> cases = {
      {"Example.com",
       {"192.0.2.1", "2001:db8::1"},
       false,
       {{"example.com", 443, {"192.0.2.1", "2001:db8::1"}}},
       "https://Example.com/"},
      {"example.com", {}, false, {}, "https://example.com/"},
      {"example.com", {"192.0.2.1"}, true, {}, "https://example.com/"},
      {"10.0.0.1", {"10.0.0.1"}, false, {}, "https://10.0.0.1/"},
      {"::1", {"::1"}, false, {}, "https://[::1]/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<net::LocalProxy> proxy =
        c.proxied ? std::optional<net::LocalProxy>(net::LocalProxy{std::nullopt, 1080}) : std::nullopt;
    // The empty env leaves the defaults: port 443 in the pins, and the 8000 ms checked below for
    // both limits.
    auto client = net::probe_client(c.host, c.addresses, proxy, {});
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->pinned, c.pinned);
    EXPECT_EQ(client->proxy.has_value(), c.proxied);
    // The h in socks5h makes the proxy resolve the name; plain socks5 would resolve it on this
    // side.
    if (c.proxied) EXPECT_EQ(client->proxy->url, "socks5h://127.0.0.1:1080");
    EXPECT_EQ(client->user_agent, net::kUserAgent);
    EXPECT_TRUE(client->http1_only);
    EXPECT_TRUE(client->fresh_connections);
    // No connection store is shared, so a probe opens its own connection: a reused one would not
    // show whether the site can be reached now.
    EXPECT_EQ(client->connections, nullptr);
    EXPECT_TRUE(client->refuse_unspecified);
    EXPECT_EQ(client->connect_timeout, std::chrono::milliseconds(8000));
    EXPECT_EQ(client->request_timeout, std::chrono::milliseconds(8000));
    ASSERT_TRUE(client->redirect_policy);
    // The policy gets the next URL and those visited so far, the first one included. Two visited
    // means one redirect already followed, so the second is allowed; three means two followed, so
    // the third is stopped.
    const std::vector<std::string> two = {"https://a/", "https://b/"};
    const std::vector<std::string> three = {"https://a/", "https://b/", "https://c/"};
    EXPECT_EQ(client->redirect_policy("https://c/", two), net::redirect_follow());
    EXPECT_EQ(client->redirect_policy("https://d/", three), net::redirect_stop());
    EXPECT_EQ(net::probe_url(c.host), c.url);
  }
}

TEST(SiteProbeClass, FailuresTakeTheFirstRuleThatApplies) {
  using K = net::TransferKind;
  struct Case {
    K kind;
    int system_error;
    const char* text;
    SiteProbeError expected;
  };
  // The timeout kind wins even over ECONNREFUSED. A known errno wins over the text, so
  // ECONNABORTED with "SSL connect error" is reset. cut_reply and resolve decide by kind.
  // Otherwise the text is searched without regard to case, and what matches nothing, the empty
  // text included, is other.
  const std::vector<Case> cases = {
      {K::timeout, ECONNREFUSED, "Connection refused", SiteProbeError::timeout},
      {K::other, ECONNREFUSED, "Couldn't connect to server", SiteProbeError::refused},
      {K::other, ECONNRESET, "Failure when receiving data from the peer", SiteProbeError::reset},
      {K::other, ECONNABORTED, "SSL connect error", SiteProbeError::reset},
      {K::other, EPIPE, "Failed sending data to the peer", SiteProbeError::reset},
      {K::other, ETIMEDOUT, "Couldn't connect to server", SiteProbeError::timeout},
      {K::cut_reply, 0, "Server returned nothing (no headers, no data)", SiteProbeError::reset},
      {K::cut_reply, 0, "Transferred a partial file", SiteProbeError::reset},
      // Another system error only adds its text.
      {K::other, ENETUNREACH, "Couldn't connect to server", SiteProbeError::other},
      {K::resolve, 0, "Couldn't resolve host name", SiteProbeError::dns},
      {K::other, 0, "dns error: no record", SiteProbeError::dns},
      {K::other, 0, "No such host is known. (os error 11001)", SiteProbeError::dns},
      {K::other, 0, "connection REFUSED by peer", SiteProbeError::refused},
      {K::other, 0, "An existing connection was forcibly closed", SiteProbeError::reset},
      {K::other, 0, "unexpected EOF while reading", SiteProbeError::reset},
      {K::other, 0, "operation timed out", SiteProbeError::timeout},
      {K::other, 0, "SSL peer certificate or SSH remote key was not OK", SiteProbeError::tls},
      {K::other, 0, "schannel: 0x80090325", SiteProbeError::tls},
      // The reset group is asked before the TLS group.
      {K::other, 0, "tls handshake: connection reset", SiteProbeError::reset},
      {K::other, 0, "Proxy handshake error", SiteProbeError::tls},
      {K::other, 0, "Couldn't connect to server", SiteProbeError::other},
      {K::other, 0, "", SiteProbeError::other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(net::classify_failure(c.kind, c.system_error, c.text), c.expected);
  }
}

TEST(SiteProbeClass, CodesAreTheAnswersTexts) {
  // The texts are written out, so a changed spelling of a code fails here.
  const std::vector<std::pair<SiteProbeError, std::string_view>> codes = {
      {SiteProbeError::blocked, "blocked"}, {SiteProbeError::timeout, "timeout"}, {SiteProbeError::dns, "dns"},
      {SiteProbeError::refused, "refused"}, {SiteProbeError::reset, "reset"},     {SiteProbeError::tls, "tls"},
      {SiteProbeError::other, "other"}};
  for (const auto& [error, code] : codes) EXPECT_EQ(net::probe_error_code(error), code);
}

}  // namespace

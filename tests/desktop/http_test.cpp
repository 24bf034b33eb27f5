#include "desktop/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/env_var.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/socks5_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpsServer;
using test_support::Route;
using test_support::Socks5Server;

// Sun, 06 Nov 1994 08:49:37 GMT plus the half second the reader adds.
constexpr std::int64_t kNov1994 = 784111777500;

net::Head head_with(std::optional<std::string> date, std::optional<std::string> age = std::nullopt) {
  net::Head head;
  head.status = 200;
  if (date) head.headers.emplace_back("Date", *date);
  if (age) head.headers.emplace_back("Age", *age);
  return head;
}

void clear_offset() { *net::clock_offset_cell().lock() = std::nullopt; }

TEST(ClockOffset, DateAndAgeGiveTheServersTime) {
  struct Case {
    std::string_view name;
    std::string_view date;
    std::optional<std::string_view> age;
    std::optional<std::int64_t> server;
  };
  const Case cases[] = {
      {"rfc 1123", "Sun, 06 Nov 1994 08:49:37 GMT", {}, kNov1994},
      {"weekday is not checked", "Fri, 06 Nov 1994 08:49:37 GMT", {}, kNov1994},
      {"tabs and runs of blanks split words", "Sun,\t06  Nov 1994 08:49:37   GMT", {}, kNov1994},
      {"age is capped at a day", "Sun, 06 Nov 1994 08:49:37 GMT", "100000", kNov1994 + 86400000},
      {"age adds seconds", "Sun, 06 Nov 1994 08:49:37 GMT", "7", kNov1994 + 7000},
      {"age is trimmed", "Sun, 06 Nov 1994 08:49:37 GMT", " 7\t", kNov1994 + 7000},
      {"age with a plus", "Sun, 06 Nov 1994 08:49:37 GMT", "+3", kNov1994 + 3000},
      {"negative age adds nothing", "Sun, 06 Nov 1994 08:49:37 GMT", "-5", kNov1994},
      {"age with a unit adds nothing", "Sun, 06 Nov 1994 08:49:37 GMT", "5s", kNov1994},
      {"lone sign adds nothing", "Sun, 06 Nov 1994 08:49:37 GMT", "+", kNov1994},
      {"age past 64 bits adds nothing", "Sun, 06 Nov 1994 08:49:37 GMT", "99999999999999999999", kNov1994},
      {"leap second", "Sun, 06 Nov 1994 08:49:60 GMT", {}, kNov1994 + 23000},
      {"day not checked against month", "Sat, 31 Feb 2024 00:00:00 GMT", {}, 1709337600500},
      {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", {}, 500},
      {"last year", "Fri, 31 Dec 9999 23:59:59 GMT", {}, 253402300799500},
      {"one-digit fields", "Sun, 6 Nov 1994 8:49:37 GMT", {}, kNov1994},
      // Every other form is refused whole.
      {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", {}, std::nullopt},
      {"asctime", "Sun Nov  6 08:49:37 1994", {}, std::nullopt},
      {"weekday without comma", "Sun 06 Nov 1994 08:49:37 GMT", {}, std::nullopt},
      {"month in lower case", "Sun, 06 nov 1994 08:49:37 GMT", {}, std::nullopt},
      {"day 0", "Sun, 00 Nov 1994 08:49:37 GMT", {}, std::nullopt},
      {"day 32", "Sun, 32 Nov 1994 08:49:37 GMT", {}, std::nullopt},
      {"year 1969", "Wed, 31 Dec 1969 23:59:59 GMT", {}, std::nullopt},
      {"year 10000", "Sat, 01 Jan 10000 00:00:00 GMT", {}, std::nullopt},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", {}, std::nullopt},
      {"minute 60", "Sun, 06 Nov 1994 08:60:00 GMT", {}, std::nullopt},
      {"second 61", "Sun, 06 Nov 1994 08:49:61 GMT", {}, std::nullopt},
      {"two time fields", "Sun, 06 Nov 1994 08:49 GMT", {}, std::nullopt},
      {"signed day", "Sun, +6 Nov 1994 08:49:37 GMT", {}, std::nullopt},
      {"UTC is not GMT", "Sun, 06 Nov 1994 08:49:37 UTC", {}, std::nullopt},
      {"trailing word", "Sun, 06 Nov 1994 08:49:37 GMT x", {}, std::nullopt},
      {"empty", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::server_time_ms(c.date, c.age), c.server);
  }
}

TEST(ClockOffset, ResponseHeadStoresLocalMinusServer) {
  struct Case {
    std::string_view name;
    std::optional<std::string> date;
    std::optional<std::string> age;
    std::optional<std::int64_t> offset;  // none: nothing stored
  };
  const Case cases[] = {
      {"same time", "Sun, 06 Nov 1994 08:49:37 GMT", {}, 0},
      {"age capped at a day", "Sun, 06 Nov 1994 08:49:37 GMT", "100000", -86400000},
      {"negative age", "Sun, 06 Nov 1994 08:49:37 GMT", "-5", 0},
      {"age with a unit", "Sun, 06 Nov 1994 08:49:37 GMT", "5s", 0},
      {"age with a control byte is absent", "Sun, 06 Nov 1994 08:49:37 GMT", "7\x01", 0},
      {"server an hour behind", "Sun, 06 Nov 1994 07:49:37 GMT", {}, 3600000},
      {"no date", {}, {}, std::nullopt},
      {"date with a byte above ASCII", "Sun, 06 Nov 1994 08:49:37 GMT\xc2\xa0", {}, std::nullopt},
      {"asctime date", "Sun Nov  6 08:49:37 1994", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_offset();
    platform::ManualClock clock(kNov1994);
    net::note_clock_offset(head_with(c.date, c.age), clock);
    EXPECT_EQ(net::recent_clock_offset(clock), c.offset);
  }
}

TEST(ClockOffset, UnusableDateKeepsTheLastOffset) {
  clear_offset();
  platform::ManualClock clock(kNov1994 + 2000);
  net::note_clock_offset(head_with("Sun, 06 Nov 1994 08:49:37 GMT"), clock);
  net::note_clock_offset(head_with("yesterday"), clock);
  EXPECT_EQ(net::recent_clock_offset(clock), 2000);
}

TEST(ClockOffset, OffsetGoesStaleAfterHalfAnHour) {
  clear_offset();
  platform::ManualClock clock(kNov1994);
  net::note_clock_offset(head_with("Sun, 06 Nov 1994 08:49:37 GMT"), clock);
  clock.advance_ms(1799999);
  EXPECT_EQ(net::recent_clock_offset(clock), 0);
  clock.advance_ms(1);
  EXPECT_EQ(net::recent_clock_offset(clock), std::nullopt);
}

// The cell is the process's own and stays poisoned for good, so this runs in a child process.
TEST(ClockOffset, PoisonedCellStoresNothing) {
  EXPECT_EXIT(
      {
        clear_offset();
        try {
          auto cell = net::clock_offset_cell().lock();
          throw std::runtime_error("fail while holding");
        } catch (const std::runtime_error&) {}
        platform::ManualClock clock(kNov1994);
        net::note_clock_offset(head_with("Sun, 06 Nov 1994 08:49:37 GMT"), clock);
        std::exit(net::clock_offset_cell().is_poisoned() && !net::recent_clock_offset(clock) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Proxies, LocalProxyUrl) {
  EXPECT_EQ(net::socks_proxy_url({.auth = std::nullopt, .socks_port = 10808}), "socks5h://127.0.0.1:10808");
  EXPECT_EQ(net::socks_proxy_url({.auth = std::pair<std::string, std::string>("ab12", "cd34"), .socks_port = 1080}),
            "socks5h://ab12:cd34@127.0.0.1:1080");
}

TEST(Proxies, SchemesAcceptedAndRefused) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool accepted_by_make;
    bool accepted_by_from_url;
  };
  const Case cases[] = {
      {"socks5h", "socks5h://u:p@127.0.0.1:1080", true, true},
      {"socks5", "socks5://127.0.0.1:1080", true, true},
      {"socks4", "socks4://127.0.0.1:1080", true, true},
      {"socks4a", "socks4a://127.0.0.1:1080", true, true},
      {"http", "http://127.0.0.1:8080", true, true},
      {"https", "https://proxy.example:8443", true, true},
      {"upper-case scheme", "SOCKS5H://127.0.0.1:1080", true, true},
      {"ftp", "ftp://127.0.0.1:21", false, false},
      // Without a scheme the text is retried as http.
      {"no scheme", "127.0.0.1:8080", false, true},
      {"empty", "", false, false},
      {"bad port", "socks5://127.0.0.1:99999", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net::make_proxy(c.text).has_value(), c.accepted_by_make);
    auto from = net::proxy_from_url(c.text);
    EXPECT_EQ(from.has_value(), c.accepted_by_from_url);
    // A refusal never repeats the text: it may hold a password.
    if (!from && !c.text.empty()) {
      EXPECT_EQ(from.error().find(c.text), std::string::npos) << from.error();
    }
  }
  EXPECT_EQ(net::proxy_from_url("127.0.0.1:8080")->url, "http://127.0.0.1:8080/");
}

TEST(Clients, TimeOutsAndProxy) {
  auto slow = net::http_client(std::nullopt, 30s);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->connect_timeout, 10s);
  EXPECT_EQ(slow->request_timeout, 30s);
  EXPECT_TRUE(slow->http1_only);
  EXPECT_EQ(slow->user_agent, "Q58VPN/0.3.10 (Windows; Xray-core)");
  EXPECT_FALSE(slow->proxy);

  auto quick = net::http_client(net::LocalProxy{.auth = std::nullopt, .socks_port = 2080}, 4s);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->connect_timeout, 4s);
  EXPECT_EQ(quick->request_timeout, 4s);
  ASSERT_TRUE(quick->proxy);
  EXPECT_EQ(quick->proxy->url, "socks5h://127.0.0.1:2080");

  auto tunnel = net::proxied_client(20s, net::LocalProxy{.auth = std::nullopt, .socks_port = 2080});
  ASSERT_TRUE(tunnel);
  EXPECT_FALSE(tunnel->connect_timeout);
  EXPECT_EQ(tunnel->request_timeout, 20s);
  EXPECT_TRUE(tunnel->fresh_connections);
}

class HttpFixture : public ::testing::Test {
 protected:
  net::Client client() const {
    net::Client c;
    net::set_user_agent(c);
    c.request_timeout = 10s;
    c.env.connect_to = server.connect_to();
    c.env.ca_file = server.ca_file();
    return c;
  }

  test_support::TempDir dir;
  HttpsServer server{dir.path()};
};

TEST_F(HttpFixture, BodyLimits) {
  const std::string limit_body(65536, 'a');
  const std::string over_body(65537, 'a');
  server.route("/exact", Route(limit_body));
  server.route("/exact-chunked", Route(limit_body).chunks(4096));
  server.route("/over", Route(over_body));
  server.route("/over-chunked", Route(over_body).chunks(4096));
  server.route("/over-unannounced", Route(over_body).close_delimited());
  // The announced length alone refuses it, whatever follows.
  server.route("/announced", Route("").header("Content-Length", "70000").close_delimited());
  struct Case {
    std::string_view name;
    std::string target;
    std::expected<std::size_t, std::string> result;
  };
  const Case cases[] = {
      {"exactly the limit", "/exact", 65536},
      {"exactly the limit in chunks", "/exact-chunked", 65536},
      {"one byte over", "/over", std::unexpected("too_large")},
      {"one byte over in chunks", "/over-chunked", std::unexpected("too_large")},
      {"one byte over until the close", "/over-unannounced", std::unexpected("too_large")},
      {"announced above the limit", "/announced", std::unexpected("too_large")},
  };
  const net::Client c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto response = net::send(net::start_request(c, "GET", "https://h.example" + tc.target));
    ASSERT_TRUE(response) << response.error();
    auto body = net::read_body_limited(*response, 65536);
    if (tc.result) {
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(body->size(), *tc.result);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error(), tc.result.error());
    }
  }
}

TEST_F(HttpFixture, SendsTheUserAgentAndHeaders) {
  server.route("/ua", Route("ok"));
  const net::Client c = client();
  auto request = net::start_request(c, "GET", "https://h.example/ua");
  net::set_header(request, "X-Test", "1");
  auto response = net::send(request);
  ASSERT_TRUE(response) << response.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("user-agent"), "Q58VPN/0.3.10 (Windows; Xray-core)");
  EXPECT_EQ(server.requests()[0].header("x-test"), "1");
}

TEST_F(HttpFixture, InvalidUrlOrHeaderFailsWhenSent) {
  const net::Client c = client();
  auto bad_url = net::start_request(c, "GET", "https://exa mple/");
  auto sent = net::send(bad_url);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("network: ")) << sent.error();
  auto bad_header = net::start_request(c, "GET", "https://h.example/");
  net::set_header(bad_header, "X-Split", "a\r\nInjected: 1");
  sent = net::send(bad_header);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("network: ")) << sent.error();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpFixture, RedirectsAreFollowedUpToTen) {
  for (int i = 0; i < 11; ++i) {
    const std::string next = "/r" + std::to_string(i + 1);
    // relative and absolute locations alike
    server.route("/r" + std::to_string(i),
                 Route({}, i % 2 ? 301 : 302).header("Location", i % 2 ? next : "https://h.example" + next));
  }
  server.route("/r11", Route("arrived"));
  const net::Client c = client();
  auto ten = net::send(net::start_request(c, "GET", "https://h.example/r1"));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->head().status, 200);
  EXPECT_EQ(net::read_body_limited(*ten, 100), "arrived");

  auto eleven = net::send(net::start_request(c, "GET", "https://h.example/r0"));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().starts_with("network: ")) << eleven.error();
  EXPECT_EQ(eleven.error().find("h.example"), std::string::npos);
}

TEST_F(HttpFixture, RedirectToAnotherSchemeIsNotFollowed) {
  server.route("/to-file", Route({}, 302).header("Location", "file:///etc/passwd"));
  const net::Client c = client();
  auto response = net::send(net::start_request(c, "GET", "https://h.example/to-file"));
  EXPECT_FALSE(response && response->head().status == 200);
}

TEST_F(HttpFixture, TimedRequestAnswersAnyStatusAndLearnsTheClock) {
  server.route("/missing", Route("no", 404).header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  clear_offset();
  auto clock = std::make_shared<platform::ManualClock>(kNov1994 + 5000);
  net::Client c = client();
  c.env.clock = clock;
  auto delay = net::timed_request(c, "https://h.example/missing", false);
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, 1u);
  EXPECT_EQ(net::recent_clock_offset(*clock), 5000);
  EXPECT_TRUE(net::timed_request(c, "https://h.example/missing", true));
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(HttpFixture, FailuresNeverHoldTheUrl) {
  net::Client c = client();
  c.env.connect_to = {"h.example:443:127.0.0.1:1"};  // nothing listens there
  auto response = net::send(net::start_request(c, "GET", "https://h.example/sub/SECRETKEY?token=SECRET"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("network: ")) << response.error();
  EXPECT_EQ(response.error().find("SECRET"), std::string::npos);
  EXPECT_FALSE(net::timed_request(c, "https://h.example/", false));
}

TEST_F(HttpFixture, UntrustedCertificateFails) {
  net::Client c = client();
  c.env.ca_file.reset();
  auto response = net::send(net::start_request(c, "GET", "https://h.example/"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().starts_with("network: ")) << response.error();
}

TEST_F(HttpFixture, NoProxyIgnoresTheEnvironmentsProxy) {
  server.route("/direct", Route("direct"));
  // A proxy nobody listens on: a client that used it would fail.
  test_support::EnvVar https_proxy("https_proxy", "http://127.0.0.1:1");
  test_support::EnvVar all_proxy("ALL_PROXY", "socks5h://127.0.0.1:1");
  test_support::EnvVar no_proxy("NO_PROXY", std::nullopt);
  const net::Client c = client();
  auto response = net::send(net::start_request(c, "GET", "https://h.example/direct"));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(net::read_body_limited(*response, 100), "direct");
}

TEST_F(HttpFixture, ThroughTheEnginesSocksInbound) {
  server.route("/via", Route("tunnelled"));
  struct Case {
    std::string_view name;
    std::optional<Socks5Server::Credentials> server_wants;
    std::optional<std::pair<std::string, std::string>> client_gives;
    bool works;
  };
  const Case cases[] = {
      {"no auth", std::nullopt, std::nullopt, true},
      {"user and password", std::pair<std::string, std::string>("a1b2", "c3d4"),
       std::pair<std::string, std::string>("a1b2", "c3d4"), true},
      {"wrong password", std::pair<std::string, std::string>("a1b2", "c3d4"),
       std::pair<std::string, std::string>("a1b2", "ffff"), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Socks5Server socks(tc.server_wants, server.socks_targets());
    net::ClientEnv env{.resolve = {}, .connect_to = {}, .ca_file = server.ca_file(), .clock = nullptr};
    auto c = net::proxied_client(10s, net::LocalProxy{.auth = tc.client_gives, .socks_port = socks.port()}, env);
    ASSERT_TRUE(c);
    auto response = net::send(net::start_request(*c, "GET", "https://h.example/via"));
    EXPECT_EQ(response.has_value(), tc.works);
    if (!response) continue;
    EXPECT_EQ(net::read_body_limited(*response, 100), "tunnelled");
    // socks5h: the proxy got the name, this machine resolved nothing.
    EXPECT_EQ(socks.targets_asked(), std::vector<std::string>{"h.example:443"});
  }
}

}  // namespace

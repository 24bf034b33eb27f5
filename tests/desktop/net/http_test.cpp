#include "desktop/net/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/env_var.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/keepalive_server.hpp"
#include "tests/support/net_failures.hpp"
#include "tests/support/real_limit.hpp"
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
    net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994));
    offsets.note(head_with(c.date, c.age));
    EXPECT_EQ(offsets.recent(), c.offset);
  }
}

TEST(ClockOffset, UnusableDateKeepsTheLastOffset) {
  net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994 + 2000));
  offsets.note(head_with("Sun, 06 Nov 1994 08:49:37 GMT"));
  offsets.note(head_with("yesterday"));
  EXPECT_EQ(offsets.recent(), 2000);
}

// A date the reader refuses leaves the offset an earlier response taught; one it takes replaces it.
TEST(ClockOffset, RefusedDatesKeepThePreviousOffset) {
  struct Case {
    std::string_view name;
    std::string date;
    std::optional<std::string> age;
    std::int64_t offset;
  };
  constexpr std::int64_t kEarlier = 1000;  // what the first response taught
  const Case cases[] = {
      {"age with a plus", "Sun, 06 Nov 1994 08:49:37 GMT", "+5", -5000},
      {"a tab between words", "Sun,\t06 Nov 1994 08:49:37 GMT", {}, 0},
      {"second 60", "Sun, 06 Nov 1994 08:49:60 GMT", {}, -23000},
      {"day 31 of November", "Thu, 31 Nov 1994 08:49:37 GMT", {}, -25LL * 86'400'000},
      {"rfc 850", "Sunday, 06-Nov-94 08:49:37 GMT", {}, kEarlier},
      {"asctime", "Sun Nov  6 08:49:37 1994", {}, kEarlier},
      {"month in lower case", "Sun, 06 nov 1994 08:49:37 GMT", {}, kEarlier},
      {"more text after GMT", "Sun, 06 Nov 1994 08:49:37 GMT+1", {}, kEarlier},
      {"year 1969", "Wed, 31 Dec 1969 23:59:59 GMT", {}, kEarlier},
      {"a control byte", "Sun, 06 Nov 1994 08:49:37\x01GMT", {}, kEarlier},
      {"a delete byte", "Sun, 06 Nov 1994 08:49:37 GMT\x7f", {}, kEarlier},
      {"a byte above ASCII", "Sun, 06 Nov 1994 08:49:37 GM\xd4", {}, kEarlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994));
    offsets.note(head_with("Sun, 06 Nov 1994 08:49:36 GMT"));
    ASSERT_EQ(offsets.recent(), kEarlier);
    offsets.note(head_with(c.date, c.age));
    EXPECT_EQ(offsets.recent(), c.offset);
  }
}

TEST(ClockOffset, OffsetGoesStaleAfterHalfAnHour) {
  auto clock = std::make_shared<platform::ManualClock>(kNov1994);
  net::ClockOffsets offsets(clock);
  offsets.note(head_with("Sun, 06 Nov 1994 08:49:37 GMT"));
  clock->advance_ms(1799999);
  EXPECT_EQ(offsets.recent(), 0);
  clock->advance_ms(1);
  EXPECT_EQ(offsets.recent(), std::nullopt);
}

// Each holder keeps its own offset: what one learns, another does not see.
TEST(ClockOffset, HoldersDoNotShareTheirOffsets) {
  auto clock = std::make_shared<platform::ManualClock>(kNov1994 + 2000);
  net::ClockOffsets learnt(clock);
  net::ClockOffsets other(clock);
  learnt.note(head_with("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(learnt.recent(), 2000);
  EXPECT_EQ(other.recent(), std::nullopt);
}

// A poisoned cell stays poisoned for good: nothing is stored in it or read from it again.
TEST(ClockOffset, PoisonedCellStoresNothing) {
  net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994));
  try {
    auto cell = offsets.cell().lock();
    throw std::runtime_error("fail while holding");
  } catch (const std::runtime_error&) {}
  offsets.note(head_with("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_TRUE(offsets.cell().is_poisoned());
  EXPECT_FALSE(offsets.recent());
}

TEST(ResponseHead, LinesAsCurlHandsThemOver) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> lines;
    std::size_t done_after;  // lines read when a head was last done; 0: never
    long status;
    std::optional<std::uint64_t> length;
    std::size_t headers;
  };
  const Case cases[] = {
      {"plain", {"HTTP/1.1 200 OK\r\n", "Content-Length: 21\r\n", "\r\n"}, 3, 200, 21, 1},
      {"an interim head goes before the real one",
       {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 204 No Content\r\n", "X: y\r\n", "\r\n"},
       5,
       204,
       std::nullopt,
       1},
      {"the length between blanks, name in any case",
       {"HTTP/2 200\r\n", "content-LENGTH: \t 7 \r\n", "\r\n"},
       3,
       200,
       7,
       1},
      {"the first length counts",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Length: 9\r\n", "\r\n"},
       4,
       200,
       5,
       2},
      {"a length that is not digits",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: +5\r\n", "\r\n"},
       3,
       200,
       std::nullopt,
       1},
      {"a length past 64 bits",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 18446744073709551616\r\n", "\r\n"},
       3,
       200,
       std::nullopt,
       1},
      {"the largest length",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 18446744073709551615\r\n", "\r\n"},
       3,
       200,
       18446744073709551615ull,
       1},
      {"the next hop's head starts afresh",
       {"HTTP/1.1 301 Moved\r\n", "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
       5,
       200,
       std::nullopt,
       0},
      {"a line without a colon is no header", {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "\r\n"}, 3, 200, std::nullopt, 0},
      {"no status line never ends a head", {"Content-Length: 3\r\n", "\r\n"}, 0, 0, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Head head;
    head.url = "https://a.test/x";
    std::size_t done_after = 0;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      if (net::read_head_line(head, c.lines[i])) done_after = i + 1;
    EXPECT_EQ(done_after, c.done_after);
    EXPECT_EQ(head.url, "https://a.test/x");
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.content_length, c.length);
    EXPECT_EQ(head.headers.size(), c.headers);
  }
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
      EXPECT_EQ(from.error().text().find(c.text), std::string::npos) << from.error().text();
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
  EXPECT_EQ(slow->user_agent, "Q58VPN/" Q58_VERSION " (Windows; Xray-core)");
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
    c.request_timeout = test_support::kRealLimit;  // answers come at once, if slowly when busy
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
    std::expected<std::size_t, net::NetError> result;
  };
  const Case cases[] = {
      {"exactly the limit", "/exact", 65536},
      {"exactly the limit in chunks", "/exact-chunked", 65536},
      {"one byte over", "/over", std::unexpected(test_support::net_error_of("too_large"))},
      {"one byte over in chunks", "/over-chunked", std::unexpected(test_support::net_error_of("too_large"))},
      {"one byte over until the close", "/over-unannounced", std::unexpected(test_support::net_error_of("too_large"))},
      {"announced above the limit", "/announced", std::unexpected(test_support::net_error_of("too_large"))},
  };
  const net::Client c = client();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto response = net::send(net::start_request(c, "GET", "https://h.example" + tc.target));
    ASSERT_TRUE(response) << response.error().text();
    auto body = net::read_body_limited(*response, 65536);
    if (tc.result) {
      ASSERT_TRUE(body) << body.error().text();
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
  ASSERT_TRUE(response) << response.error().text();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("user-agent"), "Q58VPN/" Q58_VERSION " (Windows; Xray-core)");
  EXPECT_EQ(server.requests()[0].header("x-test"), "1");
}

TEST_F(HttpFixture, InvalidUrlOrHeaderFailsWhenSent) {
  const net::Client c = client();
  auto bad_url = net::start_request(c, "GET", "https://exa mple/");
  auto sent = net::send(bad_url);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text().starts_with("network: ")) << sent.error().text();
  auto bad_header = net::start_request(c, "GET", "https://h.example/");
  net::set_header(bad_header, "X-Split", "a\r\nInjected: 1");
  sent = net::send(bad_header);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text().starts_with("network: ")) << sent.error().text();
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
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->head().status, 200);
  EXPECT_EQ(net::read_body_limited(*ten, 100), "arrived");

  auto eleven = net::send(net::start_request(c, "GET", "https://h.example/r0"));
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().text().starts_with("network: ")) << eleven.error().text();
  EXPECT_EQ(eleven.error().text().find("h.example"), std::string::npos);
}

TEST_F(HttpFixture, RedirectToAnotherSchemeIsNotFollowed) {
  server.route("/to-file", Route({}, 302).header("Location", "file:///etc/passwd"));
  const net::Client c = client();
  auto response = net::send(net::start_request(c, "GET", "https://h.example/to-file"));
  EXPECT_FALSE(response && response->head().status == 200);
}

TEST_F(HttpFixture, TimedRequestAnswersAnyStatusAndLearnsTheClock) {
  server.route("/missing", Route("no", 404).header("Date", "Sun, 06 Nov 1994 08:49:37 GMT"));
  net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994 + 5000));
  net::Client c = client();
  auto delay = net::timed_request(c, "https://h.example/missing", false, offsets);
  ASSERT_TRUE(delay);
  EXPECT_GE(*delay, 1u);
  EXPECT_EQ(offsets.recent(), 5000);
  EXPECT_TRUE(net::timed_request(c, "https://h.example/missing", true, offsets));
  EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(HttpFixture, FailuresNeverHoldTheUrl) {
  net::Client c = client();
  c.env.connect_to = {"h.example:443:127.0.0.1:1"};  // nothing listens there
  auto response = net::send(net::start_request(c, "GET", "https://h.example/sub/SECRETKEY?token=SECRET"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text().starts_with("network: ")) << response.error().text();
  EXPECT_EQ(response.error().text().find("SECRET"), std::string::npos);
  net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994));
  EXPECT_FALSE(net::timed_request(c, "https://h.example/", false, offsets));
}

// Out of time is "late" only once the host had answered: a host that never answered stays an
// unreachable one. The second is real time, so a busy machine may spend it before the connection
// stands; a request the server saw had one, and then it is late for certain.
TEST_F(HttpFixture, RunningOutOfTimeAfterTheHostAnsweredIsLate) {
  server.route("/silent", Route("never").hang());
  server.route("/stalls", Route(std::string(50'000, 'x')).cut_after(10'000, Route::Cut::silence));
  struct Case {
    std::string_view name;
    std::string target;
    bool refused;  // nothing listens
    bool late;
  };
  const Case cases[] = {
      {"a host that answers nothing", "/silent", false, true},
      {"a body that stalls", "/stalls", false, true},
      {"no host at all", "/silent", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::Client cl = client();
    cl.request_timeout = 1s;
    if (c.refused) cl.env.connect_to = {"h.example:443:127.0.0.1:1"};
    const std::size_t seen_before = server.requests().size();
    auto response = net::send(net::start_request(cl, "GET", "https://h.example" + c.target));
    std::optional<net::NetError> error;
    if (!response) {
      error = response.error();
    } else {
      auto body = net::read_body_limited(*response, 65536);
      ASSERT_FALSE(body);
      error = body.error();
    }
    EXPECT_EQ(error->code, error_codes::Code::network) << error->text();
    const auto seen = server.requests();
    const bool asked = std::ranges::any_of(seen.begin() + static_cast<std::ptrdiff_t>(seen_before), seen.end(),
                                           [&](const auto& r) { return r.target == c.target; });
    if (c.late && !asked) {
      EXPECT_EQ(error->transfer_code, CURLE_OPERATION_TIMEDOUT) << error->text();
    } else {
      EXPECT_EQ(error->late, c.late) << error->text();
    }
  }
}

// A body that breaks off fails with curl's text, never the URL that may carry a key.
TEST_F(HttpFixture, ABodyThatBreaksOff) {
  struct Case {
    std::string_view name;
    Route::Cut cut;
  };
  const Case cases[] = {{"a reset", Route::Cut::reset}, {"an early close", Route::Cut::close}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/sub/SECRETKEY", Route(std::string(50'000, 'x')).cut_after(10'000, c.cut));
    const net::Client cl = client();
    auto response = net::send(net::start_request(cl, "GET", "https://h.example/sub/SECRETKEY"));
    ASSERT_TRUE(response) << response.error().text();
    server.release_resets();
    auto body = net::read_body_limited(*response, 65536);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().text().starts_with("network: ")) << body.error().text();
    EXPECT_EQ(body.error().text().find("SECRET"), std::string::npos) << body.error().text();
    EXPECT_EQ(body.error().text().find("h.example"), std::string::npos) << body.error().text();
  }
}

TEST_F(HttpFixture, UntrustedCertificateFails) {
  net::Client c = client();
  c.env.ca_file.reset();
  auto response = net::send(net::start_request(c, "GET", "https://h.example/"));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().text().starts_with("network: ")) << response.error().text();
}

TEST_F(HttpFixture, NoProxyIgnoresTheEnvironmentsProxy) {
  server.route("/direct", Route("direct"));
  // A proxy nobody listens on: a client that used it would fail.
  test_support::EnvVar https_proxy("https_proxy", "http://127.0.0.1:1");
  test_support::EnvVar all_proxy("ALL_PROXY", "socks5h://127.0.0.1:1");
  test_support::EnvVar no_proxy("NO_PROXY", std::nullopt);
  const net::Client c = client();
  auto response = net::send(net::start_request(c, "GET", "https://h.example/direct"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(net::read_body_limited(*response, 100), "direct");
}

TEST_F(HttpFixture, ProbeClientWithoutProxyGoesDirect) {
  server.route("/plain", Route("plain"));
  // curl reads http_proxy (lower case only) for http targets: a client that used it would fail.
  test_support::EnvVar http_proxy("http_proxy", "http://127.0.0.1:1");
  test_support::EnvVar no_proxy("no_proxy", std::nullopt);
  auto c = net::http_client(std::nullopt, test_support::kRealLimit,
                            {.resolve = {}, .connect_to = server.connect_to(), .ca_file = {}});
  ASSERT_TRUE(c) << c.error().text();
  auto response = net::send(net::start_request(*c, "GET", "http://h.example/plain"));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(net::read_body_limited(*response, 100), "plain");
  net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994));
  EXPECT_TRUE(net::timed_request(*c, "http://h.example/plain", true, offsets));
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
    net::ClientEnv env{.resolve = {}, .connect_to = {}, .ca_file = server.ca_file()};
    auto c = net::proxied_client(test_support::kRealLimit,
                                 net::LocalProxy{.auth = tc.client_gives, .socks_port = socks.port()}, env);
    ASSERT_TRUE(c);
    auto response = net::send(net::start_request(*c, "GET", "https://h.example/via"));
    EXPECT_EQ(response.has_value(), tc.works);
    if (!response) continue;
    EXPECT_EQ(net::read_body_limited(*response, 100), "tunnelled");
    // socks5h: the proxy got the name, this machine resolved nothing.
    EXPECT_EQ(socks.targets_asked(), std::vector<std::string>{"h.example:443"});
  }
}

TEST(ConnectionPool, RequestsOfOnePoolShareAConnection) {
  struct Case {
    std::string_view name;
    bool pooled;
    bool fresh;
    int connections;
  };
  const Case cases[] = {
      {"without a pool every request connects", false, false, 3},
      {"a pool keeps the connection for the next request", true, false, 1},
      {"fresh connections win over the pool", true, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::KeepAliveServer server;
    {
      auto client = net::http_client(std::nullopt, test_support::kRealLimit);
      ASSERT_TRUE(client) << client.error().text();
      client->env.connect_to = {"h.example:80:127.0.0.1:" + std::to_string(server.port())};
      client->fresh_connections = c.fresh;
      if (c.pooled) {
        client->connections = net::make_connection_pool();
        ASSERT_TRUE(client->connections);
      }
      // GET, HEAD, GET: a head-only answer leaves the connection usable too.
      net::ClockOffsets offsets(std::make_shared<platform::ManualClock>(kNov1994));
      EXPECT_TRUE(net::timed_request(*client, "http://h.example/a", false, offsets));
      EXPECT_TRUE(net::timed_request(*client, "http://h.example/b", true, offsets));
      EXPECT_TRUE(net::timed_request(*client, "http://h.example/c", false, offsets));
      EXPECT_EQ(server.requests(), 3);
      EXPECT_EQ(server.connections(), c.connections);
    }
    // Dropping the last holder of the pool closes what it kept.
    EXPECT_TRUE(server.wait_all_closed(test_support::kRealLimit)) << server.open() << " still open";
  }
}

TEST(ConnectionPool, AResponseOutlivesItsClientAndPool) {
  test_support::KeepAliveServer server;
  std::optional<net::Response> response;
  {
    auto client = net::http_client(std::nullopt, test_support::kRealLimit);
    ASSERT_TRUE(client) << client.error().text();
    client->env.connect_to = {"h.example:80:127.0.0.1:" + std::to_string(server.port())};
    client->connections = net::make_connection_pool();
    auto sent = net::send(net::start_request(*client, "GET", "http://h.example/late"));
    ASSERT_TRUE(sent) << sent.error().text();
    response.emplace(std::move(*sent));
  }
  EXPECT_EQ(net::read_body_limited(*response, 100), "ok");
  response.reset();
  EXPECT_TRUE(server.wait_all_closed(test_support::kRealLimit));
}

}  // namespace

namespace {

using net::RedirectDecision;

// Subscription hosts of the redirect tests: two sites under .com, two under .co.uk.
const std::vector<std::string> kSubscriptionHosts = {"sub.example.com", "m.example.com", "sub.example.co.uk",
                                                     "m.example.co.uk", "other.co.uk",   "sub.mirror.net"};

TEST(RedirectPolicy, SubscriptionRules) {
  const RedirectDecision follow = net::redirect_follow();
  const RedirectDecision blocked = net::redirect_error("redirect blocked");
  struct Case {
    std::string_view name;
    std::vector<std::string> listed;
    std::vector<std::string> chain;
    std::string target;
    RedirectDecision expected;
  };
  const Case cases[] = {
      {"same site, other host", {}, {"https://sub.example.com/s"}, "https://m.example.com/s", follow},
      {"same host", {}, {"https://sub.example.com/s"}, "https://sub.example.com/t?x=1", follow},
      {"to http on the same host", {}, {"https://sub.example.com/s"}, "http://sub.example.com/s", blocked},
      {"scheme compared without case", {}, {"https://sub.example.com/s"}, "HTTPS://m.example.com/s", follow},
      {"explicit port on the starting host",
       {},
       {"https://sub.example.com/s"},
       "https://sub.example.com:8443/s",
       blocked},
      {"user information", {}, {"https://sub.example.com/s"}, "https://u:p@m.example.com/s", blocked},
      {"other site", {}, {"https://sub.example.com/s"}, "https://sub.mirror.net/s", blocked},
      {"other site that is listed",
       {"sub.mirror.net"},
       {"https://sub.example.com/s"},
       "https://sub.mirror.net/s",
       follow},
      {"listed through its registrable domain",
       {"www.mirror.net:8443"},
       {"https://sub.example.com/s"},
       "https://sub.mirror.net/s",
       follow},
      {"same site but not a subscription host",
       {},
       {"https://sub.example.com/s"},
       "https://evil.example.com/s",
       blocked},
      // The origin is the first URL, not the previous hop.
      {"a -> b(listed elsewhere) -> c in a's site",
       {"sub.mirror.net"},
       {"https://sub.example.com/s", "https://sub.mirror.net/s"},
       "https://m.example.com/s",
       follow},
      {"previous hop's site does not count",
       {},
       {"https://sub.example.com/s", "https://sub.mirror.net/s"},
       "https://sub.mirror.net/t",
       blocked},
      {"co.uk: fourth-last label differs", {}, {"https://sub.example.co.uk/s"}, "https://m.example.co.uk/s", follow},
      {"co.uk: third-last label differs", {}, {"https://sub.example.co.uk/s"}, "https://other.co.uk/s", blocked},
      {"target without host", {}, {"https://sub.example.com/s"}, "https:///s", blocked},
      {"target without scheme", {}, {"https://sub.example.com/s"}, "m.example.com/s", blocked},
      {"five in the chain still follows",
       {},
       {"https://sub.example.com/1", "https://sub.example.com/2", "https://sub.example.com/3",
        "https://sub.example.com/4", "https://sub.example.com/5"},
       "https://sub.example.com/6",
       follow},
      {"the sixth fails",
       {},
       {"https://sub.example.com/1", "https://sub.example.com/2", "https://sub.example.com/3",
        "https://sub.example.com/4", "https://sub.example.com/5", "https://sub.example.com/6"},
       "https://sub.example.com/7",
       net::redirect_error("too many redirects")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const net::RedirectHosts hosts{c.listed, kSubscriptionHosts};
    EXPECT_EQ(net::redirect_policy(hosts, c.target, c.chain), c.expected);
  }
}

TEST(RedirectPolicy, BuiltInSubscriptionHostsByDefault) {
  const net::RedirectHosts hosts;
  const std::vector<std::string> chain = {"https://sub.q58vpn.com/s"};
  EXPECT_EQ(net::redirect_policy(hosts, "https://sub.q58vpn.com/t", chain), net::redirect_follow());
  EXPECT_EQ(net::redirect_policy(hosts, "https://www.q58vpn.com/t", chain), net::redirect_error("redirect blocked"));
}

TEST(RedirectPolicy, SiteCheckStopsAtTheThird) {
  const std::vector<std::string> chain = {"https://a.example/1", "https://a.example/2", "https://a.example/3"};
  EXPECT_EQ(net::redirect_limit(std::span(chain).first(1)), net::redirect_follow());
  EXPECT_EQ(net::redirect_limit(std::span(chain).first(2)), net::redirect_follow());
  EXPECT_EQ(net::redirect_limit(chain), net::redirect_stop());
}

class RedirectFixture : public ::testing::Test {
 protected:
  net::Client client(net::RedirectPolicy policy) const {
    net::Client c;
    net::set_user_agent(c);
    c.request_timeout = test_support::kRealLimit;  // answers come at once, if slowly when busy
    c.redirect_policy = std::move(policy);
    c.env.connect_to = server.connect_to();
    c.env.ca_file = server.ca_file();
    return c;
  }
  net::RedirectPolicy subscription_policy(std::vector<std::string> listed = {}) const {
    return net::subscription_redirects(
        std::make_shared<const net::RedirectHosts>(net::RedirectHosts{std::move(listed), kSubscriptionHosts}));
  }

  test_support::TempDir dir;
  HttpsServer server{dir.path(), kSubscriptionHosts};
};

TEST_F(RedirectFixture, FiveRedirectsFollowedAndTheSixthFails) {
  for (int i = 0; i < 6; ++i)
    server.route("/r" + std::to_string(i), Route::redirect("/r" + std::to_string(i + 1), 301 + i % 2));
  server.route("/r6", Route("arrived"));
  const net::Client c = client(subscription_policy());
  auto five = net::send(net::start_request(c, "GET", "https://sub.example.com/r1"));
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_EQ(net::read_body_limited(*five, 100), "arrived");
  EXPECT_EQ(five->head().url, "https://sub.example.com/r6");

  auto six = net::send(net::start_request(c, "GET", "https://sub.example.com/r0"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().text(), "network: too many redirects");
}

TEST_F(RedirectFixture, PolicySeesTheWholeChain) {
  server.route("/a", Route::redirect("https://sub.mirror.net/b"));
  server.route("/b", Route::redirect("https://m.example.com/c", 307));
  server.route("/c", Route("at c"));
  const net::Client c = client(subscription_policy({"sub.mirror.net"}));
  auto answer = net::send(net::start_request(c, "GET", "https://sub.example.com/a"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->head().url, "https://m.example.com/c");
  EXPECT_EQ(net::read_body_limited(*answer, 100), "at c");
}

TEST_F(RedirectFixture, BlockedRedirectsFailWithoutAskingTheTarget) {
  server.route("/to-http", Route::redirect("http://sub.example.com/plain"));
  server.route("/to-port", Route::redirect("https://sub.example.com:8443/x"));
  server.route("/to-other", Route::redirect("https://other.co.uk/x"));
  const net::Client c = client(subscription_policy());
  for (const char* start : {"/to-http", "/to-port", "/to-other"}) {
    SCOPED_TRACE(start);
    auto answer = net::send(net::start_request(c, "GET", std::string("https://sub.example.com") + start));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(), "network: redirect blocked");
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(RedirectFixture, SiteCheckHandsBackTheThirdRedirect) {
  server.route("/1", Route::redirect("/2"));
  server.route("/2", Route::redirect("/3"));
  server.route("/3", Route::redirect("/4", 308).header("X-Third", "yes"));
  server.route("/4", Route("never"));
  const net::Client c =
      client([](std::string_view, std::span<const std::string> chain) { return net::redirect_limit(chain); });
  auto answer = net::send(net::start_request(c, "GET", "https://sub.example.com/1"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->head().status, 308);
  EXPECT_EQ(answer->head().header("x-third"), "yes");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(RedirectFixture, VersionChoices) {
  server.route("/v", Route("ok"));
  struct Case {
    std::string_view name;
    net::TlsChoice tls;
    net::HttpChoice http;
    std::string_view tls_version;
    std::vector<std::string> alpn;
  };
  const Case cases[] = {
      {"automatic", net::TlsChoice::automatic, net::HttpChoice::automatic, "TLSv1.3", {"h2", "http/1.1"}},
      {"tls 1.2 only", net::TlsChoice::tls12, net::HttpChoice::automatic, "TLSv1.2", {"h2", "http/1.1"}},
      {"tls 1.3, automatic http", net::TlsChoice::tls13, net::HttpChoice::automatic, "TLSv1.3", {"h2", "http/1.1"}},
      {"tls 1.3, http/1.1", net::TlsChoice::tls13, net::HttpChoice::http1, "TLSv1.3", {"http/1.1"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    net::Client c = client(subscription_policy());
    c.tls = tc.tls;
    c.http = tc.http;
    const std::size_t before = server.requests().size();
    auto answer = net::send(net::start_request(c, "GET", "https://sub.example.com/v"));
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_EQ(server.requests().size(), before + 1);
    const auto served = server.requests().back();
    EXPECT_EQ(served.tls_version, tc.tls_version);
    EXPECT_EQ(served.alpn_offered, tc.alpn);
  }
}

TEST_F(RedirectFixture, Http2IsSpokenWithoutNegotiating) {
  net::Client c = client(subscription_policy());
  c.http = net::HttpChoice::http2;
  // The test server speaks HTTP/1.1 only: the HTTP/2 preface arrives where a request line should.
  auto answer = net::send(net::start_request(c, "GET", "http://sub.example.com/v"));
  EXPECT_FALSE(answer && answer->head().status == 200);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().method, "PRI");
}

TEST_F(RedirectFixture, CancellationAbortsATransferInFlight) {
  server.route("/hang", Route().hang());
  std::stop_source stop;
  net::Client c = client(subscription_policy());
  c.cancel = stop.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = net::send(net::start_request(c, "GET", "https://sub.example.com/hang"));
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "network: cancelled");
  // Well before the request's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, test_support::kRealLimit / 2);

  // A request started after the stop never leaves.
  const std::size_t before = server.requests().size();
  auto late = net::send(net::start_request(c, "GET", "https://sub.example.com/hang"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "network: cancelled");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(RedirectFixture, CancellationAbortsABodyBeingRead) {
  server.route("/slow", Route(std::string(1 << 20, 'x')).chunks(1024).delay(0ms));
  std::stop_source stop;
  net::Client c = client(nullptr);
  c.cancel = stop.get_token();
  auto answer = net::send(net::start_request(c, "GET", "https://sub.example.com/slow"));
  ASSERT_TRUE(answer) << answer.error().text();
  stop.request_stop();
  auto body = net::read_body_limited(*answer, 2 << 20);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "network: cancelled");
}

}  // namespace

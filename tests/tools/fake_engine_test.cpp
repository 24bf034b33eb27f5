// The engines' stand-in as later tests rely on it: its inbounds are working proxies that only
// reach loopback and ask for the accounts the document names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/base64.hpp"
#include "support/bounded_read.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/loopback_server.hpp"
#include "support/stun_responder.hpp"
#include "support/used_port.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  test_support::limit_receives(fd);
  return fd;
}

// The stand-in's start takes what a busy machine gives it: the wait is the shared real limit.
bool wait_open(std::uint16_t port) {
  return test_support::eventually([port] {
    const int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

// An echo server that counts its connections.
struct Echo {
  // Atomic because the handler counts while the test's own thread reads. It is declared before the
  // listener, so it exists before the first connection and outlives the listener that uses it.
  std::atomic<int> connections{0};
  test_support::LoopbackListener listener{[this](int fd) {
    // Counted before anything is echoed, so a client that got its bytes back knows that its
    // connection is already in the count.
    ++connections;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !test_support::write_all(fd, buffer, static_cast<std::size_t>(n))) return;
    }
  }};
};

// Runs the stand-in as `name` with the document in a file, the service's way.
struct Engine {
  // The order matters: the engine is installed, its knobs set and the document written before the
  // process starts. The temporary stream closes at the end of its statement, so the child finds
  // the complete file.
  Engine(const std::string& name, const json& document, const json& knobs = json::object()) {
    cores.install(name);
    cores.knobs(name, knobs);
    std::ofstream(cores / "config.json") << document.dump();
    process.emplace(cores.exe(name).string(), std::vector<std::string>{"run", "-c", (cores / "config.json").string(), "-D",
                                                                      cores.path().string(), "--disable-color"});
  }
  // Declared before the process and so destroyed after it: the folder with the executable and the
  // document stays until the process object is gone.
  test_support::FakeCores cores;
  // Optional because the child can be started only after the constructor's body has written its
  // files.
  std::optional<test_support::ChildProcess> process;
};

// SOCKS5 CONNECT to 127.0.0.1:port; the reply code, or -1 when the greeting or login failed
// (the login's status in `login`).
int socks_connect(int fd, std::optional<std::pair<std::string, std::string>> account, const std::string& ip,
                  std::uint16_t port, int* login = nullptr) {
  // SOCKS5 greeting: version 5, one method offered, and that method, 2 for user name and password
  // or 0 for none. Offering just one makes the server either take it or answer 0xff, which means
  // no acceptable method.
  const unsigned char hello[3] = {5, 1, static_cast<unsigned char>(account ? 2 : 0)};
  test_support::write_all(fd, hello, 3);
  unsigned char choice[2] = {};
  if (!test_support::read_exact(fd, choice, 2) || choice[1] == 0xff) return -1;
  if (account) {
    // The braces make a string of two characters, the login version 1 and the user name's length;
    // parentheses would mean one repeated character. For u and p the full message is 1, 1, 'u', 1,
    // 'p'. Each length has one byte, so neither part may exceed 255.
    std::string auth{1, static_cast<char>(account->first.size())};
    auth += account->first;
    auth += static_cast<char>(account->second.size());
    auth += account->second;
    test_support::write_all(fd, auth.data(), auth.size());
    unsigned char status[2] = {};
    if (!test_support::read_exact(fd, status, 2)) return -1;
    // Stored before the check, so the caller also sees the status of a refused login. It stays
    // untouched when the exchange broke off earlier.
    if (login) *login = status[1];
    if (status[1] != 0) return -1;
  }
  // Version 5, command 1 (CONNECT), a reserved zero, address type 1 (IPv4), four address bytes and
  // the port, high byte first: 443 becomes 1 and 187.
  unsigned char req[10] = {5, 1, 0, 1, 0, 0, 0, 0, static_cast<unsigned char>(port >> 8),
                           static_cast<unsigned char>(port & 0xff)};
  ::inet_pton(AF_INET, ip.c_str(), req + 4);
  test_support::write_all(fd, req, sizeof req);
  // A reply that carries an IPv4 address is ten bytes long. All of it must be read, or the rest
  // would be taken for the target's first bytes; the code is the second byte.
  unsigned char reply[10] = {};
  if (!test_support::read_exact(fd, reply, sizeof reply)) return -1;
  return reply[1];
}

std::string http_connect(int fd, const std::string& target, std::optional<std::string> basic) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (basic) request += "Proxy-Authorization: Basic " + test_support::base64(*basic) + "\r\n";
  request += "\r\n";
  test_support::write_all(fd, request.data(), request.size());
  std::string head;
  // The head is read one byte at a time so that nothing behind the blank line is swallowed: after
  // a 200 those bytes belong to the tunnel, and echoes() reads them from the same socket.
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  // If the connection ended early this is whatever had arrived up to the first line end, possibly
  // nothing, and the comparison with a full status line fails.
  return head.substr(0, head.find("\r\n"));
}

// Works on a socket whose proxy exchange is finished; the four bytes travel through the tunnel to
// the echo server and back.
bool echoes(int fd) {
  test_support::write_all(fd, "ping", 4);
  char back[4] = {};
  return test_support::read_exact(fd, back, 4) && std::string(back, 4) == "ping";
}

}  // namespace

TEST(FakeEngine, SocksInboundWithAnAccountReachesLoopback) {
  Echo echo;
  const std::uint16_t port = test_support::quiet_port();
  // nlohmann's json takes a brace list as an object when every element is a pair starting with a
  // string, and otherwise as an array. The extra braces around the inbound and around the account
  // therefore make arrays of one element.
  Engine xray("xray", {{"inbounds",
                        {{{"tag", "socks-in"},
                          {"listen", "0.0.0.0"},
                          {"port", port},
                          {"protocol", "socks"},
                          {"settings", {{"auth", "password"}, {"accounts", {{{"user", "u"}, {"pass", "p"}}}}}}}}}});
  ASSERT_TRUE(wait_open(port));
  {
    const int fd = connect_loopback(port);
    EXPECT_EQ(socks_connect(fd, std::pair<std::string, std::string>{"u", "p"}, "127.0.0.1", echo.listener.port()), 0);
    EXPECT_TRUE(echoes(fd));
    ::close(fd);
  }
  {
    const int fd = connect_loopback(port);
    // Starts at -1, a value no status byte can have, so the 1 expected below proves that the login
    // was answered and refused, not that the connection broke.
    int login = -1;
    EXPECT_EQ(socks_connect(fd, std::pair<std::string, std::string>{"u", "wrong"}, "127.0.0.1", echo.listener.port(), &login),
              -1);
    EXPECT_EQ(login, 1);
    ::close(fd);
  }
  {
    // Outside loopback: refused by rule, and nothing is dialled.
    const int fd = connect_loopback(port);
    // Code 2 is SOCKS5's "not allowed by ruleset". The login is the correct one here, so the
    // address alone causes the refusal.
    EXPECT_EQ(socks_connect(fd, std::pair<std::string, std::string>{"u", "p"}, "192.0.2.1", 443), 2);
    ::close(fd);
  }
  // Of the three connections only the first got through to the target; neither the wrong password
  // nor the outside address added one.
  EXPECT_EQ(echo.connections.load(), 1);
}

TEST(FakeEngine, HttpConnectWithBasicAuth) {
  Echo echo;
  const std::uint16_t port = test_support::quiet_port();
  // The tun inbound names no port to listen on, and the HTTP inbound must open beside it all the
  // same.
  Engine singbox("sing-box", {{"inbounds",
                               {{{"type", "http"},
                                 {"tag", "http-in"},
                                 {"listen", "127.0.0.1"},
                                 {"listen_port", port},
                                 {"users", {{{"username", "u"}, {"password", "p"}}}}},
                                {{"type", "tun"}, {"tag", "tun-in"}}}}});
  ASSERT_TRUE(wait_open(port));
  const std::string target = "127.0.0.1:" + std::to_string(echo.listener.port());
  {
    const int fd = connect_loopback(port);
    EXPECT_EQ(http_connect(fd, target, "u:p"), "HTTP/1.1 200 Connection established");
    EXPECT_TRUE(echoes(fd));
    ::close(fd);
  }
  {
    const int fd = connect_loopback(port);
    // The same target as above with a wrong password: 407 asks for credentials, while the 403
    // below turns down the target although the credentials are right.
    EXPECT_EQ(http_connect(fd, target, "u:wrong"), "HTTP/1.1 407 Proxy Authentication Required");
    ::close(fd);
  }
  {
    const int fd = connect_loopback(port);
    EXPECT_EQ(http_connect(fd, "192.0.2.1:443", "u:p"), "HTTP/1.1 403 Forbidden");
    ::close(fd);
  }
  EXPECT_EQ(echo.connections.load(), 1);
}

TEST(FakeEngine, MihomoMixedPortServesBothAndTheControllerWantsItsSecret) {
  Echo echo;
  const std::uint16_t mixed = test_support::quiet_port();
  const std::uint16_t controller = test_support::quiet_port();
  // The last argument holds the knobs: what is under "connections" is the body the controller has
  // to return for that path.
  Engine mihomo("mihomo", {{"mixed-port", mixed},
                           {"external-controller", "127.0.0.1:" + std::to_string(controller)},
                           {"secret", "s3"}},
                {{"connections", {{"connections", {{{"id", "1"}}}}}}});
  ASSERT_TRUE(wait_open(mixed));
  ASSERT_TRUE(wait_open(controller));
  const std::string target = "127.0.0.1:" + std::to_string(echo.listener.port());
  {
    const int fd = connect_loopback(mixed);
    // One port has to tell the two protocols apart: this client opens with the byte 5, the one
    // below with the word CONNECT. Neither offers an account, since the document names none.
    EXPECT_EQ(socks_connect(fd, std::nullopt, "127.0.0.1", echo.listener.port()), 0);
    EXPECT_TRUE(echoes(fd));
    ::close(fd);
  }
  {
    const int fd = connect_loopback(mixed);
    EXPECT_EQ(http_connect(fd, target, std::nullopt), "HTTP/1.1 200 Connection established");
    EXPECT_TRUE(echoes(fd));
    ::close(fd);
  }
  auto get = [&](std::optional<std::string> bearer) {
    const int fd = connect_loopback(controller);
    std::string request = "GET /connections HTTP/1.1\r\nHost: x\r\n";
    if (bearer) request += "Authorization: Bearer " + *bearer + "\r\n";
    request += "\r\n";
    test_support::write_all(fd, request.data(), request.size());
    std::string answer;
    char buffer[512];
    // Reads until the stream ends, so the body is complete without looking at a length header.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
  };
  const std::string ok = get("s3");
  EXPECT_EQ(ok.substr(0, ok.find("\r\n")), "HTTP/1.1 200 OK");
  // The body starts four characters after the start of the blank line's "\r\n\r\n".
  EXPECT_EQ(ok.substr(ok.find("\r\n\r\n") + 4), R"({"connections":[{"id":"1"}]})");
  const std::string refused = get("wrong");
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 401 Unauthorized");
}

namespace {

// Two SOCKS inbounds, each routed to an outbound that names its own server, as the probe
// configuration lays them out.
json two_routed_servers(std::uint16_t port0, std::uint16_t port1) {
  auto inbound = [](const std::string& tag, std::uint16_t port) {
    return json{{"tag", tag}, {"port", port}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"settings", json::object()}};
  };
  auto outbound = [](const std::string& tag, const std::string& address) {
    return json{{"tag", tag},
                {"protocol", "vless"},
                {"settings", {{"vnext", {{{"address", address}, {"port", 443}}}}}}};
  };
  // A connection to port0 goes by in0 and t0 to good.example, one to port1 by in1 and t1 to
  // bad.example. Tags link the parts, so a rule and the outbound it names must spell them alike.
  return {{"inbounds", {inbound("in0", port0), inbound("in1", port1)}},
          {"outbounds", {outbound("t0", "good.example"), outbound("t1", "bad.example")}},
          {"routing",
           {{"rules",
             {{{"inboundTag", {"in0"}}, {"outboundTag", "t0"}}, {{"inboundTag", {"in1"}}, {"outboundTag", "t1"}}}}}}};
}

}  // namespace

TEST(FakeEngine, RefusesADocumentNamingTheRefusedServer) {
  struct Case {
    const char* name;
    std::string refused;
    bool exits;
  };
  const Case cases[] = {
      {"an outbound names the server", "bad.example", true},
      {"no outbound names it", "other.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port0 = test_support::quiet_port(), port1 = test_support::quiet_port();
    // Both cases run the same document and differ only in the address the knob refuses, so the
    // exit is caused by the match with an outbound.
    Engine xray("xray", two_routed_servers(port0, port1),
                {{"refuse_server", {{"address", c.refused}, {"exit_code", 23}, {"line", "Failed to start"}}}});
    if (c.exits) {
      const int status = xray.process->reap();
      // The status is in the form waitpid gives: the exit code means something only after a normal
      // exit, so a child ended by a signal stops the test here.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 23);
    } else {
      // port1 belongs to the inbound that leads to bad.example; it must open too when the knob
      // names another server.
      EXPECT_TRUE(wait_open(port1));
      EXPECT_TRUE(xray.process->running());
    }
  }
}

TEST(FakeEngine, RefusesConnectsRoutedToTheRefusedServer) {
  Echo echo;
  const std::uint16_t port0 = test_support::quiet_port(), port1 = test_support::quiet_port();
  // Unlike refuse_server, this knob lets the engine start and open both ports; the refusal shows
  // only when a client asks for a connection.
  Engine xray("xray", two_routed_servers(port0, port1), {{"refuse_connect_server", "bad.example"}});
  ASSERT_TRUE(wait_open(port0));
  ASSERT_TRUE(wait_open(port1));
  struct Case {
    const char* name;
    std::uint16_t port;
    int reply;
  };
  // Reply 0 grants the connection, 5 is SOCKS5's "connection refused". Both cases ask for the same
  // echo server, so the inbound's route alone decides.
  const Case cases[] = {{"routed to the good server", port0, 0}, {"routed to the refused server", port1, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(c.port);
    EXPECT_EQ(socks_connect(fd, std::nullopt, "127.0.0.1", echo.listener.port()), c.reply);
    // A round trip makes sure the echo side has taken the connection before it is counted.
    if (c.reply == 0) EXPECT_TRUE(echoes(fd));
    ::close(fd);
  }
  EXPECT_EQ(echo.connections.load(), 1);
}

TEST(FakeEngine, FirstStartsKnobsApplyToThoseStartsOnly) {
  // One folder, three starts: the first two end at once with code 7, the third opens.
  test_support::FakeCores cores;
  // Engine is not used here, as it makes a folder of its own each time, and these starts have to
  // share one to be counted together.
  cores.install("xray");
  // The first two starts take the inner knobs; the third is past the count of 2 and gets the outer
  // ones, which hold nothing else.
  cores.knobs("xray", {{"first_starts", {{"count", 2}, {"knobs", {{"exit_after_ms", 0}, {"exit_code", 7}}}}}});
  const std::uint16_t port = test_support::quiet_port();
  const json document = {{"inbounds", {{{"tag", "in0"}, {"port", port}, {"protocol", "socks"}}}}};
  std::ofstream(cores / "config.json") << document.dump();
  const std::vector<std::string> args{"run", "-c", (cores / "config.json").string()};
  struct Case {
    const char* name;
    bool opens;
  };
  const Case cases[] = {{"first start", false}, {"second start", false}, {"third start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same executable, arguments and port each time: the number of earlier starts is all that
    // differs between the cases.
    test_support::ChildProcess process(cores.exe("xray").string(), args);
    if (c.opens) {
      EXPECT_TRUE(wait_open(port));
      EXPECT_TRUE(process.running());
    } else {
      const int status = process.reap();
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 7);
    }
  }
}

TEST(FakeEngine, StatisticsAnswersComeInTurnAfterTheirDelay) {
  const std::uint16_t metrics = test_support::quiet_port();
  // debug_vars lists the answers in the order they are to be given. Each may come 300 ms late, so
  // the limit on the client's receives has to be longer than that.
  Engine xray("xray", {{"metrics", {{"listen", "127.0.0.1:" + std::to_string(metrics)}}}},
              {{"debug_vars", json::array({{{"n", 1}}, {{"n", 2}}})}, {"stats_delay_ms", 300}});
  ASSERT_TRUE(wait_open(metrics));
  auto get = [&](const std::string& path) {
    const int fd = connect_loopback(metrics);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    test_support::write_all(fd, request.data(), request.size());
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  // Another path takes no turn; the last answer repeats.
  EXPECT_EQ(get("/other"), "{}");
  // The first answer is still unused although /other was asked before; had that request taken a
  // turn, this one would get n = 2.
  EXPECT_EQ(get("/debug/vars"), R"({"n":1})");
  EXPECT_EQ(get("/debug/vars"), R"({"n":2})");
  EXPECT_EQ(get("/debug/vars"), R"({"n":2})");
}

// The SOCKS inbounds relay UDP: ASSOCIATE answers a relay on loopback (or 0.0.0.0 by knob) that
// carries datagrams to loopback targets and back behind an IPv4 header; a knob refuses it.
TEST(FakeEngine, SocksInboundsServeUdpAssociate) {
  struct Case {
    std::string_view name;
    json knobs;
    unsigned char reply;
    // Compared only when the reply is 0; the refused case's 127 is not looked at.
    unsigned char relay_first_octet;
  };
  const Case cases[] = {
      {"a relay on loopback", json::object(), 0, 127},
      {"a relay named 0.0.0.0", {{"udp_relay_unspecified", true}}, 0, 0},
      {"refused", {{"refuse_udp", true}}, 7, 127},
  };
  // One responder serves every case, while each case starts an engine of its own with other knobs.
  test_support::StunResponder stun;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = test_support::quiet_port();
    Engine xray("xray",
                {{"inbounds", {{{"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}}}}},
                c.knobs);
    ASSERT_TRUE(wait_open(port));
    // This connection stays open until the case is done, because in SOCKS5 a UDP relay lives only
    // as long as the TCP connection that asked for it.
    const int control = connect_loopback(port);
    const unsigned char hello[3] = {5, 1, 0};
    test_support::write_all(control, hello, 3);
    unsigned char choice[2] = {};
    ASSERT_TRUE(test_support::read_exact(control, choice, 2));
    // Command 3 is UDP ASSOCIATE. The zero address and port say that the client does not name in
    // advance where its datagrams will come from.
    const unsigned char associate[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    test_support::write_all(control, associate, sizeof associate);
    unsigned char reply[10] = {};
    ASSERT_TRUE(test_support::read_exact(control, reply, sizeof reply));
    // 7 is SOCKS5's "command not supported", the answer expected when the knob refuses UDP.
    EXPECT_EQ(reply[1], c.reply);
    if (c.reply == 0) {
      EXPECT_EQ(reply[4], c.relay_first_octet);
      const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in relay{};
      relay.sin_family = AF_INET;
      relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      relay.sin_port = htons(static_cast<std::uint16_t>(reply[8] << 8 | reply[9]));
      const std::uint16_t target = stun.port();
      // The relay's header takes ten bytes: two reserved, fragment number 0, address type 1, the
      // target's IPv4 address and its port. What follows is passed on to the target.
      std::vector<unsigned char> datagram = {
          0, 0, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target)};
      // A STUN binding request of 20 bytes, a bare header without attributes.
      const std::vector<unsigned char> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                                  3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
      datagram.insert(datagram.end(), request.begin(), request.end());
      ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      test_support::limit_receives(udp);
      unsigned char back[1500] = {};
      const ssize_t n = ::recv(udp, back, sizeof back, 0);
      // Ten bytes of relay header and twenty of STUN header make 30, so a longer datagram carries
      // at least part of an attribute; it also guarantees that the bytes checked below were
      // received.
      ASSERT_GT(n, 30);
      // The answer behind the header naming its sender, the responder.
      EXPECT_EQ(back[3], 1);
      EXPECT_EQ(back[4], 127);
      EXPECT_EQ(back[8] << 8 | back[9], target);
      // The STUN message starts right behind the ten-byte header, and type 0x0101 is a binding
      // success, so the request reached the responder intact.
      EXPECT_EQ(back[10], 0x01);
      EXPECT_EQ(back[11], 0x01);
      ::close(udp);
    }
    ::close(control);
  }
}

/*
 * Runs loopback listeners that play proxy and statistics servers. Each listener has a detached
 * accept thread, which starts another detached thread per connection; that thread runs the handler
 * and closes the socket when it returns. Proxy handlers read a SOCKS or HTTP request, check the
 * account, turn the requested target into a loopback address, connect there and relay bytes until
 * the relay ends. Statistics connections get one JSON answer and are closed. Configuration is
 * copied into shared state that the threads keep alive, while the stop-file path is one
 * process-wide string that has to be set before any proxy listener starts.
 */
#include "tools/fake-engine/proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "tests/support/socket_io.hpp"
#include "tests/support/udp_relay.hpp"

namespace fake_engine {
namespace {

using test_support::read_exact;
using test_support::relay;
using test_support::write_all;

// A relayed connection silent both ways this long is dropped.
constexpr int kRelayIdleMs = 60000;

bool write_text(int fd, std::string_view text) { return write_all(fd, text.data(), text.size()); }

// Returns a listening descriptor that the caller owns, or -1 with nothing left open.
int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restarted process bind the port again while old connections on it are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns at once; the threads keep their own copies of the callable, so whatever it captures must
// own its data. The connection thread closes fd after serve returns, so handlers must not close it
// themselves.
template <class Serve>
void accept_loop(int listener, Serve serve) {
  std::thread([listener, serve] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd, serve] {
        serve(fd);
        ::close(fd);
      }).detach();
    }
  }).detach();
}

// The loopback address a target maps to; none for anything that would leave the machine.
std::optional<sockaddr_in> loopback_target(const std::string& asked, const TargetMap& targets) {
  // The lookup uses the whole "host:port" string, so a mapping for "a.test:443" does not apply to
  // "a.test:80". An unmapped target is used as it stands and passes only if it is already a
  // loopback literal.
  std::string target = asked;
  if (auto it = targets.find(asked); it != targets.end()) target = it->second;
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  try {
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  } catch (...) {
    return std::nullopt;
  }
  if (::inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127)
    return std::nullopt;
  return addr;
}

int connect_to(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An empty account list matches nobody, so callers test for emptiness first and skip the check
// when no password is asked.
bool account_matches(const Inbound& in, std::string_view user, std::string_view pass) {
  for (const auto& [u, p] : in.accounts)
    if (u == user && p == pass) return true;
  return false;
}

void socks_reply(int fd, unsigned char code) {
  const unsigned char r[10] = {5, code, 0, 1, 127, 0, 0, 1, 0, 0};
  write_all(fd, r, sizeof r);
}

void serve_socks(int fd, const Inbound& in, const TargetMap& targets) {
  std::array<unsigned char, 2> hello{};
  if (!read_exact(fd, hello.data(), 2) || hello[0] != 5) return;
  std::vector<unsigned char> methods(hello[1]);
  if (!read_exact(fd, methods.data(), methods.size())) return;
  const bool auth = !in.accounts.empty();
  // Method 2 is username/password and 0 is no authentication. With accounts configured, a client
  // offering only method 0 is answered 0xff and dropped.
  const unsigned char wanted = auth ? 2 : 0;
  bool offered = false;
  for (unsigned char m : methods) offered = offered || m == wanted;
  const unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? wanted : 0xff)};
  if (!write_all(fd, choice, 2) || !offered) return;
  if (auth) {
    // Name and password each follow a one-byte length, so they are read in strict order and
    // neither can exceed 255 bytes.
    unsigned char ver = 0, ulen = 0, plen = 0;
    if (!read_exact(fd, &ver, 1) || !read_exact(fd, &ulen, 1)) return;
    std::string user(ulen, '\0');
    if (!read_exact(fd, user.data(), ulen) || !read_exact(fd, &plen, 1)) return;
    std::string pass(plen, '\0');
    if (!read_exact(fd, pass.data(), plen)) return;
    const bool ok = account_matches(in, user, pass);
    const unsigned char answer[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    if (!write_all(fd, answer, 2) || !ok) return;
  }
  std::array<unsigned char, 4> req{};
  // Command 1 is CONNECT and 3 is UDP ASSOCIATE; others are dropped without a reply.
  if (!read_exact(fd, req.data(), 4) || req[0] != 5 || (req[1] != 1 && req[1] != 3)) return;
  std::string host;
  if (req[3] == 1) {
    std::array<unsigned char, 4> a{};
    if (!read_exact(fd, a.data(), 4)) return;
    host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!read_exact(fd, &len, 1)) return;
    host.resize(len);
    if (!read_exact(fd, host.data(), len)) return;
  } else {
    // Code 8 is "address type not supported"; IPv6 requests (type 4) end here.
    socks_reply(fd, 8);
    return;
  }
  std::array<unsigned char, 2> port{};
  if (!read_exact(fd, port.data(), 2)) return;
  // The address and port were consumed above but are not used for an association; each asked
  // target goes through target_of instead.
  if (req[1] == 3) {
    if (in.refuse_udp) {
      socks_reply(fd, 7);
      return;
    }
    const test_support::UdpAssociation association{
        .target_of = [&targets](const std::string& asked) { return loopback_target(asked, targets); },
        .on_client_datagram = {},
        .unspecified_relay = in.unspecified_udp_relay};
    if (!test_support::serve_udp_association(fd, association)) socks_reply(fd, 1);
    return;
  }
  // Checked before the target is resolved, so a refusing inbound answers 5 even for targets that
  // would otherwise get 2.
  if (in.refuse_connect) {
    socks_reply(fd, 5);
    return;
  }
  // The port arrives high byte first: 0x01, 0xBB gives 256 + 187 = 443.
  const auto addr = loopback_target(host + ":" + std::to_string(port[0] << 8 | port[1]), targets);
  if (!addr) {
    socks_reply(fd, 2);  // not allowed by the rule set
    return;
  }
  const int upstream = connect_to(*addr);
  if (upstream < 0) {
    socks_reply(fd, 5);
    return;
  }
  socks_reply(fd, 0);
  relay(fd, upstream, kRelayIdleMs);
  ::close(upstream);
}

// Collects six bits per character and emits a byte whenever eight are available. For "dTpw", 'd'
// (29) and 'T' (19) make 12 bits, 1875; shifting right by 4 gives 117, 'u', and the whole decodes
// to "u:p". Decoding stops at the first character outside the alphabet, which includes '='
// padding.
std::string base64_decode(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const auto at = kAlphabet.find(c);
    if (at == std::string_view::npos) break;
    buffer = (buffer << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of a header in a request head; none when absent.
std::optional<std::string> header(std::string_view head, std::string_view name) {
  // The colon is part of the comparison, so a longer header name sharing this prefix does not
  // match. The search starts at the first line break, which skips the request line, and the first
  // match wins.
  const std::string wanted = lower(name) + ":";
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const auto end = head.find("\r\n", at + 2);
    const auto line = head.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      auto value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

// Reads up to the blank line; the head and what followed it.
std::optional<std::pair<std::string, std::string>> read_head(int fd) {
  std::string data;
  std::array<char, 4096> buffer{};
  while (data.size() < 65536) {
    // Searched before each recv, since one read may carry the head and more. The head keeps its
    // last line break but not the blank line: "GET / HTTP/1.1\r\n\r\nxy" splits into "GET /
    // HTTP/1.1\r\n" and "xy".
    if (const auto end = data.find("\r\n\r\n"); end != std::string::npos)
      return std::pair(data.substr(0, end + 2), data.substr(end + 4));
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

void serve_http(int fd, const Inbound& in, const TargetMap& targets) {
  auto got = read_head(fd);
  if (!got) return;
  auto& [head, rest] = *got;
  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!in.accounts.empty()) {
    const auto given = header(head, "Proxy-Authorization");
    bool ok = false;
    if (given && lower(given->substr(0, 6)) == "basic ") {
      const std::string pair = base64_decode(given->substr(6));
      // Splits at the first colon, so a password may itself contain colons.
      const auto colon = pair.find(':');
      ok = colon != std::string::npos && account_matches(in, pair.substr(0, colon), pair.substr(colon + 1));
    }
    if (!ok) {
      write_text(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }
  std::string authority = target;
  std::string request_rest;
  if (method != "CONNECT") {
    // Absolute form: "http://host[:port]/path".
    if (target.rfind("http://", 0) != 0) {
      write_text(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const auto slash = target.find('/', 7);
    authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
    if (authority.find(':') == std::string::npos) authority += ":80";
    // Rebuilds the request in origin form. The tail of the request line still starts with its
    // space, the headers follow unchanged, and the blank line that read_head removed is put back
    // before any body bytes already received.
    request_rest = method + " " + path + line.substr(sp2) + head.substr(line_end) + "\r\n" + rest;
  }
  if (in.refuse_connect) {
    write_text(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const auto addr = loopback_target(authority, targets);
  if (!addr) {
    write_text(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const int upstream = connect_to(*addr);
  if (upstream < 0) {
    write_text(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (method == "CONNECT") {
    // Bytes the client sent right behind its CONNECT head are already out of the socket, so they
    // must be written upstream before the relay starts or they would be lost.
    if (write_text(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        (rest.empty() || write_text(upstream, rest)))
      relay(fd, upstream, kRelayIdleMs);
  } else if (write_text(upstream, request_rest)) {
    relay(fd, upstream, kRelayIdleMs);
  }
  ::close(upstream);
}

std::string& stop_forwarding_file() {
  static std::string path;
  return path;
}

// The stop file is checked once as a connection starts, so relays already running continue after
// it appears.
void serve_connection(int fd, const Inbound& in, const TargetMap& targets) {
  // Set once before the inbounds open, read only after.
  if (const auto& stop = stop_forwarding_file(); !stop.empty() && std::filesystem::exists(stop)) return;
  switch (in.kind) {
    case InboundKind::socks:
      return serve_socks(fd, in, targets);
    case InboundKind::http:
      return serve_http(fd, in, targets);
    case InboundKind::mixed: {
      unsigned char first = 0;
      // Peeking leaves the byte queued, so the chosen handler still reads the request from its
      // start. 5 is the SOCKS version byte, which no HTTP method begins with.
      if (::recv(fd, &first, 1, MSG_PEEK) != 1) return;
      if (first == 5) return serve_socks(fd, in, targets);
      return serve_http(fd, in, targets);
    }
    case InboundKind::plain: {
      // Accepts and waits for the peer to close: the port is open, nothing more.
      char byte = 0;
      while (::recv(fd, &byte, 1, 0) > 0) {
      }
      return;
    }
  }
}

// The endpoint and how many of its answers went out.
struct StatsState {
  StatsEndpoint endpoint;
  // Atomic because connections on different threads take their answers from the same counter.
  std::atomic<std::size_t> answered{0};
};

void serve_stats_connection(int fd, StatsState& state) {
  const StatsEndpoint& e = state.endpoint;
  auto got = read_head(fd);
  if (!got) return;
  const std::string& head = got->first;
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  std::string status = "200 OK";
  std::string body;
  // A missing header compares unequal to the expected string and so gets 401. An absent or empty
  // secret turns the check off.
  if (e.secret && !e.secret->empty() && header(head, "Authorization") != "Bearer " + *e.secret) {
    status = "401 Unauthorized";
    body = R"({"message":"Unauthorized"})";
  } else if (path != e.path) {
    status = "404 Not Found";
    body = "{}";
  } else if (!e.bodies.empty()) {
    // With two bodies, successive answers use index 0, 1, 1, 1. Requests ending in 401 or 404 do
    // not advance the counter, and the emptiness test above keeps size() - 1 from wrapping.
    body = e.bodies[std::min(state.answered++, e.bodies.size() - 1)];
  }
  if (e.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(e.delay_ms));
  write_text(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

// Writes without a lock, so a call made while connections are being served would race with their
// reads.
void stop_forwarding_when_file(std::string path) { stop_forwarding_file() = std::move(path); }

bool serve_inbound(const Inbound& inbound, const TargetMap& targets) {
  const int fd = listen_on(inbound.port);
  if (fd < 0) return false;
  // One copy serves all connections and outlives the caller's arguments; handlers receive it as
  // const, so they need no lock.
  auto shared = std::make_shared<std::pair<Inbound, TargetMap>>(inbound, targets);
  accept_loop(fd, [shared](int c) { serve_connection(c, shared->first, shared->second); });
  return true;
}

// The port is already listening when this returns true, so a client may connect immediately.
bool serve_stats(const StatsEndpoint& endpoint) {
  const int fd = listen_on(endpoint.port);
  if (fd < 0) return false;
  auto shared = std::make_shared<StatsState>();
  // Filled before the accept thread starts; after that only the counter changes.
  shared->endpoint = endpoint;
  accept_loop(fd, [shared](int c) { serve_stats_connection(c, *shared); });
  return true;
}

}  // namespace fake_engine

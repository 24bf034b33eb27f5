#pragma once
// How the desktop program speaks HTTP: one client record (user agent, time-outs, proxy or none),
// requests on libcurl easy handles that block the calling thread (callers run them on the blocking
// pool), bodies read under a byte limit, and the clock offset learned from servers' Date headers.
// Failure texts are "network: " and curl's description of its error code: never the URL, which
// may carry a subscription key.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/guarded.hpp"
#include "platform/clock.hpp"

namespace net {

inline constexpr std::string_view kUserAgent = "Q58VPN/0.3.10 (Windows; Xray-core)";
inline constexpr int kMaxRedirects = 10;

// The running engine's local SOCKS inbound.
struct LocalProxy {
  std::optional<std::pair<std::string, std::string>> auth;  // user, password (hexadecimal texts)
  std::uint16_t socks_port = 0;
};

// A proxy for every request of a client, http and https targets alike.
struct Proxy {
  std::string url;  // as the client hands it to curl; may hold user and password
};

// What tests (and only tests) change: names that resolve to loopback and the certificate
// authority their own HTTPS server uses. A plain program leaves it empty.
struct ClientEnv {
  std::vector<std::string> resolve;     // curl's "host:port:address" entries
  std::vector<std::string> connect_to;  // curl's "host:port:connect-host:connect-port" entries
  std::optional<std::string> ca_file;
  std::shared_ptr<const platform::Clock> clock;  // none: the system clock
};

// One client record: built per use and dropped by its owner.
struct Client {
  std::string user_agent;              // empty: none sent
  std::optional<Proxy> proxy;          // none: no proxy at all, the environment's ignored too
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> request_timeout;  // the whole exchange, body included
  bool http1_only = false;
  bool fresh_connections = false;  // keep no idle connection
  ClientEnv env;
};

Client& set_user_agent(Client& client);

// "socks5h://127.0.0.1:<port>", with "<user>:<password>@" before the address under auth.
std::string socks_proxy_url(const LocalProxy& proxy);

// Schemes socks4, socks4a, socks5, socks5h, http and https; error: why the text was refused
// (never the text itself).
std::expected<Proxy, std::string> make_proxy(std::string_view url);
// As make_proxy; a text without a scheme is tried once more behind "http://".
std::expected<Proxy, std::string> proxy_from_url(std::string_view text);

// The probe client: user agent, HTTP/1.1 only, connect time-out min(t, 10 s), request
// time-out t; through the engine's inbound or with no proxy at all. Error: the refusal's text.
std::expected<Client, std::string> http_client(const std::optional<LocalProxy>& proxy, std::chrono::milliseconds t,
                                               ClientEnv env = {});
// Through the engine's inbound, every request on a fresh connection; none when refused.
std::optional<Client> proxied_client(std::chrono::milliseconds t, const LocalProxy& proxy, ClientEnv env = {});

struct Request {
  const Client* client = nullptr;
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An unparsable URL or header fails when the request is sent, not here.
Request start_request(const Client& client, std::string method, std::string url);
void set_header(Request& request, std::string name, std::string value);

struct Head {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::optional<std::uint64_t> content_length;

  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class Exchange;

// A response whose head has arrived; the body is pulled with next_chunk or read_body_limited.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const Head& head() const;
  // The next piece of the body; an empty text at its end; error: "network: …".
  std::expected<std::string, std::string> next_chunk();

 private:
  friend std::expected<Response, std::string> send(const Request&);
  explicit Response(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> exchange_;
};

// Sends the request and follows up to kMaxRedirects redirects itself; answers at the final head.
// Error: "network: …" (connection, TLS, proxy, time-out, unparsable URL, too many redirects).
std::expected<Response, std::string> send(const Request& request);

// The whole body; "too_large" when the announced length or the bytes so far exceed `limit`
// (exactly `limit` passes); "network: …" when reading fails.
std::expected<std::string, std::string> read_body_limited(Response& response, std::size_t limit);

// Milliseconds to the response head (at least 1), whatever its status; none when sending
// failed. The body is read and dropped.
std::optional<std::uint32_t> timed_request(const Client& client, const std::string& url, bool head);

// Local wall clock minus server clock, and when it was learnt on the monotonic clock.
struct ClockOffset {
  std::int64_t offset_ms = 0;
  std::int64_t measured_monotonic_ms = 0;
};

// The process-wide cell every response's Date header writes; the last writer wins.
guarded::Guarded<std::optional<ClockOffset>>& clock_offset_cell();

// The server's time from a Date header (RFC 1123, GMT) and an optional Age header, plus half a
// second for the truncated seconds; none when the date is unusable.
std::optional<std::int64_t> server_time_ms(std::string_view date, std::optional<std::string_view> age);

// Stores local minus server time when the head carries a usable Date header; else nothing.
void note_clock_offset(const Head& head, const platform::Clock& clock);

// The stored offset when it was learnt less than 1800 s ago; none otherwise or when poisoned.
std::optional<std::int64_t> recent_clock_offset(const platform::Clock& clock);

}  // namespace net

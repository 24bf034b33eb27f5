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
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/guarded.hpp"
#include "desktop/net/net_error.hpp"
#include "platform/base/clock.hpp"

namespace net {

inline constexpr std::string_view kUserAgent = "Q58VPN/" Q58_VERSION " (Windows; Xray-core)";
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
};

// What a redirect policy answers for one 3xx answer: follow it, hand it back as the response, or
// fail the request with "network: " and the text.
struct RedirectDecision {
  enum class Kind { follow, stop, fail };
  Kind kind = Kind::follow;
  std::string error;
  bool operator==(const RedirectDecision&) const = default;
};
RedirectDecision redirect_follow();
RedirectDecision redirect_stop();
RedirectDecision redirect_error(std::string message);

// Called for every 3xx answer that names a target, before the target is asked. `chain` holds
// the URLs requested so far, the starting one first; its length counts the 3xx answers,
// this one included.
using RedirectPolicy = std::function<RedirectDecision(std::string_view target, std::span<const std::string> chain)>;

// The subscription policy's host lists, fixed when the client is built.
struct RedirectHosts {
  // Hosts whose site a redirect may lead to besides the starting URL's (mirrors, fallback).
  std::vector<std::string> listed;
  // The subscription hosts every target must be on; the built-in ones unless a test sets its own.
  std::vector<std::string> subscription_hosts = builtin_subscription_hosts();

  static std::vector<std::string> builtin_subscription_hosts();
};

// At most 5 redirects; every target an https subscription URL without a port, in the starting
// URL's registrable domain or a listed host's. Fails with "too many redirects" or "redirect
// blocked".
RedirectDecision redirect_policy(const RedirectHosts& hosts, std::string_view target,
                                 std::span<const std::string> chain);
// The policy as a client takes it, sharing the host lists.
RedirectPolicy subscription_redirects(std::shared_ptr<const RedirectHosts> hosts);

// Connections that outlive their request: requests of clients holding the same pool send over
// an idle connection to the same place (kept alive) instead of opening a new one. Its
// connections close when the last holder drops it. Use it from one thread at a time.
class ConnectionPool;
// None when curl cannot make one.
std::shared_ptr<ConnectionPool> make_connection_pool();

enum class TlsChoice { automatic, tls12, tls13 };  // tls12: 1.2 only; tls13: 1.3 or later
// http1: HTTP/1.1 only (ALPN offers http/1.1 alone); http2: HTTP/2 spoken at once, without
// negotiating; automatic: HTTP/2 when the server offers it, else HTTP/1.1.
enum class HttpChoice { automatic, http1, http2 };

// A name dialled only at these addresses (IPv4 or IPv6 texts, no brackets) on this port, never
// resolved: curl's resolve list "host:port:a,b".
struct PinnedHost {
  std::string host;
  std::uint16_t port = 443;
  std::vector<std::string> addresses;
  bool operator==(const PinnedHost&) const = default;
};

// One client record: built per use and dropped by its owner.
struct Client {
  std::string user_agent;              // empty: none sent
  std::optional<Proxy> proxy;          // none: no proxy at all, the environment's ignored too
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> request_timeout;  // the whole exchange, body included
  bool http1_only = false;         // as HttpChoice::http1
  bool fresh_connections = false;  // keep no idle connection
  // None: no connection outlives its request.
  std::shared_ptr<ConnectionPool> connections;
  TlsChoice tls = TlsChoice::automatic;
  HttpChoice http = HttpChoice::automatic;
  // None: redirects are followed up to kMaxRedirects.
  RedirectPolicy redirect_policy;
  std::vector<PinnedHost> pinned;
  // A connection to 0.0.0.0 or :: fails (as on Windows) instead of reaching this machine.
  bool refuse_unspecified = false;
  // Cancellation: once a stop is requested (std::stop_source::request_stop, from any thread),
  // the transfer in flight is aborted within about 100 ms and send / next_chunk answer
  // "network: cancelled". A request started after the stop fails the same way at once.
  std::stop_token cancel;
  ClientEnv env;
};

Client& set_user_agent(Client& client);

// "socks5h://127.0.0.1:<port>", with "<user>:<password>@" before the address under auth.
std::string socks_proxy_url(const LocalProxy& proxy);

// Schemes socks4, socks4a, socks5, socks5h, http and https; error: why the text was refused
// (never the text itself).
std::expected<Proxy, NetError> make_proxy(std::string_view url);
// As make_proxy; a text without a scheme is tried once more behind "http://".
std::expected<Proxy, NetError> proxy_from_url(std::string_view text);

// The probe client: user agent, HTTP/1.1 only, connect time-out min(t, 10 s), request
// time-out t; through the engine's inbound or with no proxy at all. Error: the refusal's text.
std::expected<Client, NetError> http_client(const std::optional<LocalProxy>& proxy, std::chrono::milliseconds t,
                                            ClientEnv env = {});
// A client through the proxy named by a URL text (proxy_from_url), or with no proxy at all;
// error: the refusal of the proxy text.
std::expected<Client, NetError> url_proxy_client(const std::optional<std::string>& proxy_url,
                                                 std::chrono::milliseconds connect_timeout,
                                                 std::chrono::milliseconds request_timeout, ClientEnv env = {});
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
  std::string url;  // the URL this head answered: the last of the redirect chain
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::optional<std::uint64_t> content_length;

  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Reads one line of a response head as curl hands it over (a status line, a header line, or the
// blank line that ends a head) into `head`. A status line starts the head afresh, keeping its URL.
// True when the line ended a final head (status 200 or more), whose content length is then read;
// an interim head (100 Continue) is followed by the real one.
bool read_head_line(Head& head, std::string_view line);

class Exchange;

// A response whose head has arrived; the body is pulled with next_chunk or read_body_limited.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const Head& head() const;
  // The next piece of the body; an empty text at its end; error: "network: …".
  std::expected<std::string, NetError> next_chunk();

 private:
  friend std::expected<Response, NetError> send(const Request&);
  explicit Response(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> exchange_;
};

// How a failed send ended, as far as its callers tell failures apart (by curl's code).
enum class TransferKind {
  other,
  timeout,     // the client's own time limit ran out
  cut_reply,   // the server closed without an answer, or in the middle of one
  resolve,     // the host name (or the proxy's) did not resolve
};
TransferKind transfer_kind(const NetError& error);

// Sends the request and follows redirects itself (under the client's policy, else up to
// kMaxRedirects); answers at the final head. Error: "network: …" (connection, TLS, proxy,
// time-out, unparsable URL, too many redirects, the policy's refusal, cancellation).
std::expected<Response, NetError> send(const Request& request);

// The whole body; "too_large" when the announced length or the bytes so far exceed `limit`
// (exactly `limit` passes); "network: …" when reading fails.
std::expected<std::string, NetError> read_body_limited(Response& response, std::size_t limit);

// Local wall clock minus server clock, and when it was learnt on the monotonic clock.
struct ClockOffset {
  std::int64_t offset_ms = 0;
  std::int64_t measured_monotonic_ms = 0;
};

// The servers' clock as the Date headers of responses show it, against one clock of ours. The
// program keeps one for its run (its wiring builds it): the requests that read a Date header note
// into it and the engine's error hints read it; the last writer wins.
class ClockOffsets {
 public:
  explicit ClockOffsets(std::shared_ptr<const platform::Clock> clock);

  // The clock offsets are measured on.
  const platform::Clock& clock() const { return *clock_; }
  // Stores local minus server time when the head carries a usable Date header; else nothing.
  void note(const Head& head);
  // The stored offset when it was learnt less than 1800 s ago; none otherwise or when poisoned.
  std::optional<std::int64_t> recent();
  // The cell itself: tests set an offset or poison it.
  guarded::Guarded<std::optional<ClockOffset>>& cell() { return cell_; }

 private:
  std::shared_ptr<const platform::Clock> clock_;
  guarded::Guarded<std::optional<ClockOffset>> cell_;
};

// Milliseconds to the response head (at least 1), whatever its status; none when sending
// failed. The head's date goes to `offsets`; the body is read and dropped.
std::optional<std::uint32_t> timed_request(const Client& client, const std::string& url, bool head,
                                           ClockOffsets& offsets);

// The server's time from a Date header (RFC 1123, GMT) and an optional Age header, plus half a
// second for the truncated seconds; none when the date is unusable.
std::optional<std::int64_t> server_time_ms(std::string_view date, std::optional<std::string_view> age);

}  // namespace net

namespace net {

// The site check's policy: two redirects are followed, the third 3xx answer is the response.
net::RedirectDecision redirect_limit(std::span<const std::string> chain);

}  // namespace net

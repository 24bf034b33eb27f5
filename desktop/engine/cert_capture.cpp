/*
 * Fetches TLS servers' certificates and pins their digests at connect time. verify_pin selects the
 * targets of a node that have neither a pin nor a running back-off, has its CaptureFn fetch them
 * and records the results under the pin-file lock. capture_certificate runs one capture_one task
 * per target; each finds an address and hands a blocking handshake to the runtime's pool. There
 * fetch_certificate calls handshake_once with validation and, if that fails, without. A stop token
 * passes down to the sockets, so a capture that ends early also ends its blocking work.
 */
#include "desktop/engine/cert_capture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "desktop/net/destinations.hpp"
#include "desktop/net/net_sockets.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/runtime/linked_stop.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/storage/store.hpp"

namespace engine {

namespace asio = boost::asio;

namespace {

struct SslFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, SslFree>;

// Shuts the socket down when `stop` is requested: a connect or a read blocked on it returns at
// once and the peer sees the connection end.
struct ShutDownOnStop {
  int fd;
  void operator()() const noexcept { ::shutdown(fd, SHUT_RDWR); }
};

// A connected TCP socket with read and write time-outs, or none; none once `stop` is requested.
std::optional<net::Socket> connect_within(const ip::SocketAddress& to, std::chrono::milliseconds timeout,
                                          const std::stop_token& stop) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (to.address.v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(to.port);
    std::memcpy(&a->sin6_addr, to.address.bytes.data(), 16);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(to.port);
    std::memcpy(&a->sin_addr, to.address.bytes.data(), 4);
    length = sizeof *a;
  }
  // Non-blocking at first, so that poll can bound the connect by `timeout`; a blocking connect
  // would follow the kernel's own limit.
  net::Socket socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return std::nullopt;
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    {
      // Lives just around the poll. Its destructor waits for a callback under way on another
      // thread, so the descriptor cannot be closed beneath shutdown.
      const std::stop_callback shut_down(stop, ShutDownOnStop{socket.fd()});
      pollfd p{socket.fd(), POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    }
    // shutdown wakes poll as well, so a ready socket does not yet mean a connected one.
    if (stop.stop_requested()) return std::nullopt;
    // A failed connect also makes the socket ready; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return std::nullopt;
  }
  // Back to blocking mode: SSL_connect then waits inside its reads and writes, which the two
  // time-outs below bound one by one, not the handshake as a whole.
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500 * 1000 = 500000 µs,
  // 3000 gives 3 s and 0.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::nullopt;
  return socket;
}

std::optional<std::vector<std::uint8_t>> handshake_once(const ip::SocketAddress& to, const std::string& server_name,
                                                        std::chrono::milliseconds timeout,
                                                        const std::optional<std::string>& ca_file, bool validate,
                                                        const std::stop_token& stop) {
  // Keeps a stop that came during the first attempt from opening a second connection.
  if (stop.stop_requested()) return std::nullopt;
  auto socket = connect_within(to, timeout, stop);
  if (!socket) return std::nullopt;
  // Declared after the socket, so the descriptor outlives the callback.
  const std::stop_callback shut_down(stop, ShutDownOnStop{socket->fd()});
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::nullopt;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (validate) {
    const bool roots = ca_file ? SSL_CTX_load_verify_locations(ctx.get(), ca_file->c_str(), nullptr) == 1
                               : SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
    if (!roots) return std::nullopt;
    // With SSL_VERIFY_PEER a failed chain or name check fails SSL_connect; without it a client's
    // default mode lets the handshake finish with whatever certificate came.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  // SSL_set_fd does not take over the descriptor; `socket` still closes it, after the SSL objects,
  // declared later, are freed.
  Owned<SSL> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket->fd()) != 1) return std::nullopt;
  const bool literal = ip::is_literal(server_name);
  // A literal is no host name for SNI; it is checked against the certificate's IP entries.
  if (!literal) SSL_set_tlsext_host_name(ssl.get(), server_name.c_str());
  if (validate) {
    // Chain validation alone would accept a valid certificate issued to another host; this ties it
    // to server_name.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    const bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) == 1
                               : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0) == 1;
    if (!named) return std::nullopt;
  }
  if (SSL_connect(ssl.get()) != 1) return std::nullopt;
  // get1 hands over a reference of its own, so the certificate is owned and freed here.
  Owned<X509> peer(SSL_get1_peer_certificate(ssl.get()));
  if (!peer) return std::nullopt;
  // The first call just measures the DER form; the second writes it and moves `out` past the end,
  // which is why a separate pointer is passed.
  const int size = i2d_X509(peer.get(), nullptr);
  if (size <= 0) return std::nullopt;
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (i2d_X509(peer.get(), &out) != size) return std::nullopt;
  SSL_shutdown(ssl.get());
  return der;
}

// Requests a stop when it goes, however the awaiting task ends.
struct StopOnExit {
  std::stop_source source;
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { source.request_stop(); }
};

// The sleep of the time limits; it holds the net it sleeps through.
runtime::Sleep sleep_of(const CaptureEnv& env) {
  return [net = env.net](std::chrono::milliseconds delay) { return net->sleep(delay); };
}

class SystemCaptureNet final : public CaptureNet {
 public:
  SystemCaptureNet(runtime::Runtime& rt, net::DnsEnv door) : rt_(rt), door_(std::move(door)) {}

  net::DnsLookup lookup() override {
    net::DnsEnv dns_env = door_;
    dns_env.blocking = rt_.blocking_executor();
    return net::dns_lookup(std::move(dns_env));
  }
  std::shared_ptr<const net::SystemResolver> system_resolver() override { return resolver_; }
  CapturedCertificate handshake(const ip::SocketAddress& to, const certpin::PinTarget& target,
                                std::stop_token stop) override {
    const auto dialled = net::dial_address(door_.destinations, to);
    if (!dialled) return {};
    return fetch_certificate(*dialled, target.serverName, kHandshakeTimeout, door_.http.ca_file, stop);
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds delay) override {
    auto waiting = runtime::timer_sleep(delay);
    co_await std::move(waiting);
  }

 private:
  runtime::Runtime& rt_;
  net::DnsEnv door_;
  std::shared_ptr<const net::SystemResolver> resolver_ = net::getaddrinfo_resolver();
};

}  // namespace

std::shared_ptr<CaptureNet> system_capture_net(runtime::Runtime& rt, net::DnsEnv door) {
  return std::make_shared<SystemCaptureNet>(rt, std::move(door));
}

CapturedCertificate fetch_certificate(const ip::SocketAddress& to, const std::string& server_name,
                                      std::chrono::milliseconds timeout, const std::optional<std::string>& ca_file,
                                      std::stop_token stop) {
  // Validation decides just the flag: a self-signed server fails the first attempt, passes the
  // second and comes back with its bytes and validated = false.
  if (auto der = handshake_once(to, server_name, timeout, ca_file, true, stop)) return {std::move(der), true};
  if (auto der = handshake_once(to, server_name, timeout, ca_file, false, stop)) return {std::move(der), false};
  return {};
}

asio::awaitable<CapturedCertificate> capture_one(CaptureEnv env, certpin::PinTarget target, dns::DnsServer resolver) {
  const auto sleep = sleep_of(env);
  std::optional<ip::SocketAddress> to;
  if (const auto literal = ip::parse_address(target.address)) {
    to = ip::SocketAddress{*literal, target.port};
  } else {
    {
      const net::DnsLookup by_dns = env.net->lookup();
      auto lookup = by_dns(resolver, target.address, false, kResolveTimeout);
      auto limited = runtime::within(kResolveTimeout, sleep, std::move(lookup));
      const std::optional<std::vector<ip::Address>> found = co_await std::move(limited);
      // Both an expired limit and an answer without addresses leave `to` empty, which leads to the
      // system resolver.
      if (found && !found->empty()) to = ip::SocketAddress{found->front(), target.port};
    }
    if (!to) {
      const net::SystemResolveEnv system{env.rt, env.net->system_resolver(), sleep};
      auto lookup = net::system_addresses(system, target.address, target.port, kResolveTimeout);
      const auto found = co_await std::move(lookup);
      if (!found.empty()) to = found.front();
    }
  }
  if (!to || env.rt == nullptr) co_return CapturedCertificate{};

  // The handshake stops once this capture ends, at its limit or cancelled, and with the program.
  const StopOnExit handshake_stop;
  // The job owns copies of all it uses, since it can outlast this coroutine's frame. Its copied
  // stop_source shares state with handshake_stop, so the destructor here still reaches it.
  auto job = runtime::run_blocking(
      *env.rt, [net = env.net, address = *to, target, stop = handshake_stop.source, exit = env.rt->exit_token()] {
        const runtime::LinkedStop either(stop.get_token(), exit);
        return net->handshake(address, target, either.token());
      });
  // One limit spans the wait for a pool thread and both handshake attempts: if the validated one
  // fails after 400 ms, the other has at most 2600 ms left.
  auto limited = runtime::within(kHandshakeTimeout, sleep, std::move(job));
  auto done = co_await std::move(limited);
  // The outer value is missing when the limit passed, the inner one when the job threw.
  if (!done || !*done) co_return CapturedCertificate{};
  co_return std::move(**done);
}

namespace {

// Shared by the capture tasks and the waiting coroutine: the mutex guards results and remaining,
// and done is completed by the task that brings remaining to 0.
struct Gathered {
  std::mutex mutex;
  std::vector<CapturedCertificate> results;
  std::size_t remaining = 0;
  std::shared_ptr<runtime::Rendezvous<bool>> done = std::make_shared<runtime::Rendezvous<bool>>();
};

}  // namespace

asio::awaitable<std::vector<CapturedCertificate>> capture_certificate(CaptureEnv env,
                                                                      std::vector<certpin::PinTarget> targets,
                                                                      dns::DnsServer direct_dns) {
  // With no task, nothing would complete `done` and the wait would not end.
  if (targets.empty()) co_return std::vector<CapturedCertificate>{};
  const dns::DnsServer resolver = dns::direct_doh_server(direct_dns);
  auto gathered = std::make_shared<Gathered>();
  gathered->results.resize(targets.size());
  // Set in full before the first task starts, so an early finisher cannot reach 0 while others are
  // still to be spawned.
  gathered->remaining = targets.size();
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Each task holds Gathered through the shared pointer, so it stays valid even when the caller
    // stops waiting.
    asio::co_spawn(
        ex,
        [gathered, env, target = targets[i], resolver, i]() -> asio::awaitable<void> {
          CapturedCertificate result;
          try {
            auto one = capture_one(env, target, resolver);
            result = co_await std::move(one);
          } catch (...) {
            // Counts as not captured.
          }
          bool last = false;
          {
            std::lock_guard lock(gathered->mutex);
            gathered->results[i] = std::move(result);
            // Counted after an exception too; a task that skipped this would leave the caller
            // waiting.
            last = --gathered->remaining == 0;
          }
          if (last) gathered->done->complete(true);
        },
        asio::detached);
  }
  auto finished = gathered->done->wait();
  co_await std::move(finished);
  std::lock_guard lock(gathered->mutex);
  co_return std::move(gathered->results);
}

std::optional<storage::Pin> insert_pin(storage::PinFile& pins, const std::string& key, storage::Pin pin) {
  std::optional<storage::Pin> previous;
  if (auto it = pins.find(key); it != pins.end())
    previous = std::exchange(it->second, std::move(pin));
  else
    pins.emplace(key, std::move(pin));
  return previous;
}

void drop_pin_map(storage::PinFile& pins) { storage::PinFile().swap(pins); }

void drop_capture_results(std::vector<CapturedCertificate>& results) {
  std::vector<CapturedCertificate>().swap(results);
}

asio::awaitable<std::vector<std::string>> verify_pin(state::AppState& state, storage::Store& store, CaptureFn capture,
                                                     Node node, dns::DnsServer direct_dns) {
  const platform::Clock& clock = *state.runtime->clock;
  std::vector<certpin::PinTarget> pending;
  {
    const auto pinned = state.cert_pins.read();
    auto backoff = state.pin_backoff.lock();
    const std::int64_t now = clock.monotonic_ms();
    // Entries whose time has come go first, so what remains in the map is still backing off.
    std::erase_if(*backoff, [now](const auto& entry) { return entry.second <= now; });
    for (auto& target : certpin::collect_pin_targets(node))
      if (!pinned->contains(target.key) && !backoff->contains(target.key)) pending.push_back(std::move(target));
  }
  if (pending.empty()) co_return std::vector<std::string>{};

  auto capturing = capture(pending, direct_dns);
  std::vector<CapturedCertificate> captured = co_await std::move(capturing);
  // A CaptureFn may answer a list of another length; padding or cutting it keeps index i valid for
  // both lists.
  captured.resize(pending.size());
  {
    // Monotonic time again, read after the capture. With a certificate at 1,000,000 the target
    // waits until 2,800,000, with none until 1,120,000.
    auto backoff = state.pin_backoff.lock();
    const std::int64_t now = clock.monotonic_ms();
    for (std::size_t i = 0; i < pending.size(); ++i)
      (*backoff)[pending[i].key] = now + (captured[i].der ? kBackoffAfterCertificateMs : kBackoffAfterNothingMs);
  }

  std::vector<std::string> named;
  {
    // The file is read, extended and saved under one lock, so two runs of this function cannot
    // overwrite each other's pins.
    auto turn = state.pin_file.lock();
    storage::PinFile pins = storage::load_pins(store, state.data_dir);
    const std::uint64_t at = state::now_ms(clock);
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // Skips a key pinned since the selection, or a second pending target with the same key: the
      // first certificate wins.
      if (!captured[i].der || pins.contains(pending[i].key)) continue;
      const auto& der = *captured[i].der;
      insert_pin(pins, pending[i].key,
                 storage::Pin{.cert = certpin::cert_sha256(der), .key = certpin::spki_sha256(der), .at = at});
      named.push_back(pending[i].serverName);
    }
    // Without a new pin neither the file nor the published map is touched.
    if (!named.empty()) {
      if (auto saved = save_pins(store, state.data_dir / "cert-pins.json", pins); !saved)
        state::log_app_line(*state.runtime, "cert-pins.json: " + saved.error().message);
      *state.cert_pins.write() = clone_pin_map(pins);
    }
    drop_pin_map(pins);
  }
  drop_capture_results(captured);
  co_return named;
}

}  // namespace engine

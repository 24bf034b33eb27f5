#pragma once
// Trust on first use for TLS servers the engine would accept with any certificate: the server's
// certificate is fetched once by the program itself and pinned, so the engine refuses any other
// afterwards. Pins are written for validly certified servers too: the engine keeps
// allowInsecure for them, so without a pin a later impostor would pass.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/ip.hpp"
#include "core/engines/common/certpin.hpp"
#include "core/model/node.hpp"
#include "core/routing/dns.hpp"
#include "desktop/net/dns_exchange.hpp"
#include "desktop/net/host_resolve.hpp"
#include "desktop/net/system_resolver.hpp"
#include "desktop/runtime/time_limit.hpp"
#include "desktop/storage/cert_pins.hpp"

namespace runtime {
class Runtime;
}
namespace state {
struct AppState;
}
namespace storage {
class Store;
}

namespace engine {

inline constexpr auto kResolveTimeout = std::chrono::milliseconds(1500);
inline constexpr auto kHandshakeTimeout = std::chrono::milliseconds(3000);
// A target is not captured again this long after a capture that gave a certificate, or gave none.
inline constexpr std::int64_t kBackoffAfterCertificateMs = 1'800'000;
inline constexpr std::int64_t kBackoffAfterNothingMs = 120'000;

struct CapturedCertificate {
  std::optional<std::vector<std::uint8_t>> der;  // the leaf certificate; none when not captured
  bool validated = false;                        // the handshake passed full validation
  bool operator==(const CapturedCertificate&) const = default;
};

// Blocking. Connects within `timeout` (read and write time-outs the same), shakes hands with SNI
// and full validation (the system's roots, or `ca_file` alone when given) and, when that fails,
// once more on a new connection without validation. No bytes when both fail. A stop request
// closes the connection under way and starts no other.
CapturedCertificate fetch_certificate(const ip::SocketAddress& to, const std::string& server_name,
                                      std::chrono::milliseconds timeout, const std::optional<std::string>& ca_file,
                                      std::stop_token stop = {});

// What a capture reaches the network through.
class CaptureNet {
 public:
  virtual ~CaptureNet() = default;
  // The lookup of a target's A records through the direct server's resolver.
  virtual net::DnsLookup lookup() = 0;
  // The operating system's resolver; the capture takes its first address.
  virtual std::shared_ptr<const net::SystemResolver> system_resolver() = 0;
  // Blocking: the target's certificate as fetched from `to`; ends soon after `stop` is requested.
  virtual CapturedCertificate handshake(const ip::SocketAddress& to, const certpin::PinTarget& target,
                                        std::stop_token stop) = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay) = 0;
};
// The program's: DNS over HTTPS on `rt`'s blocking pool, getaddrinfo, fetch_certificate with
// kHandshakeTimeout and the system's roots, a steady timer. `door`: tests send the lookups and
// the handshakes to their loopback servers and trust their authority; the program passes none.
std::shared_ptr<CaptureNet> system_capture_net(runtime::Runtime& rt, net::DnsEnv door = {});

// What a capture works with. Copied into every capture task.
struct CaptureEnv {
  runtime::Runtime* rt = nullptr;   // its blocking pool runs the resolver and the handshakes
  std::shared_ptr<CaptureNet> net;  // always set
};

// One target: an IP literal as it is, else A records through `resolver`, else the system
// resolver, 1.5 s each; then the handshake on the blocking pool, awaited at most 3 s and stopped
// when the capture ends.
boost::asio::awaitable<CapturedCertificate> capture_one(CaptureEnv env, certpin::PinTarget target,
                                                        dns::DnsServer resolver);

// All targets at once through the DNS-over-HTTPS twin of the direct server; one result per
// target, in their order.
boost::asio::awaitable<std::vector<CapturedCertificate>> capture_certificate(CaptureEnv env,
                                                                             std::vector<certpin::PinTarget> targets,
                                                                             dns::DnsServer direct_dns);

// Inserts or replaces the pin under `key`; the one it replaced, if any.
std::optional<storage::Pin> insert_pin(storage::PinFile& pins, const std::string& key, storage::Pin pin);
// Release a pin map and a capture result list, keeping nothing of them.
void drop_pin_map(storage::PinFile& pins);
void drop_capture_results(std::vector<CapturedCertificate>& results);

// Pin key to the monotonic millisecond before which that target is not captured again.
using PinBackoff = std::map<std::string, std::int64_t>;

using CaptureFn = std::function<boost::asio::awaitable<std::vector<CapturedCertificate>>(
    std::vector<certpin::PinTarget>, dns::DnsServer)>;

// At connect time: captures every target of the node that has no pin and is not backing off,
// pins each captured certificate in cert-pins.json (under the pin-file turn; a target the file
// already pins keeps its pin), saves, publishes the digests and answers the server names pinned
// now. A failed save is logged and the pins are published all the same.
boost::asio::awaitable<std::vector<std::string>> verify_pin(state::AppState& state, storage::Store& store,
                                                            CaptureFn capture, Node node, dns::DnsServer direct_dns);

}  // namespace engine

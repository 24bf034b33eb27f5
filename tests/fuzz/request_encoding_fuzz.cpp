// Whatever records the desktop program holds, the start requests it writes read back through the
// service's reader as the same records: texts of any bytes (made valid UTF-8, as the program's
// texts always are), ports and widths at their edges, floats of any bit pattern, nested values.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/text.hpp"
#include "core/pipe/protocol.hpp"
#include "desktop/service_client/service_requests.hpp"

namespace {

// Draws at most 24 bytes and repairs them afterwards, so any byte sequence can be tried while the
// record still holds text that JSON can carry. Once the input has run out the draw is empty.
std::string some_text(FuzzedDataProvider& in) { return text::to_valid_utf8(in.ConsumeRandomLengthString(24)); }

std::vector<std::string> texts(FuzzedDataProvider& in) {
  std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (std::string& t : out) t = some_text(in);
  return out;
}

// The caller's argument is evaluated before the body runs, so the input for the value is used up
// even when the flag then drops it.
template <class T>
std::optional<T> maybe(FuzzedDataProvider& in, T value) {
  return in.ConsumeBool() ? std::optional<T>(std::move(value)) : std::nullopt;
}

// A JSON value of a few levels; numbers only finite (JSON has no others).
json::Value value(FuzzedDataProvider& in, int depth) {
  // At depth 0 the range stops at 5, which leaves only scalars, so the recursion ends. A start
  // depth of 2 gives at most two containers inside each other. With the input used up the draw
  // gives its minimum, 0, and so null.
  switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 7 : 5)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: return in.ConsumeIntegral<std::uint64_t>();
    case 4: {
      const double d = in.ConsumeFloatingPoint<double>();
      return std::isfinite(d) ? json::Value(d) : json::Value(0.5);
    }
    case 5: return some_text(in);
    case 6: {
      json::Value array = json::Value::array();
      for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) array.push_back(value(in, depth - 1));
      return array;
    }
    default: {
      json::Value object = json::Value::object();
      // The right side of an assignment is evaluated first, so the value is drawn before its key.
      // A repeated key overwrites the earlier member, so the object may end up with fewer members
      // than the count drawn.
      for (int i = in.ConsumeIntegralInRange<int>(0, 3); i > 0; --i) object[some_text(in)] = value(in, depth - 1);
      return object;
    }
  }
}

std::vector<json::Value> values(FuzzedDataProvider& in) {
  std::vector<json::Value> out(in.ConsumeIntegralInRange<std::size_t>(0, 2));
  for (json::Value& v : out) v = value(in, 2);
  return out;
}

// Braced initialisers are evaluated left to right, so the same input gives the same pair under
// every compiler; plain call arguments would not promise that.
options::LocalAuth auth(FuzzedDataProvider& in) { return {some_text(in), some_text(in)}; }

// The cast is unchecked and `last` is inclusive, so each call has to pass the highest value its
// enum may take here. An enumerator added past that number is not drawn until the call is changed.
template <class E>
E pick(FuzzedDataProvider& in, int last) {
  return static_cast<E>(in.ConsumeIntegralInRange<int>(0, last));
}

options::TunOptions tun_options(FuzzedDataProvider& in) {
  options::TunOptions t;
  // The full 16-bit range is drawn, 0 and 65535 included, because the request has to carry the
  // number unchanged whether or not it makes a usable port.
  t.socksPort = in.ConsumeIntegral<std::uint16_t>();
  t.dnsPort = in.ConsumeIntegral<std::uint16_t>();
  t.interfaceName = some_text(in);
  t.mtu = in.ConsumeIntegral<std::uint32_t>();
  t.split = pick<options::SplitMode>(in, 2);
  t.apps = texts(in);
  t.corePaths = texts(in);
  t.bypassIps = texts(in);
  t.ipMode = pick<options::IpMode>(in, 2);
  t.logLevel = some_text(in);
  t.socksAuth = maybe(in, auth(in));
  t.proxyCidrs = texts(in);
  t.clashApi = maybe(in, options::ClashApi{in.ConsumeIntegral<std::uint16_t>(), some_text(in)});
  t.gamesPort = maybe(in, in.ConsumeIntegral<std::uint16_t>());
  t.ipv6 = in.ConsumeBool();
  t.directDns = maybe(in, some_text(in));
  t.directDnsNames = maybe(in, some_text(in));
  return t;
}

options::SingboxOptions singbox_options(FuzzedDataProvider& in) {
  options::SingboxOptions s;
  s.listen = some_text(in);
  s.socksPort = in.ConsumeIntegral<std::uint16_t>();
  s.httpPort = in.ConsumeIntegral<std::uint16_t>();
  s.probePort = in.ConsumeIntegral<std::uint16_t>();
  // The flag is drawn before the part, so an absent part uses no further input, unlike the
  // optionals made with maybe().
  if (in.ConsumeBool()) {
    s.tun = options::TunPart{.interfaceName = some_text(in),
                             .mtu = in.ConsumeIntegral<std::uint32_t>(),
                             .split = pick<options::SplitMode>(in, 2),
                             .apps = texts(in),
                             .corePaths = texts(in),
                             .bypassIps = texts(in),
                             .games = in.ConsumeBool(),
                             .ipv6 = in.ConsumeBool()};
  }
  // Filled by position: the mode, a flag, two lists and a flag. Reordering the members of the
  // record would change what each draw sets.
  s.route = {pick<options::RoutingMode>(in, 5), in.ConsumeBool(), texts(in), texts(in), in.ConsumeBool()};
  s.remoteDns = some_text(in);
  s.directDns = some_text(in);
  s.ipMode = pick<options::IpMode>(in, 2);
  s.clashApiPort = in.ConsumeIntegral<std::uint16_t>();
  s.clashSecret = some_text(in);
  s.rulesDir = some_text(in);
  s.logLevel = some_text(in);
  s.inboundAuth = maybe(in, auth(in));
  s.probeAuth = maybe(in, auth(in));
  if (in.ConsumeBool()) s.fragment = options::FragmentRule{texts(in), some_text(in), some_text(in), some_text(in)};
  return s;
}

Node node(FuzzedDataProvider& in) {
  Node n;
  n.id = some_text(in);
  n.name = some_text(in);
  n.country = maybe(in, some_text(in));
  n.protocol = some_text(in);
  n.transport = some_text(in);
  n.security = some_text(in);
  n.address = some_text(in);
  n.port = in.ConsumeIntegral<std::uint16_t>();
  n.outbound = value(in, 3);
  n.extraOutbounds = values(in);
  if (in.ConsumeBool()) {
    Balancer b;
    b.outbounds = values(in);
    b.selector = texts(in);
    b.strategy = maybe(in, value(in, 1));
    b.fallbackTag = maybe(in, some_text(in));
    b.observatory = maybe(in, value(in, 1));
    b.burstObservatory = maybe(in, value(in, 1));
    n.balancer = std::move(b);
  }
  if (in.ConsumeBool()) {
    // Any bit pattern, infinities and NaN included.
    const std::uint32_t bits = in.ConsumeIntegral<std::uint32_t>();
    // Copying the bytes is the defined way to read the integer's bits as a float; a pointer cast
    // would break the aliasing rules.
    float m;
    std::memcpy(&m, &bits, sizeof m);
    n.multiplier = m;
  }
  if (in.ConsumeBool()) {
    auto p = std::make_shared<PanelConfig>();
    p->outbounds = values(in);
    p->routing = value(in, 2);
    p->dns = maybe(in, value(in, 1));
    p->observatory = maybe(in, value(in, 1));
    p->burstObservatory = maybe(in, value(in, 1));
    p->sniffing = maybe(in, value(in, 1));
    p->inboundTags = texts(in);
    for (int i = in.ConsumeIntegralInRange<int>(0, 2); i > 0; --i)
      p->inbounds.push_back({some_text(in), pick<InboundKind>(in, 2)});
    p->target = {pick<PanelTargetKind>(in, 1), some_text(in)};
    n.panel = std::move(p);
  }
  n.section = maybe(in, some_text(in));
  n.description = maybe(in, some_text(in));
  n.local = in.ConsumeBool();
  return n;
}

// Sends a request through the text form used on the pipe and returns what the service's parser
// makes of it. A request that does not parse aborts here, so callers only compare records.
protocol::Request read_back(const json::Value& request) {
  const std::string line = protocol::request_line(request);
  // The first line feed must also be the last byte. Requests are split at line feeds, so one
  // inside a text has to be written escaped, or the reader would see two broken requests.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  auto read = protocol::parse_request(protocol::line_text(line));
  if (!read) std::abort();
  // The move is spelled out because *read refers into a local object, which a return statement
  // would otherwise copy.
  return std::move(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every record comes from this one provider in a fixed order. Adding, removing or reordering a
  // draw changes what saved inputs decode to.
  FuzzedDataProvider in(data, size);
  const std::string client = some_text(in);
  if (in.ConsumeBool()) {
    const options::TunOptions t = tun_options(in);
    const protocol::Request read = read_back(service_client::start_tun_request(t, client));
    // The pointer refers into `read`, which therefore has to be a named local that outlives the
    // checks. It is null when another command came back, and the null test comes first in the
    // condition below.
    const auto* start = std::get_if<protocol::StartTun>(&read);
    if (!start || start->options != t || start->clientExe != client) std::abort();
    return 0;
  }
  Node n = node(in);
  const options::SingboxOptions s = singbox_options(in);
  // The node is sent with its multiplier as drawn, so the writer meets infinities and NaN too; the
  // local copy is adjusted only afterwards, for the comparison.
  const protocol::Request read = read_back(service_client::start_full_request(n, s, client));
  const auto* start = std::get_if<protocol::StartFull>(&read);
  if (!start || start->options != s || start->clientExe != client) std::abort();
  // A multiplier JSON cannot carry goes out as null and comes back absent.
  if (n.multiplier && !std::isfinite(*n.multiplier)) n.multiplier.reset();
  // This relies on the reset above: a NaN is unequal even to itself, and an infinity would be
  // compared with an absent value. A finite multiplier must come back as exactly the same float.
  if (start->node.multiplier != n.multiplier || start->node.local != n.local) std::abort();
  // Every member of a node reaches its tree, so equal trees are equal nodes.
  if (protocol::node_value(start->node) != protocol::node_value(n)) std::abort();
  return 0;
}

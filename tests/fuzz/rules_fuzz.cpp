// Hostile rule texts, DNS server texts, DNS replies, outbound JSON and option records from the pipe: nothing may throw, crash or
// read out of bounds, and a normalised rule must read back as itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/json/tree.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/model/options.hpp"
#include "core/model/outbound.hpp"
#include "core/routing/dns.hpp"
#include "core/routing/rules.hpp"

// Hands the whole input to each group of parsers in turn, with no byte set aside to pick one, so a
// single text may be accepted by several. Most results are thrown away, since surviving the call
// is the test there. Where a parser accepts the input, a trap checks that writing the result out
// and reading it again agrees.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const rules::RuleKind kind = rules::parse_rule(input);
  if (!std::holds_alternative<rules::Invalid>(kind)) {
    const std::string& normalised = std::visit(
        [](const auto& k) -> const std::string& {
          // The visitor is compiled for each alternative, so Invalid needs a branch although the
          // check above keeps it from being reached.
          if constexpr (std::is_same_v<std::decay_t<decltype(k)>, rules::Invalid>) {
            __builtin_trap();
          } else {
            return k.text;
          }
        },
        kind);
    // Compares whole variants, so a text that comes back as another kind of rule fails too.
    if (rules::parse_rule(normalised) != kind) __builtin_trap();
  }
  (void)rules::geo_code_known(rules::GeodataIndex{}, input);
  (void)rules::is_external_file_rule(input);

  if (const auto server = dns::parse_direct_dns_server(input)) {
    if (server->host.empty() || server->port == 0) __builtin_trap();
    // A URL that fails to parse falls back to a default server, so the host comparison covers that
    // case as well.
    if (dns::parse_dns_server(dns::doh_url(*server)).value_or(dns::DnsServer{}).host != server->host) __builtin_trap();
    (void)dns::xray_dns_server(*server, true).dump(-1, ' ', false, json::Value::error_handler_t::replace);
    (void)dns::direct_doh_server(*server);
  }

  const auto bytes = std::span(data, size);
  // An odd size gives the extra byte to the second span: 5 bytes split into 2 and 3.
  const auto half = bytes.size() / 2;
  (void)dns::check_dns_reply(bytes.first(half), bytes.subspan(half));

  const json::Value doc = json::Value::parse(input, nullptr, false);
  if (!doc.is_discarded()) {
    (void)outbound::outbound_endpoint(doc);
    (void)outbound::proxy_outbound_tags(doc);
    (void)outbound::direct_outbound_tags(doc);
  }
  (void)singbox::normalize_cidr(input);

  // What reads back must write and read back equal.
  if (const auto tun = json::read(input, options::read_tun_options)) {
    // Both sides are optionals, so a failed second read is unequal to the held value and traps.
    if (json::read_tree(options::to_json(*tun), options::read_tun_options) != tun) __builtin_trap();
  }
  if (const auto singbox = json::read(input, options::read_singbox_options)) {
    if (json::read_tree(options::to_json(*singbox), options::read_singbox_options) != singbox) __builtin_trap();
  }
  return 0;
}

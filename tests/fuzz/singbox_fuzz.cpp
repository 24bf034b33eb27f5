// Hostile outbound JSON and option texts for the sing-box builders: nothing may throw, crash or
// read out of bounds, and a conversion answers either an outbound with its tag or a refusal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engines/common/proxy_fields.hpp"
#include "core/engines/singbox/singbox.hpp"
#include "core/engines/singbox/singbox_proxy.hpp"

// Uses the same bytes first as plain text in option fields, then as JSON. Input that isn't JSON
// stops after the first part; the rest is converted as one outbound, then wrapped in a node whose
// outbounds feed the complete configuration.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string text(input);

  (void)singbox::app_path_regex({text, text + ".exe"});
  (void)proxy_fields::bandwidth_mbps(text);
  const auto early = proxy_fields::split_early_data(input);
  // Holds even when nothing precedes the question mark: "?a" must still give a path that isn't
  // empty.
  if (input.find('?') != std::string_view::npos && early.path.empty()) __builtin_trap();

  options::TunOptions tun;
  tun.apps = {text};
  tun.bypassIps = {text};
  tun.proxyCidrs = {text};
  tun.corePaths = {text};
  tun.split = options::SplitMode::bypass;
  tun.directDns = text;
  tun.directDnsNames = text;
  tun.clashApi = options::ClashApi{9090, text};
  (void)singbox::build_singbox_tun_config(tun).dump(-1, ' ', false, json::Value::error_handler_t::replace);

  const json::Value outbound = json::Value::parse(input, nullptr, false);
  if (outbound.is_discarded()) return 0;
  if (const auto out = singbox_proxy::singbox_outbound_from_server(outbound, "proxy")) {
    if (out->at("tag") != "proxy") __builtin_trap();
  } else if (out.error().empty()) {
    // A refusal has to carry a reason, so an empty error text counts as a failure.
    __builtin_trap();
  }
  Node node;
  node.outbound = outbound;
  // Only an array can be read as a vector of values; get would throw on anything else. "[{},{}]"
  // gives a balancer of two members, while an object leaves the balancer unset.
  if (outbound.is_array()) node.balancer = Balancer{.outbounds = outbound.get<std::vector<json::Value>>()};
  if (const auto outbounds = singbox_proxy::singbox_outbounds(node)) {
    options::SingboxOptions o;
    o.remoteDns = "1.1.1.1";
    o.directDns = "8.8.8.8";
    o.route.customProxy = {text};
    (void)singbox_proxy::assemble_singbox_proxy_config(*outbounds, {text}, o);
  }
  return 0;
}

/*
 * Finds a working direct DNS server and makes it the setting. A settings snapshot gives the server
 * to begin with, check_dns_servers queries candidates through the machine's probes, and the
 * winner's text is stored, published and answered in that order. Every failure returns before the
 * publish, so listeners hear only of a value that was stored.
 */
#include "desktop/commands/direct_dns_pick.hpp"

#include <utility>

#include "core/routing/dns.hpp"
#include "desktop/commands/command_answer.hpp"
#include "desktop/engine/start_options.hpp"
#include "desktop/measurements/command_neighbours.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/net/dns_check.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/settings_events.hpp"
#include "desktop/state/settings_save.hpp"

namespace commands {
runtime::Task<invoke::Answer> pick_direct_dns(state::Context ctx) {
  const auto probes = measurements::machine_probes(ctx);
  if (!ctx.state || !ctx.store || !ctx.handles || !probes)
    co_return error_answer(command_error::Code::internal, "not available");
  const settings::Settings current = state::settings_snapshot(*ctx.state);
  // A direct text that does not parse (a host name) starts the race from the first preset.
  auto primary = dns::parse_direct_dns_server(current.dns.direct);
  if (!primary) primary = dns::parse_dns_server("77.88.8.8");
  if (!primary) co_return error_answer(command_error::Code::internal, "not available");
  auto checking = net::check_dns_servers(
      *primary, [probes](dns::DnsServer server) { return probes->time_dns_query(std::move(server)); });
  const auto winner = co_await std::move(checking);
  if (!winner) co_return error_answer(command_error::Code::dns_none_working, "");
  const std::string text = engine::dns_server_text(winner->first);
  // Edits one field only. The snapshot taken before the check is not written back, so the other
  // settings are not overwritten from that older copy.
  auto stored = state::write_settings(*ctx.state, *ctx.store, [&text](settings::Settings& s) { s.dns.direct = text; });
  if (!stored) co_return error_answer(stored.error());
  state::publish_settings(std::move(*stored), *ctx.handles);
  json::Writer out;
  out.string(text);
  co_return out.take();
}

}  // namespace commands

// Feeds arbitrary bytes as a run of controller replies, one per line: the readable ones go through
// the split of grand totals and into the connection table, by the engine's controller or the TUN
// front as the line's first byte says. The proxy share never passes the total, the table never
// holds more than 600 rows nor the verdicts more than 4097 entries. The whole input also goes
// through the process-name rule: a name is never empty, never holds a path separator and never
// starts or ends with a blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/model/connection_table.hpp"
#include "desktop/model/engine_stats.hpp"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void check_process_name(std::string_view text) {
  const auto name = connection_table::process_name(text);
  if (!name) return;
  if (name->empty() || name->find_first_of("\\/") != std::string::npos) std::abort();
  if (is_blank(name->front()) || is_blank(name->back())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_process_name(input);

  connection_table::ConnectionTable table;
  connection_table::CountsCell counts;
  engine_stats::ClashSplit engine_split, front_split;
  const engine_stats::ProxyRule any_direct = [](const engine_stats::ClashConn& c) {
    return c.chains.empty() ||
           connection_table::classify_outbound_tag(c.chains.back()) != connection_table::RouteClass::direct;
  };
  const engine_stats::ProxyRule exact_direct = [](const engine_stats::ClashConn& c) {
    return c.chains.empty() || c.chains.back() != "direct";
  };
  std::int64_t now = 0;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const bool front = (static_cast<unsigned char>(line[0]) & 1) != 0;
    const auto snapshot = engine_stats::parse_clash_snapshot(line.substr(1));
    if (!snapshot) continue;
    engine_stats::ClashSplit& split = front ? front_split : engine_split;
    engine_stats::split_clash_totals(split, *snapshot, front ? exact_direct : any_direct);
    if (split.proxyTotal.up > split.total.up || split.proxyTotal.down > split.total.down) std::abort();
    if (front)
      connection_table::update_from_tun_front(table, counts, *snapshot, ++now);
    else
      connection_table::update_from_snapshot(table, counts, *snapshot, ++now);
    if (table.rows.lock()->size() > connection_table::kMaxConnectionRows) std::abort();
    if (table.routeVerdicts.lock()->size() > connection_table::kMaxRouteVerdicts + 1) std::abort();
  }
  return 0;
}

// One poll of a busy controller: a 2,000-connection /connections reply read, split into proxy and
// direct bytes and fed into a connection table already full of other rows. The traffic poller does
// this once a second, twice with xray behind the TUN front.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "desktop/model/connection_table.hpp"
#include "desktop/model/engine_stats.hpp"

namespace {

// Measures what one poll costs from reply text to updated table. controller_reply writes the JSON
// once, before the timing; each iteration parses it again, then hands the same snapshot first to
// the byte split and then to the connection table. The split, the table and the counts live across
// iterations, while the reply never changes, so later polls meet the same connections with the
// same byte counts.
std::string controller_reply(int connections) {
  std::string body = R"({"downloadTotal":987654321,"uploadTotal":123456789,"connections":[)";
  for (int i = 0; i < connections; ++i) {
    if (i > 0) body += ',';
    // Doubled braces come out as single ones. Row 15 gets an id ending in 000f, udp, source port
    // 40015, upload 255, download 1965 and the chain direct, since 15 divides by both 5 and 3.
    body += fmt::format(
        R"({{"id":"3f1c{:08x}-aa55-4c1e-9d2b-7e0c5a1b{:04x}","metadata":{{"network":"{}","type":"Tun",)"
        R"("sourceIP":"172.19.0.1","destinationIP":"203.0.113.{}","sourcePort":"{}","destinationPort":"443",)"
        R"("host":"site{}.example.com","dnsMode":"normal","processPath":"C:\\Program Files\\App{}\\app{}.exe"}},)"
        R"("upload":{},"download":{},"start":"2026-12-16T10:00:00.000Z","chains":["{}"],"rule":"final","rulePayload":""}})",
        i, i % 65536, i % 5 == 0 ? "udp" : "tcp", i % 250, 40000 + i % 20000, i % 700, i % 40, i % 40, i * 17, i * 131,
        i % 3 == 0 ? "direct" : "proxy");
  }
  body += "]}";
  return body;
}

void BM_ControllerPoll2000(benchmark::State& state) {
  const std::string body = controller_reply(2000);
  connection_table::ConnectionTable table;
  connection_table::CountsCell counts;
  // The old hosts never occur in the reply, whose hosts are all named site.
  for (int i = 0; i < 600; ++i)
    connection_table::record_connection(table, fmt::format("old{}.example", i), 443, "old.exe",
                                        connection_table::RouteClass::proxy, 0, 0, true, i);
  engine_stats::ClashSplit split;
  // The empty test must come first, because back() on an empty vector is undefined. Of the 2,000
  // rows, 667 have the chain direct.
  const engine_stats::ProxyRule rule = [](const engine_stats::ClashConn& c) {
    return c.chains.empty() ||
           connection_table::classify_outbound_tag(c.chains.back()) != connection_table::RouteClass::direct;
  };
  // Starts above the 0 to 599 given to the old rows and grows by one per poll, so the first update
  // gets 1,000,001.
  std::int64_t now = 1'000'000;
  for (auto _ : state) {
    auto snapshot = engine_stats::parse_clash_snapshot(body);
    if (!snapshot) {
      state.SkipWithError("unreadable reply");
      return;
    }
    benchmark::DoNotOptimize(engine_stats::split_clash_totals(split, *snapshot, rule));
    connection_table::update_from_snapshot(table, counts, *snapshot, ++now);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ControllerPoll2000)->Unit(benchmark::kMillisecond);

}  // namespace

// Parsing and writing a document of about 1 MiB: a node list as the store keeps it.
#include <benchmark/benchmark.h>

#include "core/base/json/json.hpp"
#include "core/base/json/reader.hpp"

namespace {

// Compares two ways of parsing and two ways of writing on one shared text. sample_document builds
// it and document() keeps it for the whole run, so all four benchmarks work on the same bytes. The
// parsing ones read that text in each iteration; the writing ones parse it once before the loop
// and time only the output.
std::string sample_document() {
  json::Value nodes = json::Value::array();
  std::size_t size = 0;
  for (int i = 0; size < 1024 * 1024; ++i) {
    // A list of pairs becomes an object; the extra brace level after vnext and users makes each an
    // array of one object.
    json::Value node = {
        {"id", "0123456789abcdef"},
        {"name", "Сервер " + std::to_string(i)},
        {"country", "gb"},
        {"protocol", "vless"},
        {"address", "203.0.113." + std::to_string(i % 250)},
        {"port", 443 + i % 1000},
        {"multiplier", 1.5},
        {"outbound",
         {{"protocol", "vless"},
          {"settings",
           {{"vnext", {{{"address", "203.0.113.1"}, {"port", 443}, {"users", {{{"id", "uuid"}, {"flow", ""}}}}}}}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "reality"}}}}},
    };
    // Must come before the move, which gives the node away. The added 1 stands for the comma.
    size += json::write_compact(node).size() + 1;
    nodes.push_back(std::move(node));
  }
  return json::write_compact(nodes);
}

const std::string& document() {
  static const std::string text = sample_document();
  return text;
}

void BM_JsonParseDocument(benchmark::State& state) {
  document();  // built outside the timing
  for (auto _ : state) {
    auto doc = json::Document::parse(document());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_JsonParseDocument);

void BM_JsonParseValue(benchmark::State& state) {
  // Needed here too: when a filter runs this benchmark alone, no other one has built the text yet.
  document();
  for (auto _ : state) {
    auto v = json::parse_value(document());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_JsonParseValue);

void BM_JsonWriteCompact(benchmark::State& state) {
  // The text came from write_compact, so the parse succeeds and the result can be dereferenced.
  const json::Value v = *json::parse_value(document());
  for (auto _ : state) benchmark::DoNotOptimize(json::write_compact(v));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_JsonWriteCompact);

void BM_JsonWritePretty(benchmark::State& state) {
  const json::Value v = *json::parse_value(document());
  for (auto _ : state) benchmark::DoNotOptimize(json::write_pretty(v));
  // Counts the compact text, not the longer indented output, so the rate compares directly with
  // that of BM_JsonWriteCompact.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}
BENCHMARK(BM_JsonWritePretty);

}  // namespace

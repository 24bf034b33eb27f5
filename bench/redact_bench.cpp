// Redaction throughput on a generated log of about 1 MiB that looks like the program's own:
// engine lines with addresses and URLs, settings dumps with keys, Russian messages, UUIDs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/checks/redact.hpp"

namespace {

std::string make_log(std::size_t bytes) {
  std::mt19937 rng(58);
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto hex = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "0123456789abcdef"[pick(16)];
    return s;
  };
  const auto alnum = [&](std::size_t n) {
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += kChars[pick(kChars.size())];
    return s;
  };
  const auto ip = [&] {
    return std::to_string(1 + pick(223)) + "." + std::to_string(pick(256)) + "." + std::to_string(pick(256)) + "." +
           std::to_string(1 + pick(254));
  };
  std::string log;
  log.reserve(bytes + 256);
  for (std::size_t line = 0; log.size() < bytes; ++line) {
    log += "2026-12-14 09:" + std::to_string(10 + line % 50) + ":" + std::to_string(10 + line % 49) + " ";
    switch (pick(8)) {
      case 0:
        log += "[xray] " + ip() + ":" + std::to_string(1024 + pick(60000)) +
               " accepted tcp:www.example.com:443 [socks -> proxy]";
        break;
      case 1:
        log += "[app] Подписка обновлена: https://sub.example.net/sub/" + alnum(24) + "?flag=1, серверов: 12";
        break;
      case 2:
        log += "[app] settings {\"password\": \"" + alnum(12) + "\", \"uuid\": \"" + hex(8) + "-" + hex(4) + "-" +
               hex(4) + "-" + hex(4) + "-" + hex(12) + "\", \"encryption\": \"none\", \"port\": 443}";
        break;
      case 3:
        log += "[sing-box] INFO outbound/vless[proxy]: connection to " + ip() + ":443 id=" + hex(8) + "-" + hex(4) +
               "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
        break;
      case 4:
        log += "[app] Пинг " + std::to_string(20 + pick(300)) + " мс до узла Нидерланды-1 (задержка в норме)";
        break;
      case 5:
        log +=
            "[xray] Warning: failed to handler mux client connection > proxy/vless/outbound: connection ends > "
            "context canceled";
        break;
      case 6:
        log += "[app] GET https://user:" + alnum(10) + "@api.example.org/v1/status Authorization: Bearer " + alnum(40) +
               " -> 200";
        break;
      default:
        log += "[mihomo] level=info msg=\"[TCP] 127.0.0.1:" + std::to_string(50000 + pick(9999)) +
               " --> dns.google:443 match RuleSet(geosite-ru) using DIRECT\" sha256=" + hex(64);
        break;
    }
    log += '\n';
  }
  return log;
}

const std::string& log_text() {
  static const std::string log = make_log(1 << 20);
  return log;
}

void BM_RedactSecretsWholeLog(benchmark::State& state) {
  const std::string& log = log_text();
  for (auto _ : state) benchmark::DoNotOptimize(redact::redact_secrets(log));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_RedactSecretsWholeLog)->Unit(benchmark::kMillisecond);

// The log sink calls it once per line, so per-call overhead counts as well.
void BM_RedactSecretsPerLine(benchmark::State& state) {
  std::vector<std::string_view> lines;
  const std::string& log = log_text();
  for (std::size_t pos = 0; pos < log.size();) {
    const std::size_t end = log.find('\n', pos);
    lines.emplace_back(log.data() + pos, end - pos);
    pos = end + 1;
  }
  for (auto _ : state)
    for (std::string_view line : lines) benchmark::DoNotOptimize(redact::redact_secrets(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_RedactSecretsPerLine)->Unit(benchmark::kMillisecond);

void BM_RedactReportWholeLog(benchmark::State& state) {
  const std::string& log = log_text();
  // A support report hides every server host of the catalogue: a hundred is a large provider.
  std::vector<std::string> names{"sub.example.net", "api.example.org"};
  for (int i = 0; i < 98; ++i) names.push_back("node" + std::to_string(i) + ".example.com");
  for (auto _ : state) benchmark::DoNotOptimize(redact::redact_report(log, names));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_RedactReportWholeLog)->Unit(benchmark::kMillisecond);

}  // namespace

// The slowest sync command: a stored link near the version-40 limit drawn as a QR code. The
// segmentation, the library's layout, the eight mask scores and the SVG text each take a share.
#include <benchmark/benchmark.h>

#include <string>

#include "core/import/subscription_qr.hpp"

namespace {

// 2,250 letters and digits: the import link is 2,306 bytes, a version-40 symbol.
std::string near_limit_link() {
  std::string url = "https://a.example/";
  for (int i = 0; url.size() < 18 + 2250; ++i) url += i % 9 == 8 ? '7' : static_cast<char>('a' + i % 26);
  return url;
}

void BM_QrSvgNearVersion40(benchmark::State& state) {
  const std::string url = near_limit_link();
  for (auto _ : state) benchmark::DoNotOptimize(subscription_qr::subscription_qr_svg(url));
}
BENCHMARK(BM_QrSvgNearVersion40)->Unit(benchmark::kMillisecond);

// The parts alone, to show where the time goes.
void BM_QrSegmentsNearVersion40(benchmark::State& state) {
  const std::string text = subscription_qr::import_link(near_limit_link());
  for (auto _ : state) benchmark::DoNotOptimize(subscription_qr::plan_symbol(text));
}
BENCHMARK(BM_QrSegmentsNearVersion40)->Unit(benchmark::kMicrosecond);

void BM_QrMasksNearVersion40(benchmark::State& state) {
  const std::string text = subscription_qr::import_link(near_limit_link());
  for (auto _ : state) benchmark::DoNotOptimize(subscription_qr::masked_symbols(text));
}
BENCHMARK(BM_QrMasksNearVersion40)->Unit(benchmark::kMillisecond);

void BM_QrSvgTextNearVersion40(benchmark::State& state) {
  const auto symbol = subscription_qr::encode(subscription_qr::import_link(near_limit_link()));
  for (auto _ : state) benchmark::DoNotOptimize(subscription_qr::render_svg(*symbol));
}
BENCHMARK(BM_QrSvgTextNearVersion40)->Unit(benchmark::kMicrosecond);

}  // namespace

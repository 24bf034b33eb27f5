// One download measurement against a loopback HTTPS source that never ends: the bytes the two
// streams count per second of the measurement. 200 MiB in 5 s is 335 Mbit/s; the sampler must
// count well above that, so it is never what caps a fast link.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/measurements/download_sampler.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/runtime/timer_sleep.hpp"
#include "platform/base/clock.hpp"
#include "tests/support/https_server.hpp"

namespace {

void BM_DownloadSamplerEndlessSource(benchmark::State& bench) {
  const auto folder = std::filesystem::temp_directory_path() / ("q58-sampler-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  double bits_per_second = 0;
  {
    test_support::HttpsServer server(folder, {"speed.example"});
    auto pace = std::make_shared<test_support::Pace>();
    pace->release(std::numeric_limits<std::size_t>::max() / 2);
    server.route("/endless", test_support::Route().paced(pace, std::numeric_limits<std::size_t>::max() / 2));
    runtime::Runtime rt{2, 4};
    const net::ClientEnv env{.resolve = {}, .connect_to = server.connect_to(), .ca_file = server.ca_file()};
    for (auto _ : bench) {
      auto client = measurements::speed_client(std::nullopt, env);
      const measurements::SamplerEnv sampler{.blocking = rt.blocking_executor(),
                                             .clock = std::make_shared<platform::SystemClock>(),
                                             .sleep = runtime::timer_sleep,
                                             .counter = nullptr};
      const auto began = std::chrono::steady_clock::now();
      auto task = measurements::download_speed(*client, {"https://speed.example/endless"}, sampler);
      const auto sample = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
      if (!sample.bps) {
        bench.SkipWithError(sample.error.value_or("no speed").c_str());
        break;
      }
      bits_per_second = static_cast<double>(sample.bytes) * 8 / took.count();
    }
    rt.join();
  }
  bench.counters["Mbit/s"] = bits_per_second / 1e6;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

// The streams run on the blocking pool: real time is what a measurement takes.
BENCHMARK(BM_DownloadSamplerEndlessSource)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

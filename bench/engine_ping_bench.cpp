// A full ping of 1,000 locations in proxy_get through the temporary engine: the engines' stand-in
// as xray, one engine start with an inbound per location, its readiness, and the timed requests
// through the inbounds 12 at a time to a loopback server that answers 204 at once. No location is
// refused, so the batch is never halved (the engine runs are counted to show it).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/engine/engine_process.hpp"
#include "desktop/engine/ping_round.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/tunnel_probe.hpp"
#include "desktop/program/app.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/nodes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

constexpr int kLocations = 1'000;

// Reads each request head and answers 204, keeping the connection for the next one.
void answer_204(int fd) {
  for (;;) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) return;
      head += c;
    }
    static constexpr std::string_view answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    if (!test_support::write_all(fd, answer.data(), answer.size())) return;
  }
}

void BM_PingAll1000ThroughTheEngine(benchmark::State& state) {
  test_support::TempDir cores;
  std::filesystem::copy_file(Q58_BENCH_FAKE_ENGINE, engine::xray_exe_path(cores.path()));
  auto clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  auto app_state = std::make_shared<state::AppState>(program::system_app_parts());
  app_state->runtime = std::make_shared<state::RuntimeState>(clock);
  app_state->cores_dir = cores.path();
  std::vector<Node> nodes;
  nodes.reserve(kLocations);
  for (int i = 0; i < kLocations; ++i) {
    Node node;
    node.id = fmt::format("{:08x}-location-{}", i * 2654435761u, i);
    node.name = fmt::format("Локация {}", i);
    node.protocol = "vless";
    node.security = "tls";
    node.address = fmt::format("s{}.example", i);
    node.port = 443;
    node.outbound = test_support::vless_outbound(node.address);
    nodes.push_back(std::move(node));
  }
  app_state->profile.write()->nodes = std::move(nodes);
  auto handle = std::make_shared<program::App>();
  handle->manage(app_state);
  runtime::Runtime rt{2, 16};
  auto offsets = std::make_shared<net::ClockOffsets>(clock);
  auto world = engine::program_ping_world(*app_state, net::program_latency_env(rt),
                                          net::program_probe_env(offsets, rt.blocking_executor()));
  // Counts the engine runs: one per round when nothing is halved.
  auto runs = std::make_shared<std::atomic<int>>(0);
  world.engine_batch = [runs, batch = world.engine_batch](settings::PingSettings ping, dns::DnsServer direct) {
    return [runs, run = batch(std::move(ping), std::move(direct))](std::vector<Node> slice,
                                                                   engine::PingAccumulator& into) {
      ++*runs;
      return run(std::move(slice), into);
    };
  };
  std::size_t measured = 0;
  int rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<test_support::LoopbackListener>(answer_204);
    {
      auto settings = app_state->settings.write();
      settings->ping.kind = settings::PingType::proxy_get;
      settings->ping.url = fmt::format("http://127.0.0.1:{}/generate_204", server->port());
      settings->ping.timeoutMs = 5000;
    }
    clock->advance_ms(1);  // each round starts after the last one's stamp
    state.ResumeTiming();
    auto done = boost::asio::co_spawn(rt.executor(), engine::ping_locations(*app_state, handle, std::nullopt, world),
                                      boost::asio::use_future);
    const auto table = done.get();
    state.PauseTiming();
    measured = 0;
    for (const auto& [id, delay] : table) measured += delay.has_value();
    ++rounds;
    server.reset();  // joins its connection threads outside the timing
    // The main thread's turn, as the program's loop takes it: the round's queued deliveries and
    // tray refresh hold the handle, and left in its queue they would keep it alive.
    (void)handle->run_pending();
    state.ResumeTiming();
  }
  if (measured != kLocations)
    state.SkipWithError(fmt::format("{} of {} locations measured", measured, kLocations).c_str());
  state.counters["engine_runs_per_round"] = rounds ? static_cast<double>(*runs) / rounds : 0;
  state.SetItemsProcessed(state.iterations() * kLocations);
  rt.join();
}

}  // namespace

BENCHMARK(BM_PingAll1000ThroughTheEngine)->Unit(benchmark::kMillisecond)->UseRealTime();

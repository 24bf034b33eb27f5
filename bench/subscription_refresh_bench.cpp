// One refresh of the active key from a provider on loopback: 10,000 locations as a base64 body,
// downloaded over HTTPS by the program's download, parsed, stored in profile.json and emitted as
// the "profile" view. The same content every round, as a scheduled refresh mostly finds it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/catalogue/subscription_download.hpp"
#include "desktop/catalogue/subscription_refresh.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/store.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/files.hpp"
#include "platform/system/registry.hpp"
#include "platform/system/sealer.hpp"
#include "tests/fakes/recording_app_handle.hpp"
#include "tests/support/base64.hpp"
#include "tests/support/https_server.hpp"

namespace {

// Times whole runs of run_subscription_refresh against an HTTPS server on loopback. Fixture writes
// everything below a temporary folder, starts the server there, stores kUrl as the subscription
// address and hands the state and the refresh services to the recording handle. The benchmark then
// starts the refresh coroutine on the runtime and waits for its view. Setup follows a fixed order:
// the folder comes first, then the server, then the client settings taken from it.
constexpr int kLocations = 10000;
// Used for the server, for the state's catalogue_hosts and for the download's hosts. It has to
// contain the host of kUrl.
const std::vector<std::string> kHosts = {"sub.example.com"};
const std::string kUrl = "https://sub.example.com/s/bench";

// Addresses repeat every 250 locations, but the port grows with i, up to 10999 for i = 9999, so no
// two links share both.
std::string large_body() {
  std::string links;
  for (int i = 0; i < kLocations; ++i)
    links += "trojan://secret" + std::to_string(i) + "@198.51.100." + std::to_string(i % 250) + ":" +
             std::to_string(1000 + i % 60000) +
             "?security=tls&sni=example.org#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt%20" + std::to_string(i) + "\n";
  return test_support::base64(links);
}

struct Fixture {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("q58-refresh-bench-" + std::to_string(::getpid()));
  platform::PosixFileOps files;
  // Sealer, store and server are pointers because they are made in the constructor body, once the
  // folder exists. Members are destroyed in reverse order, so the store goes before the files,
  // sealer and errors it was built from.
  std::unique_ptr<platform::UserSealer> sealer;
  std::ostringstream errors;
  std::unique_ptr<storage::Store> store;
  std::unique_ptr<test_support::HttpsServer> server;
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell handles;
  runtime::Runtime rt{2, 2};

  Fixture() {
    std::filesystem::create_directories(folder);
    sealer = std::make_unique<platform::UserSealer>(folder / "platform", ::getuid());
    store = std::make_unique<storage::Store>(files, *sealer, errors);
    server = std::make_unique<test_support::HttpsServer>(folder, kHosts);
    // Of the two routes only /s/bench serves the link list; the /json path below it answers 404.
    server->route("/s/bench/json", test_support::Route("not here", 404));
    server->route("/s/bench", test_support::Route(large_body()));
    app->data_dir = folder;
    app->cores_dir = folder / "cores";
    app->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>(1'767'225'600'000));
    app->catalogue_hosts = kHosts;
    app->settings.write()->subscriptionUrl = kUrl;
    handles.set(handle);
    handle->manage(app);
    // connect_to and ca_file come from the running server, so the client reaches it under the name
    // sub.example.com and accepts its certificate.
    net::ClientEnv env;
    env.connect_to = server->connect_to();
    env.ca_file = server->ca_file();
    // The program's own services, over the bench's server.
    handle->manage(catalogue::program_refresh_services(
        rt,
        catalogue::DownloadShared{
            .device = std::make_shared<catalogue::DeviceInfo>(platform::Registry(folder / "registry")),
            .hosts = kHosts,
            .env = env,
            .offsets = app->runtime->clock_offsets},
        std::make_shared<net::TimerSleeper>()));
  }
  ~Fixture() {
    // The order matters: joining first ends the work that may still use the server or the folder,
    // then the server goes, and only then the folder it was started with.
    rt.join();
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

void BM_RefreshTenThousandLocations(benchmark::State& bench) {
  Fixture f;
  // The context points into the fixture, so f is declared first and outlives it.
  const state::Context ctx{.state = f.app,
                           .runtime = &f.rt,
                           .store = f.store.get(),
                           .handles = &f.handles,
                           .engine = nullptr,
                           .geodata = std::make_shared<state::GrammarOnlyGeodata>()};
  std::size_t locations = 0;
  for (auto _ : bench) {
    auto task = catalogue::run_subscription_refresh(ctx, std::nullopt, false);
    const auto view = boost::asio::co_spawn(f.rt.executor(), std::move(task), boost::asio::use_future).get();
    if (!view) {
      // The joined text is a temporary that lives until this statement ends, long enough for the
      // call. The break is needed because a failed refresh has no view to read nodes from.
      bench.SkipWithError((command_error::code_text(view.error()) + " " + view.error().message).c_str());
      break;
    }
    locations = view->nodes.size();
    // Drops what the handle recorded this round, so records do not pile up over the iterations. It
    // runs inside the timed loop and counts towards the result.
    f.handle->clear();
  }
  bench.counters["locations"] = static_cast<double>(locations);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * locations));
}

}  // namespace

// The download and the parse run on the runtime's threads, so the benchmark thread's CPU time
// would miss them.
BENCHMARK(BM_RefreshTenThousandLocations)->Unit(benchmark::kMillisecond)->UseRealTime();

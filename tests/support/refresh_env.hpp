/*
 * Drives run_subscription_refresh against scripted downloads and a clock the test controls. The
 * RefreshEnv constructor registers fake services that send each download to the shared
 * ScriptedProvider and each race delay to the ManualSleeper. A test scripts answers and sets up
 * state first, calls refresh(), which pumps an io_context until an answer comes or the real-time
 * limit passes, then inspects the result, the recorded calls, the log, the events and the saved
 * files. The provider's mutex guards its answers and records, since downloads may run beside the
 * test's thread.
 */
#pragma once
// A program's worth of state for subscription refreshes: a CommandEnv with its own subscription
// hosts, a scripted provider behind the refresh's download seam, race delays on a manual clock,
// and a driver that runs one refresh on the test's thread while its spawned tasks go to the
// runtime.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/catalogue/subscription_refresh.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/storage/key_registry.hpp"
#include "desktop/storage/profile_file.hpp"
#include "desktop/storage/settings_file.hpp"
#include "tests/fakes/net_fakes.hpp"
#include "tests/support/command_env.hpp"
#include "tests/support/manual_sleeper.hpp"
#include "tests/support/net_failures.hpp"
#include "tests/support/real_limit.hpp"

namespace tests {

// Answers each URL as scripted ("http_404" when unscripted) and records every call.
struct ScriptedProvider {
  // What one download asked for; `proxy` is empty when the call named no local proxy.
  struct Call {
    std::string url;
    std::optional<net::LocalProxy> proxy;
  };

  // A later answer for the same URL replaces the earlier one. Answers are not used up: repeated
  // downloads of a URL get the same result.
  void answer(std::string url, net::FetchResult result) {
    std::lock_guard lock(mutex);
    answers[std::move(url)] = std::move(result);
  }
  // Returns a copy made under the lock, so the caller can walk it while downloads are still being
  // recorded.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex);
    return made;
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.url);
    return out;
  }

  mutable std::mutex mutex;
  std::map<std::string, net::FetchResult> answers;
  std::function<void(const std::string& url)> on_call;  // runs as each download starts
  std::vector<Call> made;
  // One entry for each set of race dependencies built, added by RefreshEnv's `deps_for`.
  std::vector<catalogue::RefreshRequestOptions> options;
};

// The shared pointer is taken by value, so the coroutine keeps the provider alive while it is
// suspended.
inline boost::asio::awaitable<net::FetchResult> scripted_download(std::shared_ptr<ScriptedProvider> provider,
                                                                  net::DownloadCall call) {
  // Runs before the lock is taken: the hook may call answer() or calls() without deadlock, and an
  // answer it scripts for this URL already serves this download.
  if (provider->on_call) provider->on_call(call.url);
  std::lock_guard lock(provider->mutex);
  provider->made.push_back({call.url, call.proxy});
  const auto it = provider->answers.find(call.url);
  // The call is recorded before this lookup, so unscripted URLs show up in calls() too. A scripted
  // result is copied and stays in the map for the next download.
  co_return it == provider->answers.end() ? net::FetchResult(std::unexpected(test_support::net_error_of("http_404")))
                                          : it->second;
}

inline Node location(std::string id, std::string name, std::optional<std::string> country = std::nullopt) {
  Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.country = std::move(country);
  n.protocol = "vless";
  return n;
}

inline net::Fetched download_of(std::vector<Node> nodes, std::vector<std::string> notes = {}) {
  net::Fetched f;
  f.notes = std::move(notes);
  f.profile.nodes = std::move(nodes);
  // Fixed, and later than the time activate() gives its profile, so a test can tell a downloaded
  // profile from the one it replaced.
  f.profile.fetchedAt = 1700000000000;
  return f;
}

// The refresh's services answering through the test's functions; no location route unless
// `start_location` is set.
struct FakeRefreshServices final : catalogue::RefreshServices {
  // Must be set before a refresh asks for race_deps(): calling an empty std::function throws.
  std::function<net::RaceDeps(const catalogue::RefreshRequestOptions&)> deps_for;
  std::function<runtime::Task<std::expected<catalogue::LocationProxy, net::NetError>>(Node)> start_location;

  net::RaceDeps race_deps(const catalogue::RefreshRequestOptions& options) const override { return deps_for(options); }
  // Tells the refresh whether start_location_proxy() may be called; with `start_location` unset,
  // that call would throw.
  bool starts_location_proxies() const override { return static_cast<bool>(start_location); }
  runtime::Task<std::expected<catalogue::LocationProxy, net::NetError>> start_location_proxy(Node node) const override {
    return start_location(std::move(node));
  }
};

struct RefreshEnv : CommandEnv {
  std::shared_ptr<platform::ManualClock> race_clock = std::make_shared<platform::ManualClock>();
  // Built from `race_clock`, so it has to stay declared after it.
  test_support::ManualSleeper sleeper{race_clock};
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FakeRefreshServices> services = std::make_shared<FakeRefreshServices>();

  RefreshEnv() {
    app->catalogue_hosts = {"sub.example.com", "m.example.com"};
    services->deps_for = [this](const catalogue::RefreshRequestOptions& options) {
      {
        // This inner block frees the mutex before the dependencies are built.
        std::lock_guard lock(provider->mutex);
        provider->options.push_back(options);
      }
      return fakes::race_deps([p = provider](net::DownloadCall call) { return scripted_download(p, std::move(call)); },
                              sleeper.sleep());
    };
    handle->manage<catalogue::RefreshServices>(services);
  }

  // Runs one refresh here; race delays pass on the manual clock only when nothing else moves.
  std::expected<ProfileView, command_error::CommandError> refresh(std::optional<std::string> url,
                                                                  bool ping_after = false) {
    // Each refresh gets its own context, kept in `contexts` rather than on the stack, so work
    // still bound to it after refresh() returns does not dangle.
    boost::asio::io_context& io = *contexts.emplace_back(std::make_shared<boost::asio::io_context>());
    std::optional<std::expected<ProfileView, command_error::CommandError>> answer;
    boost::asio::co_spawn(
        io, catalogue::run_subscription_refresh(context(), std::move(url), ping_after),
        [&answer](std::exception_ptr failure, std::expected<ProfileView, command_error::CommandError> a) {
          // An exception from the refresh leaves through the io_context's run or poll call and so
          // reaches the test.
          if (failure) std::rethrow_exception(failure);
          answer = std::move(a);
        });
    const auto give_up = std::chrono::steady_clock::now() + test_support::kRealLimit;
    while (!answer && std::chrono::steady_clock::now() < give_up) {
      // An io_context that ran out of work stays stopped, and would return at once without this
      // restart.
      io.restart();
      io.run_for(std::chrono::milliseconds(2));
      // Manual time moves in 100 ms steps, and only after the context had its 2 ms of real time
      // without an answer; three steps take the clock past a 250 ms delay.
      if (!answer && sleeper.sleeping() > 0) sleeper.advance(std::chrono::milliseconds(100), [&io] { io.poll(); });
    }
    // The race's cancelled sleeps still have to see their cancellation: their timers belong to
    // this context and must not outlive it in the sleeper's list.
    for (int i = 0; i < 1000 && sleeper.sleeping() > 0; ++i) {
      // At most 1000 passes, so a sleep that never ends cannot hang the test here.
      io.restart();
      io.poll();
    }
    if (!answer)
      return std::unexpected(command_error::error_from_texts(command_error::Code::internal, "the refresh did not end"));
    return std::move(*answer);
  }

  void set_status(connection_status::ConnectionState status) {
    app->runtime->connection_status.write()->status = status;
  }
  // Changes the settings and profile in memory only; the readers of saved files below do not see
  // it until the program saves. Leaving out `selected` clears the selection.
  void activate(std::string url, std::vector<Node> nodes, std::optional<std::string> selected = std::nullopt) {
    {
      auto s = app->settings.write();
      s->subscriptionUrl = std::move(url);
      s->selected = std::move(selected);
    }
    Profile p;
    p.nodes = std::move(nodes);
    p.fetchedAt = 1600000000000;
    *app->profile.write() = std::move(p);
  }

  // This and the next two readers go through the storage loaders, not the app's state, so they
  // show what was really saved.
  settings::Settings settings_on_disk() { return storage::load_settings_file(store, dir / "settings.json").settings; }
  Profile profile_on_disk() { return storage::read_profile_at_start(store, dir / "profile.json"); }
  std::vector<storage::Entry> registry_on_disk() {
    return storage::read_registry_file(store, dir / "subscriptions.json").entries;
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& e : *app->runtime->log_ring.lock()) out.push_back(e.text);
    return out;
  }
  // The whole text has to match, not a part of it.
  bool logged(std::string_view text) {
    for (const auto& line : log_texts())
      if (line == text) return true;
    return false;
  }
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : handle->events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // How often settings.json was opened for writing.
  std::size_t settings_writes() {
    // A save shows in the recorded steps as opening settings.tmp, so that exact step is counted.
    std::size_t n = 0;
    for (const auto& step : files.steps()) n += step == "open settings.tmp";
    return n;
  }
};

}  // namespace tests

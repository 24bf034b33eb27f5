#pragma once
// A state with its own runtime, log and cores folder of stand-in engines, for tests that start
// engines for real; tasks run on a small runtime and are awaited with a limit.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/engine/engine_process.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"
#include "support/fake_engine.hpp"

namespace test_support {

struct EngineEnv {
  EngineEnv() {
    state->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::SystemClock>());
    state->cores_dir = cores.path();
    state->core_exit_handler = [this](const engine_types::CoreExit& exit) {
      std::lock_guard lock(mutex);
      exits.push_back(exit);
    };
  }
  ~EngineEnv() { rt.join(); }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto done = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not end in time");
    return done.get();
  }

  // The lines logged with `source`, in order.
  std::vector<std::string> lines_of(std::string_view source) {
    std::vector<std::string> out;
    for (const auto& e : *state->runtime->log_ring.lock())
      if (e.source == source) out.push_back(e.text);
    return out;
  }

  // Waits up to `limit` for `check` to hold.
  template <class Check>
  bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return check();
  }

  std::vector<engine_types::CoreExit> exits_seen() {
    std::lock_guard lock(mutex);
    return exits;
  }

  platform::SpawnCommand command(const std::string& name, std::vector<std::string> args = {"run", "-c", "stdin:"}) {
    platform::SpawnCommand command;
    command.program = cores.exe(name).string();
    command.args = std::move(args);
    command.working_dir = cores.path().string();
    return command;
  }

  FakeCores cores;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(program::system_app_parts());
  std::mutex mutex;
  std::vector<engine_types::CoreExit> exits;
  // Last: its tasks use the members above until it has joined.
  runtime::Runtime rt{2, 2};
};

}  // namespace test_support

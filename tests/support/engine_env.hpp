#pragma once
// A state with its own runtime, log and cores folder of stand-in engines, for tests that start
// engines for real; tasks run on a small runtime and are awaited within the real-time limit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "desktop/engine/engine_process.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "platform/base/clock.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/gave_up.hpp"
#include "support/real_limit.hpp"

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
  ~EngineEnv() {
    rt.join();
    // Each signal keeps its task's cancellation handler, which holds the runtime's executor: they
    // go once the tasks are done and before the runtime.
    signals_.clear();
  }

  // Runs the task to its end, for at most `limit` of real time. Past it the task is cancelled and
  // waited for, so nothing it holds into the test's frame outlives it, and the test stops there
  // (GaveUp).
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = kRealLimit,
        std::source_location where = std::source_location::current()) {
    // On a strand of its own, so the cancellation can reach it from the test's thread.
    auto strand = boost::asio::make_strand(rt.executor());
    auto signal = signals_.emplace_back(std::make_shared<boost::asio::cancellation_signal>());
    auto done = boost::asio::co_spawn(strand, std::move(task),
                                      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_future));
    if (done.wait_for(limit) == std::future_status::ready) return done.get();
    boost::asio::post(strand, [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    const std::string place = std::string(where.file_name()) + ":" + std::to_string(where.line());
    if (done.wait_for(kRealLimit) != std::future_status::ready) {
      std::fprintf(stderr, "%s: a task did not end in time, nor once cancelled; stopping here\n", place.c_str());
      std::fflush(stderr);
      std::abort();
    }
    throw GaveUp(place + ": the task did not end within " + std::to_string(limit.count()) +
                 " ms of real time; cancelled and ended");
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
  bool eventually(Check check, std::chrono::milliseconds limit = kRealLimit) {
    return test_support::eventually(std::move(check), limit);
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
  // One per task run, kept until every task has ended.
  std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals_;
  // Last: its tasks use the members above until it has joined.
  runtime::Runtime rt{2, 2};
};

}  // namespace test_support

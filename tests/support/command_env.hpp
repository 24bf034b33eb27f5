#pragma once
// One program's worth of state and services over a fresh folder, for tests that call commands
// through the dispatcher: the store on recordable files, the state, a recording engine control and
// framework handle, and a runtime, declared last so it stops before anything its tasks use.
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/commands.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/storage/store.hpp"
#include "fakes/faulty_files.hpp"
#include "fakes/recording_app_handle.hpp"
#include "fakes/recording_engine_control.hpp"
#include "fakes/scripted_geodata.hpp"
#include "platform/base/clock.hpp"
#include "platform/system/sealer.hpp"
#include "support/temp_dir.hpp"

namespace tests {

struct CommandEnv {
  test_support::TempDir dir;
  fakes::FaultyFiles files;
  platform::UserSealer sealer{dir / "platform", 1000};
  std::ostringstream errors;
  storage::Store store{files, sealer, errors};
  std::shared_ptr<state::AppState> app = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingEngineControl> engine = std::make_shared<fakes::RecordingEngineControl>();
  std::shared_ptr<fakes::RecordingAppHandle> handle = std::make_shared<fakes::RecordingAppHandle>();
  lib::AppHandleCell handles;
  // No index unless the test scripts one.
  std::shared_ptr<const state::GeodataSource> geodata = std::make_shared<fakes::ScriptedGeodata>();
  // Contexts a test ran work on: declared before the runtime, so they go after it has joined its
  // threads. A blocking job cut short by the exit may still finish then (a download the test's
  // server held ends when the server goes) and post its answer to its context.
  std::vector<std::shared_ptr<boost::asio::io_context>> contexts;
  runtime::Runtime rt{2, 4};

  CommandEnv() {
    app->data_dir = dir.path();
    app->cores_dir = dir / "cores";
    app->runtime = std::make_shared<state::RuntimeState>(std::make_shared<platform::ManualClock>());
    handles.set(handle);
    handle->manage(app);
  }

  // Main-thread work still queued (a tray rebuild) holds the handle, which holds the state.
  ~CommandEnv() { handle->run_main_thread(); }

  // The names of the events emitted so far, in order.
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : handle->events()) names.push_back(e.name);
    return names;
  }
  // The payload of the last event of that name; empty when none was emitted.
  std::string last_payload(std::string_view name) const {
    std::string found;
    for (const auto& e : handle->events())
      if (e.name == name) found = e.payload;
    return found;
  }

  state::Context context() { return {app, &rt, &store, &handles, engine, geodata}; }

  // Through the dispatcher, as the interface calls it; waits for the answer.
  invoke::Answer call(std::string name, json::Value args) {
    auto answer = std::make_shared<std::promise<invoke::Answer>>();
    invoke::Responder responder([answer](invoke::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_TRUE(commands::invoke_handler(context(), {std::move(name), std::move(args), std::move(responder)}));
    return answer->get_future().get();
  }
};

}  // namespace tests

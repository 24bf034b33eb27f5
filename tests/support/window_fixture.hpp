#pragma once
// The window's world without a toolkit: the headless framework, a state in a temporary data
// folder, and window services over the recording window facility and a driven clock, registered
// with the window as the code below it reaches it. Events the framework delivers to the interface
// are kept in order.
#include <memory>
#include <string>
#include <vector>

#include "desktop/program/app.hpp"
#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/window/main_window_control.hpp"
#include "desktop/window/window_services.hpp"
#include "fakes/recording_window.hpp"
#include "fakes/recording_window_neighbours.hpp"
#include "platform/base/clock.hpp"
#include "support/temp_dir.hpp"

namespace tests {

struct WindowFixture {
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  test_support::TempDir dir;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(1'700'000'000'000);
  program::App app;
  std::shared_ptr<state::AppState> state = std::make_shared<state::AppState>(program::system_app_parts());
  std::shared_ptr<fakes::RecordingWindowHost> host = std::make_shared<fakes::RecordingWindowHost>();
  std::shared_ptr<fakes::RecordingDialogs> dialogs = std::make_shared<fakes::RecordingDialogs>();
  std::shared_ptr<fakes::RecordingWindowNeighbours> neighbours = std::make_shared<fakes::RecordingWindowNeighbours>();
  std::shared_ptr<window::WindowServices> services = std::make_shared<window::WindowServices>(neighbours);
  std::vector<Event> events;

  WindowFixture() {
    state->data_dir = dir.path();
    state->runtime = std::make_shared<state::RuntimeState>(clock);
    services->windows = host;
    services->dialogs = dialogs;
    services->clock = clock;
    app.manage(state);
    app.manage(services);
    app.manage<state::WindowControl>(std::make_shared<window::MainWindowControl>());
    app.set_event_sink([this](std::string_view name, std::string_view payload) {
      events.push_back({std::string(name), std::string(payload)});
    });
  }

  // Window "main" as set-up builds it, hidden.
  fakes::RecordingWindow& build_main(bool shown = false) {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.width = 1160;
    spec.height = 780;
    spec.visible = shown;
    (void)host->build(spec);
    return *host->recording("main");
  }

  std::vector<Event> drain() {
    (void)app.run_pending();
    return std::exchange(events, {});
  }

  std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    auto ring = state->runtime->log_ring.lock();
    for (const auto& entry : *ring) texts.push_back(entry.text);
    return texts;
  }
};

}  // namespace tests

#pragma once
// What a command body works with: the shared state and the services around it, passed in as one
// plain record. Set-up fills one for the program; tests fill their own with fakes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/routing/rules.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/lib.hpp"

namespace runtime {
class Runtime;
}
namespace storage {
class Store;
}
namespace engine_control {
class Control;
}  // namespace engine_control
namespace state {
struct AppState;
}

namespace state {

// Builds the index of the geodata codes an engine can use from the cores folder; none when it
// cannot be built.
using GeodataLoader =
    std::function<std::optional<rules::GeodataIndex>(const std::filesystem::path& cores, settings::EngineKind)>;

struct Context {
  std::shared_ptr<state::AppState> state;
  // These three live as long as the program; the handle's cell is required (the program's is
  // the process's slot).
  runtime::Runtime* runtime = nullptr;
  storage::Store* store = nullptr;
  const lib::AppHandleCell* handles = nullptr;
  std::shared_ptr<engine_control::Control> engine;
  // Empty: rules are checked against the grammar only.
  GeodataLoader geodata;
};

}  // namespace state

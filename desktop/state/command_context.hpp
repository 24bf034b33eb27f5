#pragma once
// What a command body works with: the shared state and the services around it, passed in as one
// plain record. Set-up fills one for the program; tests fill their own with fakes.
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "core/routing/rules.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/state/lib.hpp"
#include "desktop/storage/geodata_check.hpp"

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

// Where the rules check learns which geodata codes an engine can use.
class GeodataSource {
 public:
  virtual ~GeodataSource() = default;
  // Blocking: the index built from the cores folder for `engine`; none when it cannot be built,
  // and the rules are then checked against the grammar only.
  virtual std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path& cores,
                                                           settings::EngineKind engine) const = 0;
};

// Builds no index, so the grammar alone counts.
class GrammarOnlyGeodata final : public GeodataSource {
 public:
  std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path&, settings::EngineKind) const override {
    return std::nullopt;
  }
};

// The program's: the engines' data files through the one cache the whole process shares.
class FileGeodata final : public GeodataSource {
 public:
  explicit FileGeodata(std::shared_ptr<storage::GeodataCheck> check) : check_(std::move(check)) {}
  std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path& cores,
                                                   settings::EngineKind engine) const override {
    return check_->check(cores, engine);
  }

 private:
  std::shared_ptr<storage::GeodataCheck> check_;
};

struct Context {
  std::shared_ptr<state::AppState> state;
  // These three live as long as the program; the handle's cell is required (the program's is
  // the process's slot).
  runtime::Runtime* runtime = nullptr;
  storage::Store* store = nullptr;
  const lib::AppHandleCell* handles = nullptr;
  std::shared_ptr<engine_control::Control> engine;
  // What the rules check asks for the engines' geodata codes; never null where rules are checked.
  std::shared_ptr<const GeodataSource> geodata;

  // What the handle in the cell manages as T; none without a cell, a handle or a T.
  template <class T>
  std::shared_ptr<T> managed() const {
    return handles ? handles->managed<T>() : nullptr;
  }
};

}  // namespace state

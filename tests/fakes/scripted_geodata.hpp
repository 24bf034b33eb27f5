#pragma once
// A geodata source that answers what the test scripts: the index `answer` builds, or none (the
// grammar alone counts) while it is unset.
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "desktop/state/command_context.hpp"

namespace fakes {

class ScriptedGeodata final : public state::GeodataSource {
 public:
  using Answer =
      std::function<std::optional<rules::GeodataIndex>(const std::filesystem::path& cores, settings::EngineKind)>;

  ScriptedGeodata() = default;
  explicit ScriptedGeodata(Answer answer) : answer_(std::move(answer)) {}

  std::optional<rules::GeodataIndex> geodata_index(const std::filesystem::path& cores,
                                                   settings::EngineKind engine) const override {
    return answer_ ? answer_(cores, engine) : std::nullopt;
  }

 private:
  Answer answer_;
};

}  // namespace fakes

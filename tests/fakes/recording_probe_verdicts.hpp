#pragma once
// The pinger's cached download-probe verdicts, set by the test, with the ids that were asked.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/measurements/candidate_order.hpp"

namespace fakes {

class RecordingProbeVerdicts {
 public:
  void set(std::string id, measurements::ProbeVerdict verdict) { verdicts_[std::move(id)] = verdict; }

  // Answers the verdict set for the id, none for any other; records every id asked.
  measurements::ProbeVerdictLookup lookup() {
    return [this](std::string_view id) -> std::optional<measurements::ProbeVerdict> {
      asked_.emplace_back(id);
      const auto found = verdicts_.find(std::string(id));
      if (found == verdicts_.end()) return std::nullopt;
      return found->second;
    };
  }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, measurements::ProbeVerdict> verdicts_;
  std::vector<std::string> asked_;
};

}  // namespace fakes

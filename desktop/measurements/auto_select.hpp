#pragma once
// The automatic location choice of the connect flow: ranks the active profile's locations by
// smoothed ping and server health, checks the best ones with a probe download, keeps the previous
// automatic location unless another is clearly faster, and adds up to two fallbacks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model/node.hpp"
#include "core/routing/dns.hpp"
#include "desktop/measurements/candidate_order.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/connection_status.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/lib.hpp"

namespace state {
struct AppState;
}

namespace measurements {

// How a whole probe run failed: the temporary engine did not start, it failed after it started
// (exited, refused its configuration, lost its port), or the run timed out.
enum class ProbeFailureKind : std::uint8_t { start_failed = 0, engine_error = 1, timed_out = 2 };

struct ProbeFailure {
  ProbeFailureKind kind = ProbeFailureKind::start_failed;
  std::string text;
};

// "xray: timeout" for a time-out, else the failure's own text.
std::string probe_error_text(const ProbeFailure& failure);

struct ProbeParams {
  std::filesystem::path cores_dir;
  dns::DnsServer direct_dns;
  std::chrono::milliseconds limit{10'000};
};

// Location id to whether the probe download went through.
using ProbeResults = std::map<std::string, bool>;

}  // namespace measurements

namespace measurements {

// What the choice needs from the ping and probe machinery; tests pass recording ones.
class AutoSelectNeeds {
 public:
  virtual ~AutoSelectNeeds() = default;
  // A ping round of the active list; it stores the results and the stamp and answers the table.
  virtual runtime::Task<std::map<std::string, std::optional<std::uint32_t>>> ping_locations() const = 0;
  // One probe run over a group.
  virtual runtime::Task<std::expected<measurements::ProbeResults, measurements::ProbeFailure>> probe_locations(
      std::vector<Node> group, measurements::ProbeParams params) const = 0;
  // Tells the connect stage to whoever follows it.
  virtual void publish_stage(connection_status::ConnectStage stage) const = 0;
};

// The program's until the ping round and the probe runner are plugged in: the current table with
// nothing pinged, no probe (the temporary engine cannot start: "xray: not available"), and the
// stage published through state::publish_connect_stage.
class StandingAutoSelectNeeds final : public AutoSelectNeeds {
 public:
  StandingAutoSelectNeeds(state::AppState& state, const lib::AppHandleCell& cell) : state_(state), cell_(cell) {}
  runtime::Task<std::map<std::string, std::optional<std::uint32_t>>> ping_locations() const override;
  runtime::Task<std::expected<measurements::ProbeResults, measurements::ProbeFailure>> probe_locations(
      std::vector<Node> group, measurements::ProbeParams params) const override;
  void publish_stage(connection_status::ConnectStage stage) const override;

 private:
  state::AppState& state_;
  const lib::AppHandleCell& cell_;
};

struct AutoChoice {
  Node chosen;
  std::vector<Node> fallbacks;  // at most two
  bool auto_selected = true;
};

// The choice: no_nodes without a location, internal "profile lock" when that lock is poisoned.
runtime::Task<std::expected<AutoChoice, command_error::CommandError>> choose_location_automatically(
    state::AppState& state, const AutoSelectNeeds& needs);

// The rest of the ranked list with the first healthy, pinged, not failed location of another
// transport family moved to the front, without the locations that never answered a ping (when
// any ping answered), cut to two.
std::vector<Node> pick_fallback_candidates(state::AppState& state, const Node& chosen, std::vector<Node> rest,
                                           const PingMap& ranking, std::int64_t now_ms);

// The automatic location the supervisor last found working; none when poisoned.
std::optional<std::string> last_auto_location(state::AppState& state);
void set_last_auto_location(state::AppState& state, std::optional<std::string> id);

}  // namespace measurements

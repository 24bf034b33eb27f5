#pragma once
// The subscription refresh: one download of a subscription turned into the program's state (the
// active key, the settings its provider dictates, the selection, the stored profile, a reconnect
// when the connection must follow, the events). Every refresh runs under the subscription lock.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/node.hpp"
#include "desktop/model/command_error.hpp"
#include "desktop/model/settings.hpp"
#include "desktop/net/http.hpp"
#include "desktop/net/mirror_race.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/state/command_context.hpp"
#include "desktop/state/profile_view.hpp"

namespace storage {
class Store;
}
namespace catalogue {
struct DownloadShared;
}  // namespace catalogue

namespace state {
struct AppState;
}  // namespace state

namespace catalogue {

// The request options a refresh takes from the settings.
struct RefreshRequestOptions {
  std::chrono::seconds timeout{30};  // already clamped to 3..60 s
  net::TlsChoice tls = net::TlsChoice::automatic;
  net::HttpChoice http = net::HttpChoice::automatic;
  bool operator==(const RefreshRequestOptions&) const = default;
};

// A temporary engine started for one location: its local proxy, and a guard whose release stops
// the engine.
struct LocationProxy {
  net::LocalProxy endpoint;
  std::shared_ptr<void> guard;
};

// What the refresh needs outside the catalogue. The program registers one with the application
// handle; tests register theirs. Without one nothing can be downloaded and the refresh fails as
// unreachable.
class RefreshServices {
 public:
  virtual ~RefreshServices() = default;
  // The downloads of one refresh with its request options, and the race's waits.
  virtual net::RaceDeps race_deps(const RefreshRequestOptions& options) const = 0;
  // Whether a location route is offered at all; the program's offers none until the pinger exists.
  virtual bool starts_location_proxies() const = 0;
  // Starts a temporary engine for the location; asked only when location routes are offered.
  virtual runtime::Task<std::expected<LocationProxy, net::NetError>> start_location_proxy(Node node) const = 0;
};

// Runs one refresh of `url` (none: the active key) and answers the active profile's view, or the
// command error. With `ping_after` the locations are pinged afterwards unless notices are held
// back.
runtime::Task<std::expected<ProfileView, command_error::CommandError>> run_subscription_refresh(
    state::Context ctx, std::optional<std::string> url, bool ping_after);

// Stores `url` as the active key's URL through the settings update procedure.
std::expected<settings::Settings, command_error::CommandError> store_subscription_url(state::AppState& state,
                                                                                      storage::Store& store,
                                                                                      const std::string& url);

// Sends "profile" with the view (never null) through the cell.
void emit_refreshed_profile(const ProfileView& view, const lib::AppHandleCell& cell);

// The program's services: the subscription download on the blocking pool with each refresh's
// request options and what every download shares, the waits on `sleeper`; no location route
// until the pinger exists. The program's command services register it with the handle.
// With `find_state`, a refresh may fetch through a temporary engine for the selected location.
using StateFinder = std::function<std::shared_ptr<state::AppState>()>;
std::shared_ptr<RefreshServices> program_refresh_services(runtime::Runtime& rt, catalogue::DownloadShared shared,
                                                          std::shared_ptr<const net::Sleeper> sleeper,
                                                          StateFinder find_state = {});

}  // namespace catalogue

#pragma once
// What the interface sees of the active subscription: the profile without what only the
// engines need (addresses, outbounds, balancers and panel configurations shrink to a count or a
// flag), and the "profile" event that carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json/fields.hpp"
#include "core/base/json/json.hpp"
#include "core/model/profile.hpp"
#include "core/model/profile_json.hpp"
#include "desktop/state/lib.hpp"

namespace state {
struct AppState;
}

// One location as the list shows it.
struct NodeSummary {
  std::string id;
  std::string name;
  std::optional<std::string> country;
  std::string protocol;
  std::string transport;
  std::string security;
  std::uint64_t members = 0;  // outbounds of the node's balancer; 0 without one
  std::optional<float> multiplier;
  bool panel = false;
  bool recommended = false;
  std::optional<std::string> section;
  std::optional<std::string> description;
  bool local = false;
  bool operator==(const NodeSummary&) const = default;
};

// Owns copies of everything, so it can be written after the profile lock is released.
struct ProfileView {
  SubscriptionMeta meta;  // without the subscription's move and fallback addresses and the routing import
  std::vector<NodeSummary> nodes;
  std::vector<Skipped> skipped;
  std::vector<std::string> notices;
  std::int64_t fetchedAt = 0;
  std::optional<std::string> lastError;
  bool operator==(const ProfileView&) const = default;
};

// The view as the interface reads it, member by member in table order. The subscription's
// meta and the skipped entries are written as the stored profile writes them.
inline constexpr auto kNodeSummaryFields = fields::table(
    "NodeSummary", fields::member<&NodeSummary::id>("id"), fields::member<&NodeSummary::name>("name"),
    fields::member<&NodeSummary::country>("country"), fields::member<&NodeSummary::protocol>("protocol"),
    fields::member<&NodeSummary::transport>("transport"), fields::member<&NodeSummary::security>("security"),
    fields::member<&NodeSummary::members>("members"), fields::member<&NodeSummary::multiplier>("multiplier"),
    fields::member<&NodeSummary::panel>("panel"), fields::member<&NodeSummary::recommended>("recommended"),
    fields::member<&NodeSummary::section>("section"), fields::member<&NodeSummary::description>("description"),
    fields::member<&NodeSummary::local>("local"));
inline constexpr auto kProfileViewFields = fields::table(
    "ProfileView", fields::written<&ProfileView::meta, model::write_subscription_meta>("meta"),
    fields::records<&ProfileView::nodes, kNodeSummaryFields>("nodes"),
    fields::written<&ProfileView::skipped, model::write_skipped_list>("skipped"),
    fields::member<&ProfileView::notices>("notices"), fields::member<&ProfileView::fetchedAt>("fetchedAt"),
    fields::member<&ProfileView::lastError>("lastError"));

namespace state {

ProfileView build_profile_view(const Profile& profile);

// The view's object, compact (kProfileViewFields). Writing into memory does not fail.
void serialize_profile_view(json::Writer& out, const ProfileView& view);

}  // namespace state

namespace state {

// The view of the live profile; none when the profile lock is poisoned, or when no download
// produced the profile and it has no nodes.
std::optional<ProfileView> profile_view_snapshot(const AppState& state);

// Sends "profile" with the view, or with null for none. Nothing before set-up stored the
// application handle; a failed emission is ignored.
void emit_profile(const std::optional<ProfileView>& view, const lib::AppHandleCell& cell);

}  // namespace state

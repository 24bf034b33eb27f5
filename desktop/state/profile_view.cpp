#include "desktop/state/profile_view.hpp"

#include "core/base/json/members.hpp"
#include "core/base/text.hpp"
#include "core/model/profile_json.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/events.hpp"
#include "desktop/state/lib.hpp"

namespace state {
namespace {

NodeSummary summarize(const Node& node, const std::optional<std::string>& recommended_lower) {
  return NodeSummary{
      .id = node.id,
      .name = node.name,
      .country = node.country,
      .protocol = node.protocol,
      .transport = node.transport,
      .security = node.security,
      .members = node.balancer ? node.balancer->outbounds.size() : 0,
      .multiplier = node.multiplier,
      .panel = node.panel != nullptr,
      // One substring, commas and spaces included; case folded in every script.
      .recommended = recommended_lower && text::to_lower(node.name).find(*recommended_lower) != std::string::npos,
      .section = node.section,
      .description = node.description,
      .local = node.local,
  };
}

}  // namespace

ProfileView build_profile_view(const Profile& profile) {
  ProfileView view;
  view.meta = model::clone_subscription_meta(profile.meta);
  // Only the refresh acts on these addresses and the routing import; the interface never sees them.
  view.meta.tarvel.fallbackUrl.reset();
  view.meta.tarvel.newUrl.reset();
  view.meta.tarvel.happRouting.reset();

  std::optional<std::string> recommended;
  if (const auto& text = profile.meta.tarvel.recommended; text && !text->empty()) recommended = text::to_lower(*text);

  view.nodes.reserve(profile.nodes.size());
  for (const Node& node : profile.nodes) view.nodes.push_back(summarize(node, recommended));

  view.skipped = model::clone_skipped_list(profile.skipped);
  view.notices = profile.notices;
  view.fetchedAt = profile.fetchedAt;
  view.lastError = profile.lastError;
  return view;
}

void serialize_profile_view(json::Writer& out, const ProfileView& view) {
  out.begin_object();
  model::serialize_subscription_meta(out, view.meta);
  out.key("nodes");
  out.begin_array();
  for (const NodeSummary& n : view.nodes) {
    out.begin_object();
    json::json_field_str(out, "id", n.id);
    json::json_field_str(out, "name", n.name);
    json::json_field_opt_string(out, "country", n.country);
    json::json_field_str(out, "protocol", n.protocol);
    json::json_field_str(out, "transport", n.transport);
    json::json_field_str(out, "security", n.security);
    out.key("members");
    out.unsigned_integer(n.members);
    json::json_field_multiplier(out, n.multiplier);
    json::json_field_bool(out, "panel", n.panel);
    json::json_field_bool(out, "recommended", n.recommended);
    json::json_field_opt_string(out, "section", n.section);
    json::json_field_opt_string(out, "description", n.description);
    json::json_field_bool(out, "local", n.local);
    out.end_object();
  }
  out.end_array();
  model::serialize_skipped_list(out, view.skipped);
  json::json_field_string_list(out, "notices", view.notices);
  json::json_field_i64(out, "fetchedAt", view.fetchedAt);
  json::json_field_opt_string(out, "lastError", view.lastError);
  out.end_object();
}

}  // namespace state

namespace state {

std::optional<ProfileView> profile_view_snapshot(const AppState& state) {
  const auto profile = state.profile.read();
  if (profile.poisoned()) return std::nullopt;
  if (profile->fetchedAt <= 0 && profile->nodes.empty()) return std::nullopt;
  return state::build_profile_view(*profile);
}

void emit_profile(const std::optional<ProfileView>& view, const lib::AppHandleCell& cell) {
  if (!cell.get()) return;
  std::string payload = "null";
  if (view) {
    json::Writer out;
    state::serialize_profile_view(out, *view);
    payload = out.take();
  }
  // A lost event is not worth a log line: the next change sends the whole view again.
  (void)cell.emit(events::kProfile, payload);
}

}  // namespace state

#include "desktop/state/profile_view.hpp"

#include "core/base/text.hpp"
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
  fields::write(out, kProfileViewFields, view);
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

/*
 * Moves the stored location choice onto a new node list once that choice has vanished from it.
 * Cheap exits come first (nothing selected, id still present), then a lookup of the old node, then
 * a ranked search for its successor; the settings are written only when one is found. The old node
 * must still be reachable through the given source or the state, because its name, country,
 * section and balancer are what the search compares.
 */
#include "desktop/catalogue/reselection.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <string>

#include "core/import/subscription/subscription.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/log_sink.hpp"
#include "desktop/state/settings_save.hpp"

namespace catalogue {
namespace {

std::optional<Node> old_node(const state::AppState& state, const std::string& id, const std::vector<Node>* source) {
  if (source) {
    const auto it = std::ranges::find(*source, id, &Node::id);
    if (it != source->end()) return *it;
  }
  const std::string ids[] = {id};
  auto found = nodes_by_ids(state, ids);
  return std::move(found.front());
}

const Node* find_replacement(const Node& old, const std::vector<Node>& nodes) {
  for (const Node& n : nodes)
    if (n.name == old.name && n.country == old.country && n.section == old.section) return &n;
  for (const Node& n : nodes)
    if (n.name == old.name && n.country == old.country) return &n;
  // Two empty optionals compare equal, so without this exit a node of unknown country could be
  // replaced by another one of unknown country.
  if (!old.country) return nullptr;
  // Within the country, a location that balances like the old one did (or not) comes first.
  const Node* first = nullptr;
  for (const Node* n : subscription::pick_server_pool(nodes)) {
    if (n->country != old.country) continue;
    if (n->balancer.has_value() == old.balancer.has_value()) return n;
    if (!first) first = n;
  }
  return first;
}

}  // namespace

std::expected<void, command_error::CommandError> reselect_vanished_location(state::AppState& state,
                                                                            storage::Store& store,
                                                                            const std::vector<Node>& new_nodes,
                                                                            const std::vector<Node>* old_source) {
  const std::optional<std::string> selected = settings_snapshot(state).selected;
  if (!selected) return {};
  if (std::ranges::find(new_nodes, *selected, &Node::id) != new_nodes.end()) return {};
  const std::optional<Node> old = old_node(state, *selected, old_source);
  if (!old || old->local) return {};

  const Node* found = find_replacement(*old, new_nodes);
  if (!found) {
    log_app_line(*state.runtime, fmt::format("Подписка: локации «{}» больше нет, будет автовыбор", old->name));
    return {};
  }
  // The lambda's pointer leads into new_nodes, which must stay unchanged until the write is done.
  // Saving before logging keeps a failed write from being logged as a change.
  auto written = write_settings(state, store, [found](settings::Settings& s) { s.selected = found->id; });
  if (!written) return std::unexpected(std::move(written).error());
  log_app_line(*state.runtime,
               fmt::format("Подписка: локации «{}» больше нет, выбрана «{}» ({})", old->name, found->name,
                           found->name == old->name ? "та же по названию" : "та же страна"));
  return {};
}

}  // namespace catalogue

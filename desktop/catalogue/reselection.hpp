#pragma once
// When a refresh drops the selected location, the closest one of the new list takes its place:
// the same name (and country and section), else a location of the same country. Without either
// the selection stays, and the connect flow chooses automatically.
#include <expected>
#include <vector>

#include "core/model/node.hpp"
#include "desktop/model/command_error.hpp"

namespace storage {
class Store;
}

namespace state {
struct AppState;
}  // namespace state

namespace catalogue {

// Looks the vanished selection up in `old_source` (none, or no such node there: in the profile in
// memory, which still holds the previous content), picks its replacement in `new_nodes`, stores it
// and logs the change. A selection still present, unknown or local is left alone without a word.
// Fails only with the settings write's error.
std::expected<void, command_error::CommandError> reselect_vanished_location(state::AppState& state,
                                                                            storage::Store& store,
                                                                            const std::vector<Node>& new_nodes,
                                                                            const std::vector<Node>* old_source);

}  // namespace catalogue

#pragma once
// The commands through which the connections screen and the settings read or reset what the
// statistics tasks collect (the connection table, the recent traffic samples, the hourly usage),
// the LAN address, and the pinned server certificates. All are sync: each takes only the lock of
// its own data, for the copy or the reset alone.
#include <cstdint>
#include <optional>

#include "desktop/model/invoke.hpp"
#include "desktop/state/command_context.hpp"

namespace commands {

// The rows as ConnectionRow objects, the most recently seen first; [] when the table's lock is
// poisoned.
invoke::Answer get_connections(const state::Context& ctx);
// Empties the table; a poisoned table keeps its rows. null.
invoke::Answer clear_connections(const state::Context& ctx);
// The samples later than `since` (every kept one without it) as TrafficSample objects, oldest
// first; [] when the ring's lock is poisoned.
invoke::Answer traffic_history(const state::Context& ctx, std::optional<std::uint64_t> since);
// The hourly usage in the form of usage.json, pruned to the kept hours in memory (the pruning
// alone does not make the store unsaved).
invoke::Answer traffic_usage(const state::Context& ctx);
// Empties the hourly usage and deletes usage.json (a failure to delete is ignored). null.
invoke::Answer clear_traffic_usage(const state::Context& ctx);
// The private IPv4 address toward the default gateway, or null. Uses the lib::LanSeams on the
// application handle, the system's without one.
invoke::Answer lan_address(const state::Context& ctx);
// Writes an empty cert-pins.json and empties the pin cache; "internal" with the save error's
// text when the file cannot be written, leaving file and cache as they were.
invoke::Answer reset_cert_pins(const state::Context& ctx);

}  // namespace commands

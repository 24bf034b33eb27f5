/*
 * Fills both ping maps, poisons their locks and expects the two readers to answer with empty
 * collections, so the entries for "a" stored beforehand must not show through.
 */
#include "desktop/state/ping_events.hpp"

#include <gtest/gtest.h>

#include "desktop/program/app_loader.hpp"
#include "desktop/state/app_state.hpp"
#include "support/poison.hpp"

namespace {

TEST(PingEvents, PoisonedPingLocksReadAsEmpty) {
  state::AppState state(program::system_app_parts());
  (*state.pings_in_flight.lock())["a"] = 1;
  (*state.ping_results.write())["a"] = 7;
  test_support::fail_while_holding(state.pings_in_flight);
  test_support::fail_while_holding(state.ping_results);
  EXPECT_TRUE(state::pinging_ids(state).empty());
  EXPECT_TRUE(state::ping_results_snapshot(state).empty());
}

}  // namespace

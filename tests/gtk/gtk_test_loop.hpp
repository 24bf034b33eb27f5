#pragma once
// Runs GTK's main context in the tests: until a condition holds or a deadline passes.
#include <glib.h>

#include <chrono>
#include <functional>

#include "support/real_limit.hpp"

namespace gtk_test {

// Iterates the default main context until `done` answers true (true) or `limit` passes (false).
// A short timer keeps each blocking iteration from waiting past the deadline.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = test_support::kRealLimit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

// Lets whatever is ready now run, for at most `limit`.
inline void settle(std::chrono::milliseconds limit) {
  run_until([] { return false; }, limit);
}

}  // namespace gtk_test

/*
 * Builds the application state once and hands out shared references from an atomic cell, so any
 * thread may read it.
 */
#include "desktop/program/app_host.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host {

namespace {
std::once_flag once;
std::atomic<std::shared_ptr<state::AppState>> cell;
}  // namespace

void init_app_state(const std::function<std::shared_ptr<state::AppState>()>& init) {
  // An exception from `init` leaves the flag unset, so a later call tries again.
  std::call_once(once, [&] { cell.store(init()); });
}

std::shared_ptr<state::AppState> app_state() {
  auto state = cell.load();
  if (!state) {
    std::fputs("app state is not initialised\n", stderr);
    std::abort();
  }
  return state;
}

}  // namespace host

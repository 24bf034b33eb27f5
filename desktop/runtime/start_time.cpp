#include "desktop/runtime/start_time.hpp"

#include <atomic>

namespace lib {
namespace {

// -1 while unset; times before 1970 are stored as 0.
std::atomic<std::int64_t> g_started_at{-1};

}  // namespace

std::optional<std::int64_t> started_at() {
  const auto value = g_started_at.load();
  if (value < 0) return std::nullopt;
  return value;
}

bool set_started_at(std::int64_t unix_ms) {
  std::int64_t unset = -1;
  return g_started_at.compare_exchange_strong(unset, unix_ms < 0 ? 0 : unix_ms);
}

}  // namespace lib

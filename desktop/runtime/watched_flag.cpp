/*
 * Guards a boolean and its subscribers with one lock, and reports changes from a copy of the
 * subscriber list.
 */
#include "desktop/runtime/watched_flag.hpp"

#include <vector>

namespace runtime {

bool WatchedFlag::get() const {
  auto held = inner_.lock();
  return !held.poisoned() && held->value;
}

bool WatchedFlag::set(bool value) {
  std::vector<Subscriber> calls;
  bool before = false;
  {
    auto held = inner_.lock();
    before = held->value;
    held->value = value;
    // Copied so that a callback may itself subscribe or unsubscribe; in return, one unsubscribed
    // meanwhile can still be called after unsubscribe has returned.
    if (before != value)
      for (const auto& [id, s] : held->subscribers) calls.push_back(s);
  }
  for (const auto& call : calls) call(value);
  return before;
}

std::optional<std::uint64_t> WatchedFlag::subscribe(Subscriber subscriber) {
  auto held = inner_.lock();
  if (held.poisoned()) return std::nullopt;
  const std::uint64_t id = held->next_id++;
  held->subscribers.emplace(id, std::move(subscriber));
  return id;
}

void WatchedFlag::unsubscribe(std::uint64_t id) { inner_.lock()->subscribers.erase(id); }

}  // namespace runtime

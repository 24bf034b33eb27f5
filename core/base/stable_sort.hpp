#pragma once
// A stable sort by key. The standard one of this toolchain takes a temporary buffer through a call
// that clang reports as deprecated; sorting positions with the original position as the last
// tie-break gives the same order.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <utility>
#include <vector>

namespace ordering {

template <class T, class Key, class Less = std::ranges::less>
void stable_sort_by(std::vector<T>& items, Key key, Less less = {}) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    decltype(auto) ka = std::invoke(key, items[a]);
    decltype(auto) kb = std::invoke(key, items[b]);
    if (less(ka, kb)) return true;
    if (less(kb, ka)) return false;
    return a < b;
  });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace ordering

#pragma once
// A link's query: its parameters split, decoded and found by name.
#include <array>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/ascii.hpp"

namespace links {

// Link parameters in link order, keys and values percent-decoded. The map keeps one copy of the
// query text, and each key and value is a view of it, or of a decoded copy when decoding changes
// the piece. Lookups read a key's last piece: a later key replaces an earlier one.
class QueryMap {
 public:
  QueryMap() = default;
  QueryMap(QueryMap&&) = default;
  QueryMap& operator=(QueryMap&&) = default;
  QueryMap(const QueryMap&) = delete;
  QueryMap& operator=(const QueryMap&) = delete;

  // The value of the key's last piece; absent when no piece has the key. Inline: the keys are
  // literals, so their bucket and length are known where it is called.
  [[gnu::always_inline]] std::optional<std::string_view> find(std::string_view key) const {
    for (auto it = more_.rbegin(); it != more_.rend(); ++it)
      if (ascii::same(it->first, key)) return it->second;
    for (std::uint8_t i = buckets_[bucket_of(key)]; i != kNone; i = before_[i])
      if (ascii::same(first_[i].first, key)) return first_[i].second;
    return std::nullopt;
  }
  // The same, empty when no piece has the key.
  std::string_view at(std::string_view key) const { return find(key).value_or(std::string_view{}); }
  // Adds a piece after the others; `key` must outlive the map (a literal).
  void add(std::string_view key, std::string value);

 private:
  friend QueryMap parse_query(std::string_view query);
  friend QueryMap parse_query_view(std::string_view query);
  // Splits `query`, which outlives the map, into items.
  void split(std::string_view query);
  // A view of a copy the map keeps.
  std::string_view keep(std::string text) { return owned_.emplace_front(std::move(text)); }
  void push(std::string_view key, std::string_view value);

  // The first pieces are found through a small hash table, each chained to the one before it
  // with the same hash; links seldom have more, and the rest are searched in turn.
  static constexpr std::uint8_t kNone = 0xFF;
  static constexpr std::size_t kIndexed = 16;
  using Item = std::pair<std::string_view, std::string_view>;
  static std::size_t bucket_of(std::string_view key) {
    return key.empty()
               ? 0
               : (key.size() * 7 + static_cast<unsigned char>(key[0]) * 3 + static_cast<unsigned char>(key.back())) %
                     32;
  }

  std::unique_ptr<char[]> text_;  // the query as given; the views point into it
  std::array<Item, kIndexed> first_{};
  std::array<std::uint8_t, kIndexed> before_{};  // the previous piece in the same bucket
  std::array<std::uint8_t, 32> buckets_ = [] {
    std::array<std::uint8_t, 32> none;
    none.fill(kNone);
    return none;
  }();
  std::size_t count_ = 0;
  std::vector<Item> more_;                // the pieces after the first kIndexed
  std::forward_list<std::string> owned_;  // decoded pieces; its elements never move
};
// Pieces split at '&', key and value percent-decoded; a later key replaces an earlier one.
QueryMap parse_query(std::string_view query);
// The same without a copy: the map's views point into `query`, which must outlive it.
QueryMap parse_query_view(std::string_view query);
// Absent when the key is missing or its value is empty.
[[gnu::always_inline]] inline std::optional<std::string_view> query_value(const QueryMap& query, std::string_view key) {
  const std::optional<std::string_view> value = query.find(key);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace links

#pragma once
// Enumerations that JSON carries by name. Each enumeration keeps its names in one list, in the
// order of its values (first name 0), and makes it known through a function beside it:
//
//   enum class Mode : std::uint8_t { off, on };
//   inline constexpr std::string_view kModeNames[] = {"off", "on"};
//   constexpr std::span<const std::string_view> names_of(Mode) { return kModeNames; }
//
// Everything here finds that list by argument-dependent lookup, so settings, options and their
// readers and writers all share it.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/base/json/reader.hpp"

namespace enums {

template <class E>
concept Named = requires(E e) {
  { names_of(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <Named E>
constexpr std::span<const std::string_view> names() {
  return names_of(E{});
}

template <Named E>
constexpr std::string_view name(E value) {
  return names<E>()[static_cast<std::size_t>(value)];
}

// Absent for any other text (case matters).
template <Named E>
constexpr std::optional<E> from_name(std::string_view text) {
  const auto all = names<E>();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// A name of the enumeration as a string or as {"name": null}; anything else fails with the
// reader's message (unknown variant, invalid type).
template <Named E>
json::Result<E> read(json::Reader in) {
  auto index = in.read_variant(names<E>());
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<E>(*index);
}

}  // namespace enums

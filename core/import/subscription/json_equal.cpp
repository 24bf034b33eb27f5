#include "core/import/subscription/json_equal.hpp"

#include <cstdint>

namespace subscription {
namespace {

bool is_integer(const json::Value& v) { return v.is_number_integer(); }

// nlohmann keeps non-negative integers unsigned and negative ones signed; both are one kind here.
bool integers_equal(const json::Value& a, const json::Value& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  // One is unsigned and the other signed: equal only when the signed one is not negative.
  const auto& s = a_unsigned ? b : a;
  const auto& u = a_unsigned ? a : b;
  const auto signed_value = s.get<std::int64_t>();
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

}  // namespace

bool json_values_equal(const json::Value& a, const json::Value& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.is_number_float() || b.is_number_float())
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !json_values_equal(*ia, *ib)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace subscription

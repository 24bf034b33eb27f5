/*
 * Vets geosite and geoip codes against ASCII character sets, returning an unchanged copy or
 * nothing.
 */
#include "core/mihomo.hpp"

#include <algorithm>

namespace mihomo {
namespace {

// True for empty text, so both callers test emptiness themselves.
bool only(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<std::string> geosite_code(std::string_view text) {
  // Emptiness is tested first because front() on an empty view is undefined.
  if (text.empty() || text.front() == '!' || text.front() == '@' || !only(text, "!-.@_")) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> geoip_code(std::string_view text) {
  // Unlike geosite codes, "!" and "@" fail at any position.
  if (text.empty() || !only(text, "-._")) return std::nullopt;
  return std::string(text);
}

}  // namespace mihomo
